// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/servicediscovery.h"

#include "desktop/avahipoll.h"

#include <QDeadlineTimer>
#include <QMap>
#include <QNetworkInterface>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <atomic>
#include <tuple>

namespace DnsSd {

namespace {

// A service as the browser names it: found anew on every interface.
using Key = std::tuple<AvahiIfIndex, QString, QString>; // interface, name, domain

// Takes over `text`, which must come from Avahi's allocator, and frees it once it is copied.
QString takeAvahiString(char *text)
{
    const QString result = QString::fromUtf8(text);
    avahi_free(text);
    return result;
}

// The interface that carries `address` and mDNS with it, or -1.
AvahiIfIndex interfaceOf(const QHostAddress &address)
{
    for (const QNetworkInterface &candidate : QNetworkInterface::allInterfaces()) {
        const auto flags = candidate.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::CanMulticast)
            || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : candidate.addressEntries())
            if (entry.ip() == address)
                return candidate.index();
    }
    // The same value as AVAHI_IF_UNSPEC, which Avahi reads as every interface, so a caller must
    // check for it before passing the result on.
    return -1;
}

} // namespace

// Lives in the discovery thread; every Avahi call is made there.
class Engine : public QObject {
public:
    Engine(ServiceDiscovery *front, const QByteArray &type) : m_front(front), m_type(type) {}

    void start() { connectClient(); }

    // Frees everything; the daemon drops what this client had announced.
    void stop()
    {
        // Set before the client is freed: a reconnect timer may still be pending, and
        // connectClient() then does nothing.
        m_stopped = true;
        freeClient();
    }

    void setWanted(const std::optional<Announcement> &wanted)
    {
        // An equal announcement is left alone, so a name already changed by rename() stays and the
        // records don't go away and come back.
        if (wanted == m_wanted)
            return;
        m_wanted = wanted;
        // A new announcement starts again from the name asked for, and its host record is built
        // afresh from the new address and port.
        if (m_wanted) {
            m_name = m_wanted->name;
            m_hostRecord.clear();
        }
        // The reset also empties the group, without which publish() would take the old records for
        // current ones. With nullopt publish() returns at once, so the reset alone is the
        // withdrawal.
        if (m_group)
            avahi_entry_group_reset(m_group); // says goodbye to the old records at once
        publish();
    }

private:
    void connectClient()
    {
        if (m_stopped)
            return;
        int error = 0;
        // Waits for a daemon that is not there yet, as long as the bus is.
        m_client = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL, &Engine::clientEvent, this, &error);
    }

    void freeClient()
    {
        for (AvahiServiceResolver *resolver : std::exchange(m_resolving, {}))
            avahi_service_resolver_free(resolver);
        // Both are destroyed with the client below. Left set, m_browser would make browse() skip
        // the next client, and publish() would use a dead group.
        m_browser = nullptr;
        m_group = nullptr;
        if (m_client)
            avahi_client_free(std::exchange(m_client, nullptr)); // frees the browser and the group
        // What was found through this client can no longer be kept up to date, so the front gets
        // an empty list until a new client finds the services again.
        if (!m_found.isEmpty()) {
            m_found.clear();
            report();
        }
    }

    static void clientEvent(AvahiClient *client, AvahiClientState state, void *self)
    {
        static_cast<Engine *>(self)->onClient(client, state);
    }

    void onClient(AvahiClient *client, AvahiClientState state)
    {
        m_client = client; // the first event comes before avahi_client_new returns
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // This state can come more than once for one client, for instance after a host name
            // change. browse() then keeps its browser, and publish() fills the group that was
            // reset meanwhile.
            browse();
            publish();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's own host name is changing: announce again once it runs.
            if (m_group)
                avahi_entry_group_reset(m_group);
            break;
        case AVAHI_CLIENT_FAILURE: {
            // The daemon went away (or was restarted): start over, waiting for it.
            const bool again = avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED;
            // The client is still calling this function, so it is freed later from the event loop.
            // A lost daemon gives a new client after 1000 ms; another error frees the client on
            // the next turn and makes no new one.
            QTimer::singleShot(again ? 1000 : 0, this, [this, again] {
                freeClient();
                if (again)
                    connectClient();
            });
            break;
        }
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    bool running() const { return m_client && avahi_client_get_state(m_client) == AVAHI_CLIENT_S_RUNNING; }

    // Called whenever something may have become publishable: a new announcement, a running client,
    // a changed name. It does nothing unless there is an announcement, a running client and an
    // empty group, so whoever wants records replaced must reset the group first.
    void publish()
    {
        if (!m_wanted || !running())
            return;
        // One group serves the client's whole life; later announcements reuse it after a reset.
        if (!m_group && !(m_group = avahi_entry_group_new(m_client, &Engine::groupEvent, this)))
            return;
        if (!avahi_entry_group_is_empty(m_group))
            return;

        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        QByteArray host; // empty: this computer's own host name, with all its addresses
        if (!m_wanted->only.isNull()) {
            // Only the one address: a host record of its own, on its interface.
            // An address that no multicast interface carries reaches nobody.
            interface = interfaceOf(m_wanted->only);
            // Passing the negative index on would announce the service on every interface.
            if (interface < 0)
                return;
            // Built once and then kept, because rename() may have changed it. Dots would split the
            // name into DNS labels, so host "desk" with address a.b.c.d and port 6711 gives
            // "desk-a-b-c-d-6711".
            if (m_hostRecord.isEmpty())
                m_hostRecord = QStringLiteral("%1-%2-%3")
                                   .arg(QString::fromUtf8(avahi_client_get_host_name(m_client)),
                                        m_wanted->only.toString().replace(u'.', u'-'))
                                   .arg(m_wanted->port);
            host = m_hostRecord.toUtf8() + ".local";
            AvahiAddress address{};
            address.proto = AVAHI_PROTO_INET;
            // toIPv4Address() gives the number in host byte order, while Avahi takes it in network
            // order.
            address.data.ipv4.address = qToBigEndian(m_wanted->only.toIPv4Address());
            const int error = avahi_entry_group_add_address(m_group, interface, AVAHI_PROTO_INET,
                                                            AVAHI_PUBLISH_NO_REVERSE, host.constData(), &address);
            if (error == AVAHI_ERR_COLLISION)
                return rename();
            if (error < 0)
                return;
        }

        AvahiStringList *txt = nullptr;
        // Items go in with their length, so a value may hold any bytes, even a NUL.
        for (const QByteArray &item : m_wanted->txt)
            txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t *>(item.constData()), size_t(item.size()));
        // The null domain means the daemon's default one, and a null host means this computer's
        // own host name. The list is freed right after the call, whatever its result.
        const int error = avahi_entry_group_add_service_strlst(
            m_group, interface, AVAHI_PROTO_INET, AvahiPublishFlags(0), m_name.toUtf8().constData(), m_type.constData(),
            nullptr, host.isEmpty() ? nullptr : host.constData(), m_wanted->port, txt);
        avahi_string_list_free(txt);
        if (error == AVAHI_ERR_COLLISION)
            return rename();
        if (error < 0) {
            // Drops the host record that may have been added above. Otherwise the group would not
            // be empty, and later calls of publish() would return early.
            avahi_entry_group_reset(m_group);
            return;
        }
        // The records go out only from here on; whether the names are free on the network is told
        // later, through groupEvent().
        avahi_entry_group_commit(m_group);
    }

    // Another service (or host record) has the name: take the next one.
    void rename()
    {
        // A collision doesn't say here which of the two names was taken, so both move on: "name"
        // becomes "name #2", then "name #3".
        m_name = takeAvahiString(avahi_alternative_service_name(m_name.toUtf8().constData()));
        if (!m_hostRecord.isEmpty())
            m_hostRecord = takeAvahiString(avahi_alternative_host_name(m_hostRecord.toUtf8().constData()));
        // Counts renames since a group was last established. Fifty are tried; the 51st returns
        // before publishing is queued again.
        if (++m_renames > 50) // something else is wrong; stay silent
            return;
        avahi_entry_group_reset(m_group);
        // Queued because rename() is called from publish() itself and from the group's callback:
        // repeated collisions then don't nest, and the callback returns before new records are
        // added.
        QMetaObject::invokeMethod(this, [this] { publish(); }, Qt::QueuedConnection);
    }

    static void groupEvent(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self)
    {
        auto *engine = static_cast<Engine *>(self);
        // The callback may come before avahi_entry_group_new() has returned, and rename() needs
        // the group.
        engine->m_group = group;
        if (state == AVAHI_ENTRY_GROUP_COLLISION)
            engine->rename();
        else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            engine->m_renames = 0;
    }

    void browse()
    {
        // A second browser on the same client would report the same services again.
        if (m_browser)
            return;
        // IPv4 only, queries and answers: the peer connects to an IPv4 address.
        m_browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, m_type.constData(), nullptr,
                                              AvahiLookupFlags(0), &Engine::browseEvent, this);
    }

    static void browseEvent(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                            AvahiLookupResultFlags, void *self)
    {
        auto *engine = static_cast<Engine *>(self);
        // The other events tell about the browsing itself and name no service.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        const Key key{interface, QString::fromUtf8(name), QString::fromUtf8(domain)};
        // Either event makes an unfinished lookup out of date. Freed here, it can't bring back a
        // service that was just removed.
        if (AvahiServiceResolver *pending = engine->m_resolving.take(key))
            avahi_service_resolver_free(pending);
        // A service that is announced anew also leaves the list until it is resolved again, so old
        // details don't stay.
        if (engine->m_found.remove(key))
            engine->report();
        if (event == AVAHI_BROWSER_NEW) {
            // The browser gives just a name; address, port and TXT items come with resolveEvent().
            // Until then m_resolving holds the resolver, so that it can be cancelled.
            if (AvahiServiceResolver *resolver = avahi_service_resolver_new(
                    engine->m_client, interface, protocol, name, type, domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
                    &Engine::resolveEvent, engine))
                engine->m_resolving.insert(key, resolver);
        }
    }

    static void resolveEvent(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol,
                             AvahiResolverEvent event, const char *name, const char *, const char *domain,
                             const char *host, const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                             AvahiLookupResultFlags, void *self)
    {
        auto *engine = static_cast<Engine *>(self);
        const Key key{interface, QString::fromUtf8(name), QString::fromUtf8(domain)};
        // The resolver is freed at the end of this function, so it must leave the map first, or
        // freeClient() would free it a second time.
        if (engine->m_resolving.value(key) == resolver)
            engine->m_resolving.remove(key);
        // A failed lookup, or one without an IPv4 address, adds nothing; the service is looked up
        // again when the browser next reports it as new.
        if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
            Found found{QString::fromUtf8(name), QString::fromUtf8(host),
                        QHostAddress(qFromBigEndian(address->data.ipv4.address)), port, {}};
            for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item))
                found.txt << QByteArray(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                                        qsizetype(avahi_string_list_get_size(item)));
            engine->m_found.insert(key, found);
            engine->report();
        }
        // One answer is enough. Everything kept was copied into `found` above, as Avahi's strings
        // don't outlast the callback.
        avahi_service_resolver_free(resolver);
    }

    void report()
    {
        // stop() can come here through freeClient() while the front is being destroyed, and must
        // not post a call to it.
        if (abandoned)
            return;
        ServiceDiscovery *front = m_front;
        // The whole list is copied and sent, not the change, so the front's thread never touches
        // m_found. It is in key order: interface, then name, then domain.
        QMetaObject::invokeMethod(front, [front, found = m_found.values()] { front->setFound(found); },
                                  Qt::QueuedConnection);
    }

public:
    std::atomic<bool> abandoned = false; // the front is gone

private:
    // Lives in another thread: used here only as the target of queued calls.
    ServiceDiscovery *m_front;
    const QByteArray m_type;
    QtAvahiPoll m_poll;
    AvahiClient *m_client = nullptr;
    AvahiEntryGroup *m_group = nullptr;
    AvahiServiceBrowser *m_browser = nullptr;
    QMap<Key, AvahiServiceResolver *> m_resolving;
    QMap<Key, Found> m_found;
    std::optional<Announcement> m_wanted;
    QString m_name;       // m_wanted's name, or the one taken in its place
    QString m_hostRecord; // for an announcement of one address
    int m_renames = 0;
    bool m_stopped = false;
};

// Neither the thread nor the engine gets a parent: an object with one can't be moved to another
// thread, and the destructor may have to leave both behind.
ServiceDiscovery::ServiceDiscovery(const QByteArray &type, QObject *parent)
    : QObject(parent), m_thread(new QThread), m_engine(new Engine(this, type))
{
    m_thread->setObjectName(QStringLiteral("dns-sd"));
    m_engine->moveToThread(m_thread);
    m_thread->start();
    // Queued so that the client is made in the engine's thread, and ahead of any announce(), whose
    // calls are queued after it.
    QMetaObject::invokeMethod(m_engine, [engine = m_engine] { engine->start(); }, Qt::QueuedConnection);
}

ServiceDiscovery::~ServiceDiscovery()
{
    // Set directly, not through the queue, so that calls still waiting before stop() already see
    // it.
    m_engine->abandoned = true;
    // The thread ends itself after stop(), so the announcement is withdrawn before its event loop
    // quits.
    QMetaObject::invokeMethod(m_engine, [engine = m_engine] {
        engine->stop();
        QThread::currentThread()->quit();
    }, Qt::QueuedConnection);
    // A daemon that does not answer must not hold up the program's end:
    // then the thread is left to end with the process.
    if (!m_thread->wait(QDeadlineTimer(3000)))
        return;
    // The thread has ended by now, so nothing else uses the engine and it can be deleted from this
    // one.
    delete m_engine;
    delete m_thread;
}

void ServiceDiscovery::announce(const std::optional<Announcement> &wanted)
{
    // The announcement is copied into the call. One made before the daemon is ready waits in
    // m_wanted until the client runs.
    QMetaObject::invokeMethod(m_engine, [engine = m_engine, wanted] { engine->setWanted(wanted); }, Qt::QueuedConnection);
}

void ServiceDiscovery::setFound(const QList<Found> &found)
{
    // A service that went and came back unchanged between two reports gives no signal.
    if (found == m_found)
        return;
    // Stored before the signal, so that a slot reading found() gets the new list.
    m_found = found;
    emit foundChanged();
}

} // namespace DnsSd
