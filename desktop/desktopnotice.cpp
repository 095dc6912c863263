// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopnotice.h"

#include "desktop/noticemerge.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWindow>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Action keys go out in Notify and come back in ActionInvoked, so both directions use the same
// constants.
const QString kOpenFolder = QStringLiteral("open-folder");
const QString kDefault = QStringLiteral("default");

// The bus side of the notices: what goes out and when is NoticeMerge's.
class Sender : public QObject {
    Q_OBJECT

public:
    // Chat and File index the merges and the timers; Kinds is their count and sizes both arrays.
    enum Kind { Chat, File, Kinds };

    Sender() : QObject(QCoreApplication::instance())
    {
        // The times given to take and compared with dueAt come from this one clock.
        m_clock.start();
        for (int kind = 0; kind < Kinds; ++kind) {
            m_timers[kind].setSingleShot(true);
            connect(&m_timers[kind], &QTimer::timeout, this, [this, kind] { flush(Kind(kind)); });
        }
        // Back in one of the program's windows: what comes next is counted afresh.
        if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            connect(gui, &QGuiApplication::focusWindowChanged, this, [this](QWindow *window) {
                if (window)
                    for (NoticeMerge &merge : m_merges)
                        merge.userBack();
            });
        QDBusConnection bus = QDBusConnection::sessionBus();
        // These string-based connections find the slots by signature, so the methods must stay
        // declared as slots with exactly these parameter types.
        bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(closed(uint, uint)));
        // Whether the server reads markup in the body; until it answers, it
        // is taken to, as most do.
        QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
        ask.setAutoStartService(false);
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
            // An error reply, as when no server runs, leaves m_markup true, so bodies go on being
            // escaped.
            const QDBusPendingReply<QStringList> reply = *w;
            if (!reply.isError())
                m_markup = reply.value().contains(QStringLiteral("body-markup"));
            w->deleteLater();
        });
    }

    NoticeMerge &merge(Kind kind) { return m_merges[kind]; }
    bool idle() const { return m_merges[Chat].idle() && m_merges[File].idle(); }

    // Asks the merge for a notice to send now. If there is none, the timer is set for a later due
    // time, or nothing is timed when dueAt is negative. A notice that was sent leads back here
    // once its reply has come, so texts gathered meanwhile go out without a new call from outside.
    void flush(Kind kind)
    {
        NoticeMerge &merge = m_merges[kind];
        const std::optional<NoticeMerge::Notice> notice = merge.take(m_clock.elapsed());
        if (!notice) {
            // With dueAt at 1500 and the clock at 1200 the timer gets 300 ms, unless kInterval is
            // smaller; a due time already past gives 0.
            const qint64 due = merge.dueAt();
            if (due >= 0)
                m_timers[kind].start(int(qBound<qint64>(0, due - m_clock.elapsed(), NoticeMerge::kInterval)));
            return;
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            // The notice has been taken from the merge, so the merge is told the outcome even
            // though nothing was sent; 0 is also what an error reply gives.
            merge.answered(0);
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        // A program that happens to be able to serve the name is not started for a notice.
        call.setAutoStartService(false);
        // A click on the notice opens the folder too ("default").
        const QString open = QCoreApplication::translate("DesktopNotice", "開啟資料夾");
        // Notify takes actions as a flat list of key and label pairs. Without a folder there is
        // nothing to open, so the list is empty.
        const QStringList actions = notice->folder.isEmpty() ? QStringList{}
                                                             : QStringList{kDefault, open, kOpenFolder, open};
        // The order and D-Bus types follow Notify: program name, id to replace, icon, summary,
        // body, actions, hints, timeout. Where markup is read, "a < b" goes out as "a &lt; b" so
        // that it shows as typed; elsewhere escaping would show the entity itself. A timeout of -1
        // leaves the duration to the server.
        call << QStringLiteral("Tamsi") << notice->replaces << QStringLiteral("tamsi") << notice->summary
             << (m_markup ? notice->body.toHtmlEscaped() : notice->body) << actions
             << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("tamsi")}} << int(-1);
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, kind](QDBusPendingCallWatcher *w) {
            const QDBusPendingReply<uint> reply = *w;
            m_merges[kind].answered(reply.isError() ? 0 : reply.value());
            w->deleteLater();
            // What came while the id was awaited.
            flush(kind);
        });
    }

private slots:
    void actionInvoked(uint id, const QString &action)
    {
        // The server's signal may concern another program's notice, so only the id of the live
        // file notice opens a folder, and 0 is refused.
        const NoticeMerge &files = m_merges[File];
        if ((action == kOpenFolder || action == kDefault) && id != 0 && id == files.liveId())
            QDesktopServices::openUrl(QUrl::fromLocalFile(files.liveFolder()));
    }

    void closed(uint id, uint)
    {
        // The signal doesn't say which kind the id belongs to, so both merges are told.
        for (NoticeMerge &merge : m_merges)
            merge.closed(id);
    }

private:
    bool m_markup = true;
    QElapsedTimer m_clock;
    NoticeMerge m_merges[Kinds];
    QTimer m_timers[Kinds];
};

// Goes with the application object.
QPointer<Sender> g_sender;

// Made at the first notice, as the constructor needs the application object for its parent.
// DesktopNotice::idle looks at g_sender directly, so asking it creates nothing.
Sender &sender()
{
    if (!g_sender)
        g_sender = new Sender;
    return *g_sender;
}

} // namespace

void DesktopNotice::chat(const QString &text)
{
    // Adding only records the text; the flush after it decides whether a notice goes out now or
    // later.
    sender().merge(Sender::Chat).addChat(text);
    sender().flush(Sender::Chat);
}

void DesktopNotice::file(const QString &name, const QString &folder)
{
    sender().merge(Sender::File).addFile(name, folder);
    sender().flush(Sender::File);
}

bool DesktopNotice::idle()
{
    return !g_sender || g_sender->idle();
}

#include "desktopnotice.moc"
