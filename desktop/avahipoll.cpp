// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/avahipoll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <algorithm>
#include <memory>

// A watch or timeout may be freed, or changed, from inside its own callback:
// the one that is running is deleted only when its callback has returned.
struct AvahiWatch {
    int fd;
    AvahiWatchEvent wanted;
    // Set only while the callback runs, so watchGetEvents answers 0 at other times.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback;
    void *userdata;
    std::unique_ptr<QSocketNotifier> read, write;
    bool running = false;
    bool freed = false;

    void update(AvahiWatchEvent events)
    {
        wanted = events;
        read->setEnabled(events & AVAHI_WATCH_IN);
        write->setEnabled(events & AVAHI_WATCH_OUT);
    }

    void fire(AvahiWatchEvent event)
    {
        happened = event;
        running = true;
        callback(this, fd, event, userdata);
        running = false;
        happened = AvahiWatchEvent(0);
        if (freed)
            delete this;
    }
};

struct AvahiTimeout {
    QTimer timer;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    bool running = false;
    bool freed = false;

    void update(const timeval *tv)
    {
        timer.stop();
        // A null time disarms the timeout but keeps it allocated, so a later update can arm it
        // again.
        if (!tv)
            return;
        timeval now{};
        gettimeofday(&now, nullptr);
        // The time given is an absolute wall-clock time. The wait is rounded up so the timer isn't
        // set short of it: from 10.000200 s to 12.000700 s gives 2000 + (500 + 999) / 1000 = 2001
        // ms.
        const qint64 ms = (qint64(tv->tv_sec) - now.tv_sec) * 1000 + (qint64(tv->tv_usec) - now.tv_usec + 999) / 1000;
        // A time already past becomes 0, which fires on a coming pass of the event loop; the cap
        // of one day, 86,400,000 ms, keeps the value within int.
        timer.start(int(std::clamp<qint64>(ms, 0, 24 * 3600 * 1000)));
    }

    void fire()
    {
        running = true;
        callback(this, userdata);
        running = false;
        if (freed)
            delete this;
    }
};

namespace {

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void *userdata)
{
    auto *w = new AvahiWatch{fd, event, AvahiWatchEvent(0), callback, userdata, {}, {}};
    w->read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    w->write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(w->read.get(), &QSocketNotifier::activated, [w] { w->fire(AVAHI_WATCH_IN); });
    QObject::connect(w->write.get(), &QSocketNotifier::activated, [w] { w->fire(AVAHI_WATCH_OUT); });
    // A new QSocketNotifier starts enabled, so this switches off the direction that was not asked
    // for.
    w->update(event);
    return w;
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent event)
{
    w->update(event);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w)
{
    return w->happened;
}

void watchFree(AvahiWatch *w)
{
    // A watch freed inside its own callback lives on until fire deletes it, so its notifiers are
    // silenced first.
    w->read->setEnabled(false);
    w->write->setEnabled(false);
    if (w->running)
        w->freed = true;
    else
        delete w;
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const timeval *tv, AvahiTimeoutCallback callback, void *userdata)
{
    auto *t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer.setSingleShot(true);
    // Qt's default coarse timer may be off by 5 percent, which could end a long wait early.
    t->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&t->timer, &QTimer::timeout, [t] { t->fire(); });
    t->update(tv);
    return t;
}

void timeoutUpdate(AvahiTimeout *t, const timeval *tv)
{
    t->update(tv);
}

void timeoutFree(AvahiTimeout *t)
{
    t->timer.stop();
    if (t->running)
        t->freed = true;
    else
        delete t;
}

} // namespace

// Fills the function table through which the library asks for watches and timeouts. poll() hands
// out the table's address, so it must stay where it is.
QtAvahiPoll::QtAvahiPoll()
{
    m_poll.userdata = this;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}
