// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/launcherentry.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <QWindow>

namespace {

// Must stay equal to the literal in Q_CLASSINFO below: Update is sent under this name, while Query
// is exported under that one.
const QString kInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");

// Only a bus that is there: libdbus would otherwise try to launch one.
bool sessionBusKnown()
{
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    // Without the variable, a bus may still listen on the socket named "bus" in the user's runtime
    // directory.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// Builds the map for both the Update signal and the Query reply, so a dock reads the same keys
// either way.
QVariantMap properties(const TaskbarProgress::Shown &shown)
{
    return {{QStringLiteral("progress"), shown.progress},
            {QStringLiteral("progress-visible"), shown.visible},
            {QStringLiteral("urgent"), shown.urgent}};
}

// The object a dock may ask, and the one that tells it.
class Entry : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.Unity.LauncherEntry")

public:
    // The process id in the path tells apart the entries of several running copies.
    Entry()
        : QObject(QCoreApplication::instance()),
          m_path(QStringLiteral("/com/canonical/unity/launcherentry/%1").arg(QCoreApplication::applicationPid()))
    {
        m_clock.start();
        m_due.setSingleShot(true);
        // Both timers lead to settle, which works out afresh what is due, so one that ends
        // slightly early is simply set again.
        connect(&m_due, &QTimer::timeout, this, &Entry::settle);
        m_quiet.setSingleShot(true);
        connect(&m_quiet, &QTimer::timeout, this, &Entry::settle);
        if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    userBack();
            });
            // Where the platform tells no application state, a window of
            // ours taking the focus says the same.
            connect(gui, &QGuiApplication::focusWindowChanged, this, [this](QWindow *window) {
                // The window is null when the focus leaves the program, which is no sign of the
                // user's return.
                if (window)
                    userBack();
            });
        }
        // Without a bus m_exported stays false: progress is still tracked, but tell sends nothing.
        if (!sessionBusKnown())
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected())
            m_exported = bus.registerObject(m_path, this, QDBusConnection::ExportAllSlots);
    }

    TaskbarProgress &progress() { return m_progress; }
    qint64 now() const { return m_clock.elapsed(); }

    void userBack()
    {
        m_progress.userBack();
        settle();
    }

    // Tells the dock what is due now and wakes up for what is due later.
    void settle()
    {
        const qint64 now = m_clock.elapsed();
        // Comes first, so that dueIn and shown answer for the state after expiry.
        m_progress.expire(now);
        // 0 means tell the dock now, a positive value is the wait in milliseconds, and a negative
        // one starts no timer.
        const qint64 due = m_progress.dueIn(now);
        if (due == 0) {
            m_progress.told(now);
            tell(m_progress.shown());
        } else if (due > 0) {
            m_due.start(int(due));
        }
        // expiresAt is a point on the clock and not a wait: 9000 with now at 4000 sets 5000 ms. A
        // negative value means that nothing is to expire.
        if (const qint64 at = m_progress.expiresAt(); at >= 0)
            m_quiet.start(int(std::max<qint64>(0, at - now)));
        else
            m_quiet.stop();
    }

public slots:
    // Query() -> (app_uri, properties): for a dock that starts after us.
    QString Query(QVariantMap &current)
    {
        // Qt D-Bus treats a non-const reference parameter as a further output, so the map follows
        // the returned string in the reply.
        current = properties(m_progress.shown());
        return LauncherEntry::appUri();
    }

private:
    void tell(const TaskbarProgress::Shown &shown)
    {
        if (!m_exported)
            return;
        QDBusMessage update = QDBusMessage::createSignal(m_path, kInterface, QStringLiteral("Update"));
        update << LauncherEntry::appUri() << properties(shown);
        QDBusConnection::sessionBus().send(update);
    }

    const QString m_path;
    bool m_exported = false;
    TaskbarProgress m_progress;
    QElapsedTimer m_clock;
    QTimer m_due;
    QTimer m_quiet;
};

QPointer<Entry> g_entry;

// Made with the first use: goes with the application object.
Entry *entry()
{
    // Without an application object no entry is made, and the callers' null checks turn their
    // calls into nothing.
    if (!g_entry && QCoreApplication::instance())
        g_entry = new Entry;
    return g_entry;
}

} // namespace

// Doesn't settle, unlike the calls below: the dock hears of the new transfer with the next settle,
// such as the one in moved.
void LauncherEntry::begin(Side side)
{
    if (Entry *e = entry())
        e->progress().begin(side);
}

void LauncherEntry::moved(Side side, qint64 done, qint64 total)
{
    if (Entry *e = entry()) {
        e->progress().moved(side, done, total, e->now());
        e->settle();
    }
}

void LauncherEntry::ended(Side side)
{
    if (Entry *e = entry()) {
        e->progress().ended(side);
        e->settle();
    }
}

void LauncherEntry::failed(Side side)
{
    if (Entry *e = entry()) {
        // No active window means the user is in none of the program's windows, which is passed on
        // as being away.
        e->progress().failed(side, QApplication::activeWindow() == nullptr);
        e->settle();
    }
}

void LauncherEntry::requestAttention()
{
    if (Entry *e = entry()) {
        e->progress().attention();
        e->settle();
    }
}

QString LauncherEntry::appUri()
{
    QString name = QGuiApplication::desktopFileName();
    if (name.isEmpty())
        name = QStringLiteral("tamsi");
    if (!name.endsWith(QLatin1String(".desktop")))
        name += QLatin1String(".desktop");
    return QStringLiteral("application://") + name;
}

#include "launcherentry.moc"
