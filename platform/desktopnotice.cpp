// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/desktopnotice.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QHash>
#include <QUrl>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// These keys go out with the notice and come back in ActionInvoked, so send() and actionInvoked()
// must use the same ones.
const QString kOpenFolder = QStringLiteral("open-folder");
const QString kDefault = QStringLiteral("default");

// Remembers which notice offers which folder, until the server closes it.
class Sender : public QObject {
    Q_OBJECT

public:
    // The application object owns the sender and deletes it. The subscriptions come before any
    // notice is sent, so its signals find the slots connected.
    Sender() : QObject(QCoreApplication::instance())
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(closed(uint, uint)));
        // Whether the server reads markup in the body; until it answers, it
        // is taken to, as most do.
        QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
        // Asking about markup is no reason to start a server. If none answers, the error leaves
        // m_markup as it was.
        ask.setAutoStartService(false);
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
            const QDBusPendingReply<QStringList> reply = *w;
            if (!reply.isError())
                m_markup = reply.value().contains(QStringLiteral("body-markup"));
            w->deleteLater();
        });
    }

    // Sends the notice without waiting for the server. Without a session bus it is dropped
    // silently.
    void send(const QString &summary, const QString &body, const QString &folder)
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        // A program that happens to be able to serve the name is not started for a notice.
        call.setAutoStartService(false);
        // A click on the notice opens the folder too ("default").
        const QString open = QCoreApplication::translate("DesktopNotice", "開啟資料夾");
        // The list alternates key and label, so both keys carry the same label. Without a folder
        // the notice offers no action.
        const QStringList actions = folder.isEmpty() ? QStringList{}
                                                     : QStringList{kDefault, open, kOpenFolder, open};
        // The order and the exact types form the signature of Notify, hence uint(0) and int(-1): 0
        // asks for a new notice instead of replacing one, -1 leaves the display time to the
        // server. Escaping makes a body like "a<b" show as written where markup is read.
        call << QStringLiteral("Tamsi") << uint(0) << QStringLiteral("tamsi") << summary
             << (m_markup ? body.toHtmlEscaped() : body) << actions
             << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("tamsi")}} << int(-1);
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        // The server's id is known only from the reply, so the folder travels in the lambda until
        // then. After an error nothing is remembered.
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, folder](QDBusPendingCallWatcher *w) {
            const QDBusPendingReply<uint> reply = *w;
            if (!reply.isError() && !folder.isEmpty())
                m_folders.insert(reply.value(), folder);
            w->deleteLater();
        });
    }

private slots:
    // Signals may concern notices of other programs, so only ids in m_folders count. The entry
    // stays, and a further click opens the folder again until the notice closes.
    void actionInvoked(uint id, const QString &action)
    {
        if ((action == kOpenFolder || action == kDefault) && m_folders.contains(id))
            QDesktopServices::openUrl(QUrl::fromLocalFile(m_folders.value(id)));
    }

    // The second argument, the reason for closing, does not matter here. Removing the entry keeps
    // the table from growing and an id used again from opening an old folder; unknown ids are
    // ignored.
    void closed(uint id, uint)
    {
        m_folders.remove(id);
    }

private:
    bool m_markup = true;
    QHash<uint, QString> m_folders;
};

} // namespace

void DesktopNotice::show(const QString &summary, const QString &body, const QString &folder)
{
    // Created on the first notice and kept, because later clicks arrive at this same object. The
    // check has no lock, so calls belong on one thread.
    static Sender *sender = nullptr;
    if (!sender)
        sender = new Sender;
    sender->send(summary, body, folder);
}

#include "desktopnotice.moc"
