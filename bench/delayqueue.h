// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One-way delay for the packets that an iptables NFQUEUE rule hands to
// queue 0 of the network the socket was opened in: each packet is let
// through once it has waited `delay`. Only the packets' numbers travel to
// user space; packets keep their order, so one verdict lets through every
// packet up to the last one due.

// The C library's network headers first: the kernel's then leave out what they define.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

// Delays packets through a netfilter netlink socket and one worker thread. The constructor
// configures the queue and waits for the kernel's answer before it starts the thread, which from
// then on does the reading and sends the verdicts. The thread stamps each packet number with a due
// time, sleeps until the oldest is due and accepts what has waited long enough. The owner's thread
// shares an atomic delay with it and an eventfd that ends it; on the way out it accepts whatever
// it still holds. Check ready() after construction, since a failed setup starts no thread.
class DelayQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Binds queue 0 of the calling thread's network.
    DelayQueue()
    {
        // A socket stays in the network namespace it was opened in, so the calling thread may move
        // back to its own afterwards.
        m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_socket < 0 || m_stop < 0)
            return;
        const int buffer = 8 << 20;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        // With nl_pid left at zero the kernel picks the port number, so two queues in one process
        // don't collide.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return;

        nfqnl_msg_config_cmd bind{};
        bind.command = NFQNL_CFG_CMD_BIND;
        nfqnl_msg_config_params params{};
        params.copy_mode = NFQNL_COPY_META;
        // The GSO flag lets large packets arrive unsplit, under one number each. Netfilter's
        // attributes are in network byte order, hence htonl.
        const std::uint32_t flags = htonl(NFQA_CFG_F_GSO), maxlen = htonl(1 << 16);
        Message config(NFQNL_MSG_CONFIG, NLM_F_ACK);
        config.attribute(NFQA_CFG_CMD, &bind, sizeof bind);
        config.attribute(NFQA_CFG_PARAMS, &params, sizeof params);
        config.attribute(NFQA_CFG_FLAGS, &flags, sizeof flags);
        // The mask names the flag bits to change; being equal to the flags, it sets GSO and leaves
        // the others alone.
        config.attribute(NFQA_CFG_MASK, &flags, sizeof flags);
        config.attribute(NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
        // The answer has to be read before the thread starts, or the thread's own recv could take
        // it.
        if (!send(config) || !acknowledged())
            return;
        m_ready = true;
        m_thread = std::thread([this] { pass(); });
    }

    ~DelayQueue()
    {
        if (m_thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(m_stop, &one, sizeof one);
            // The thread uses both descriptors until it returns, so they are closed after the
            // join.
            m_thread.join();
        }
        for (const int fd : {m_socket, m_stop})
            if (fd >= 0)
                ::close(fd);
    }

    bool ready() const { return m_ready; }
    // Applies to packets read from now on; those already held keep their due time.
    void setDelay(std::chrono::microseconds delay) { m_delayUs = delay.count(); }

private:
    struct Message {
        Message(int type, int flags)
        {
            bytes.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
            auto *header = reinterpret_cast<nlmsghdr *>(bytes.data());
            // The subsystem goes in the high byte and the message type in the low one, which
            // packets() masks out again.
            header->nlmsg_type = std::uint16_t((NFNL_SUBSYS_QUEUE << 8) | type);
            header->nlmsg_flags = std::uint16_t(NLM_F_REQUEST | flags);
            auto *family = reinterpret_cast<nfgenmsg *>(bytes.data() + NLMSG_HDRLEN);
            family->nfgen_family = AF_UNSPEC;
            family->version = NFNETLINK_V0;
            family->res_id = htons(0);
        }
        void attribute(int type, const void *data, size_t size)
        {
            const size_t at = bytes.size();
            // Attributes start on 4-byte boundaries: 5 bytes of data and the 4-byte header take 12
            // bytes here, while nla_len says 9. Take pointers after the resize, which may move the
            // buffer.
            bytes.resize(at + NLA_ALIGN(NLA_HDRLEN + size));
            auto *attr = reinterpret_cast<nlattr *>(bytes.data() + at);
            attr->nla_type = std::uint16_t(type);
            attr->nla_len = std::uint16_t(NLA_HDRLEN + size);
            std::memcpy(bytes.data() + at + NLA_HDRLEN, data, size);
        }
        std::vector<char> bytes;
    };

    bool send(Message &message)
    {
        // The total length is known only once the last attribute is in.
        reinterpret_cast<nlmsghdr *>(message.bytes.data())->nlmsg_len = std::uint32_t(message.bytes.size());
        return ::send(m_socket, message.bytes.data(), message.bytes.size(), 0) == ssize_t(message.bytes.size());
    }

    bool acknowledged()
    {
        char buffer[8192];
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n < ssize_t(NLMSG_HDRLEN))
            return false;
        const auto *header = reinterpret_cast<const nlmsghdr *>(buffer);
        // Netlink acknowledges with an error message whose code is 0; a refusal carries a negative
        // errno.
        return header->nlmsg_type == NLMSG_ERROR
            && reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(header))->error == 0;
    }

    void accept(std::uint32_t upTo)
    {
        nfqnl_msg_verdict_hdr verdict{htonl(NF_ACCEPT), htonl(upTo)};
        // No NLM_F_ACK, so a successful verdict puts no reply among the packets that pass() reads.
        Message message(NFQNL_MSG_VERDICT_BATCH, 0);
        message.attribute(NFQA_VERDICT_HDR, &verdict, sizeof verdict);
        send(message);
    }

    // The numbers of the packets in what the kernel sent.
    static void packets(const char *data, ssize_t size, std::vector<std::uint32_t> &ids)
    {
        for (auto *header = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(header, size);
             header = NLMSG_NEXT(header, size)) {
            if ((header->nlmsg_type & 0xff) != NFQNL_MSG_PACKET)
                continue;
            const char *at = static_cast<const char *>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(nfgenmsg));
            const char *end = reinterpret_cast<const char *>(header) + header->nlmsg_len;
            while (at + NLA_HDRLEN <= end) {
                const auto *attr = reinterpret_cast<const nlattr *>(at);
                // A length below the header's could keep the walk from advancing, and one past the
                // end would read beyond the message.
                if (attr->nla_len < NLA_HDRLEN || at + attr->nla_len > end)
                    break;
                if ((attr->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR
                    && attr->nla_len >= NLA_HDRLEN + sizeof(nfqnl_msg_packet_hdr)) {
                    nfqnl_msg_packet_hdr packet;
                    std::memcpy(&packet, at + NLA_HDRLEN, sizeof packet);
                    ids.push_back(ntohl(packet.packet_id));
                }
                at += NLA_ALIGN(attr->nla_len);
            }
        }
    }

    void pass()
    {
        struct Held {
            std::uint32_t id;
            Clock::time_point due;
        };
        // Wake when due, not up to 50 us later nor behind the machine's other
        // work; it sleeps between packets, so it takes little from anyone.
        ::prctl(PR_SET_TIMERSLACK, 1UL);
        sched_param realtime{};
        realtime.sched_priority = 10;
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime);
        std::deque<Held> held;
        std::vector<char> buffer(1 << 16);
        std::vector<std::uint32_t> ids;
        for (;;) {
            timespec wait{};
            // A null timeout sleeps until a packet or the stop event comes; it stays null while
            // nothing is held.
            timespec *timeout = nullptr;
            if (!held.empty()) {
                // Clamped because ppoll refuses a negative time, which would end the loop when a
                // packet is overdue.
                const auto left = std::max(Clock::duration::zero(), held.front().due - Clock::now());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                // 200 us left, for example, becomes 0 s and 200000 ns.
                wait = {time_t(ns / 1000000000), long(ns % 1000000000)};
                timeout = &wait;
            }
            pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stop, POLLIN, 0}};
            // After an interrupting signal revents is still zero, so the round goes on and just
            // checks for packets and due times.
            if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                break;
            const auto delay = std::chrono::microseconds(m_delayUs.load());
            ssize_t n;
            while ((n = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
                ids.clear();
                packets(buffer.data(), n, ids);
                // The wait counts from this read, and the packets of one read share a due time.
                const auto due = Clock::now() + delay;
                for (const std::uint32_t id : ids)
                    held.push_back({id, due});
            }
            // Taken after the reading, so that with a delay of zero the packets just read leave in
            // this same round.
            const auto now = Clock::now();
            bool any = false;
            std::uint32_t last = 0;
            // Stops at the first packet not yet due, which keeps the order when the delay shrinks:
            // one read at 0 us with a delay of 1000 holds back one read at 100 us with a delay of
            // 200 until 1000, not 300.
            while (!held.empty() && held.front().due <= now) {
                last = held.front().id;
                any = true;
                held.pop_front();
            }
            if (any)
                accept(last);
        }
        // The newest number covers all the others held, so none of them is left waiting for a
        // verdict when the thread ends.
        if (!held.empty())
            accept(held.back().id);
    }

    // -1 marks a descriptor that was not opened, which the destructor skips.
    int m_socket = -1;
    int m_stop = -1;
    bool m_ready = false;
    std::atomic<std::int64_t> m_delayUs{0};
    std::thread m_thread;
};
