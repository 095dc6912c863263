// SPDX-License-Identifier: GPL-3.0-or-later
// A chat or a file from the peer while the user works in another program is
// told by a desktop notification too: the text, or the file's name and the
// folder it was saved in. None while one of the program's windows is active.
// A burst of them is one notice of each kind that counts them.
// A real notification server (dunst) on a session bus and an X server of the
// test's own, read back with dunstctl; the notice of a file opens its folder.

#include "apptestkit.h"
#include "testnet.h"
#include "focusaway.h"
#include "privatebus.h"
#include "chat/messageform.h"
#include "platform/cp950.h"
#include "desktop/desktopnotice.h"
#include "transfer/receiveform.h"
#include "transfer/streammessage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {


struct Notice {
    qint64 id;
    QString summary, body;
};

// What dunst holds, shown and past; the ones shown are closed first, so
// that they are in its history, and the program has heard of their closing
// (dunst told it before it answers the call made here).
QList<Notice> notices()
{
    QProcess::execute(u"dunstctl"_s, {u"close-all"_s});
    QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        u"org.freedesktop.Notifications"_s, u"/org/freedesktop/Notifications"_s,
        u"org.freedesktop.Notifications"_s, u"GetServerInformation"_s));
    QCoreApplication::processEvents();
    QProcess history;
    history.start(u"dunstctl"_s, {u"history"_s});
    history.waitForFinished(10000);
    QList<Notice> found;
    const QJsonArray data = QJsonDocument::fromJson(history.readAllStandardOutput())[u"data"].toArray();
    for (const QJsonValue entry : data.at(0).toArray()) {
        const QJsonObject o = entry.toObject();
        found.append({o[u"id"][u"data"].toInteger(), o[u"summary"][u"data"].toString(), o[u"body"][u"data"].toString()});
    }
    return found;
}

int dunstCount(const QString &which)
{
    QProcess count;
    count.start(u"dunstctl"_s, {u"count"_s, which});
    count.waitForFinished(10000);
    return count.readAllStandardOutput().trimmed().toInt();
}

// A body as the server holds it, which reads markup, back to the text.
QString unescaped(QString body)
{
    return body.replace(u"&lt;"_s, u"<"_s).replace(u"&gt;"_s, u">"_s).replace(u"&quot;"_s, u"\""_s)
        .replace(u"&amp;"_s, u"&"_s);
}

// Where the program would open a URL: caught here instead of starting a file manager.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls.append(url); }
};

} // namespace

class TestNotifications : public QObject {
    Q_OBJECT

    std::unique_ptr<x11watch::Watch> m_watch;
    QProcess m_dunst;
    QTemporaryDir m_folder, m_other, m_config;
    kit::Addresses m_addresses;
    QTcpServer m_rawServer;
    std::unique_ptr<QTcpSocket> m_peer;
    UrlCatcher m_opened;

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != u"xcb")
            QSKIP("no X server of the test's own (package xvfb, tools/install-deps.sh)");
        if (QStandardPaths::findExecutable(u"dunst"_s).isEmpty() || QStandardPaths::findExecutable(u"dunstctl"_s).isEmpty())
            QSKIP("dunst missing (tools/install-deps.sh): no notification server to read");
        QVERIFY2(privatebus::pid > 0, "dbus-daemon (package dbus-daemon) could not be started");
        // Notices stay until closed, and the history keeps them all: every
        // notice the program made is counted there. It reads markup in
        // bodies, so the program's texts come escaped.
        QFile config(m_config.filePath(u"dunstrc"_s));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("[global]\nhistory_length = 10000\nmarkup = full\n"
                     "[urgency_low]\ntimeout = 0\n[urgency_normal]\ntimeout = 0\n[urgency_critical]\ntimeout = 0\n");
        config.close();
        m_dunst.start(u"dunst"_s, {u"-config"_s, config.fileName()});
        QVERIFY(m_dunst.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            QDBusConnection::sessionBus().interface()->isServiceRegistered(u"org.freedesktop.Notifications"_s), 10000);

        QDesktopServices::setUrlHandler(u"file"_s, &m_opened, "open");
        m_watch = std::make_unique<x11watch::Watch>();
        QVERIFY(m_watch->isOpen());
        QVERIFY(QDir::setCurrent(m_folder.path()));
        m_addresses = kit::pickAddresses();
        kit::createWindows(m_addresses.local);
        MainForm->Show();
        // Settled first: an activation still on its way would end the first "away".
        QTRY_COMPARE(QApplication::activeWindow(), MainForm);
        const int port = testnet::freePort({m_addresses.local});
        kit::linkWithRawPeer(u"server"_s, m_addresses.local, m_addresses.peer, port, m_rawServer, m_peer);
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(u"file"_s);
        DestroyForms();
        m_dunst.terminate();
        m_dunst.waitForFinished(5000);
    }

    void notice_data()
    {
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("away");
        QTest::newRow("chat, away") << false << true;
        QTest::newRow("chat, at work") << false << false;
        QTest::newRow("file, away") << true << true;
        QTest::newRow("file, at work") << true << false;
    }

    void notice()
    {
        QFETCH(bool, file);
        QFETCH(bool, away);
        MessageForm->hide();
        ReceiveForm->hide();
        QVERIFY(x11watch::focusAway(*m_watch, MainForm, away));
        const QList<Notice> before = notices();
        MessageBox::takeRecorded();

        const QString name = u"a%1.txt"_s.arg(before.size());
        if (file) {
            m_peer->write(ControlMessage::word(ControlMessage::Command::Offer) + name.toLatin1());
            QTRY_VERIFY(ReceiveForm->isVisible());
            auto stream = kit::connectPeer(m_addresses.peer, m_addresses.local, NetConfig::fileStreamPort());
            QVERIFY(stream);
            stream->write(StreamMessage::header(name.toLatin1(), 5) + "hello");
            QVERIFY(kit::waitUntil([&] { return QFile::exists(m_folder.filePath(name)); }));
            QCOMPARE(kit::boxesText(kit::waitForBoxes(1)), kit::boxesText({kit::noticeBox(u"檔案傳輸完畢！"_s)}));
            if (away) {
                // The notice's action, as a click on it gives it, opens the folder.
                QTRY_VERIFY_WITH_TIMEOUT(dunstCount(u"displayed"_s) > 0, 10000);
                m_opened.urls.clear();
                QCOMPARE(QProcess::execute(u"dunstctl"_s, {u"action"_s, u"0"_s}), 0);
                QTRY_COMPARE(m_opened.urls, QList<QUrl>{QUrl::fromLocalFile(QDir::currentPath())});
            }
        } else {
            m_peer->write("hello there");
            QTRY_VERIFY(MessageForm->isVisible());
        }

        QList<Notice> added;
        const auto newOnes = [&] {
            added.clear();
            for (const Notice &n : notices())
                if (std::none_of(before.cbegin(), before.cend(), [&](const Notice &b) { return b.id == n.id; }))
                    added.append(n);
            return !added.isEmpty();
        };
        // dunstctl is a process of its own: asked every tenth of a second.
        const auto poll = [&](int ms) {
            QElapsedTimer timer;
            timer.start();
            while (!newOnes() && timer.elapsed() < ms)
                QTest::qWait(100);
            return !added.isEmpty();
        };
        if (!away) {
            QVERIFY2(!poll(1500), qPrintable(added.value(0).summary));
            return;
        }
        QVERIFY(poll(10000));
        QCOMPARE(added.size(), 1);
        if (file) {
            QCOMPARE(added[0].summary, u"收到檔案 "_s + name);
            QCOMPARE(added[0].body, (u"存放於 "_s + QDir::currentPath()).toHtmlEscaped());
        } else {
            QCOMPARE(added[0].summary, u"收到訊息"_s);
            QCOMPARE(added[0].body, u"hello there"_s);
        }
    }

    // 30 chats and 20 files back to back while the user is away: one notice
    // of each kind, replaced as they come, counting them; the newest line cut
    // to 200 characters and its markup shown as text; the folder named is
    // the one the last file went to, though the working folder moved while
    // it arrived.
    void burst()
    {
        MessageForm->hide();
        ReceiveForm->hide();
        QVERIFY(x11watch::focusAway(*m_watch, MainForm, false));
        QVERIFY(x11watch::focusAway(*m_watch, MainForm, true));
        // A window manager keeps the windows that open from taking the focus
        // away from the user's program; this X server has none.
        const QList<QWidget *> opening{MessageForm, ReceiveForm};
        for (QWidget *w : opening)
            w->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
        // Told when the last file's header was taken, to move the working folder then.
        bool headerTaken = false;
        const auto admit = ReceiveForm->NMStrmServ1->AdmitData;
        ReceiveForm->NMStrmServ1->AdmitData = [&](int folder, qint64 size) {
            headerTaken = true;
            return admit(folder, size);
        };
        const auto restore = qScopeGuard([&] {
            ReceiveForm->NMStrmServ1->AdmitData = admit;
            QDir::setCurrent(m_folder.path());
            for (QWidget *w : opening) {
                w->hide();
                w->setWindowFlag(Qt::WindowDoesNotAcceptFocus, false);
            }
        });
        const qsizetype before = notices().size();
        QCOMPARE(dunstCount(u"displayed"_s), 0);

        const QString placedIn = QFileInfo(m_folder.path()).canonicalFilePath();
        const QString last = u"<b>粗體</b> & <i>許多</i> \"引號\" "_s.repeated(20);
        int mostShown = 0;
        for (int i = 1; i <= 30; ++i) {
            // Each in a read of its own: the memo shows one before the next goes.
            const QString line = i < 30 ? u"line %1 of 30"_s.arg(i, 2, 10, QLatin1Char('0')) : last;
            m_peer->write(cp950::fromUnicode(line));
            QTRY_VERIFY(MessageForm->Memo1->toPlainText().endsWith(line));
            if (i <= 20) {
                const QByteArray name = "b" + QByteArray::number(i) + ".txt";
                m_peer->write(ControlMessage::word(ControlMessage::Command::Offer) + name);
                QTRY_COMPARE(ReceiveFileName, name);
                auto stream = kit::connectPeer(m_addresses.peer, m_addresses.local, NetConfig::fileStreamPort());
                QVERIFY(stream);
                headerTaken = false;
                stream->write(StreamMessage::header(name, 10) + "hello");
                if (i == 20) {
                    QTRY_VERIFY(headerTaken);
                    QVERIFY(QDir::setCurrent(m_other.path()));
                }
                stream->write("world");
                QVERIFY(kit::waitUntil([&] { return QFile::exists(m_folder.filePath(QString::fromLatin1(name))); }));
            }
            QVERIFY(!QApplication::activeWindow());
            if (i % 5 == 0)
                mostShown = std::max(mostShown, dunstCount(u"displayed"_s) + dunstCount(u"waiting"_s));
        }
        QVERIFY(!QFile::exists(m_other.filePath(u"b20.txt"_s)));
        QVERIFY2(mostShown <= 2, qPrintable(QString::number(mostShown)));

        // The last state once nothing is held back any more.
        QTRY_VERIFY_WITH_TIMEOUT(DesktopNotice::idle(), 10000);
        const int shown = dunstCount(u"displayed"_s);
        QCOMPARE(dunstCount(u"waiting"_s), 0);
        const QList<Notice> all = notices();
        QCOMPARE(shown, 2);
        const QList<Notice> added = all.first(all.size() - before);
        QStringList seen;
        for (const Notice &n : added)
            seen << n.summary + u" | "_s + n.body;
        QVERIFY2(added.size() == 2, qPrintable(seen.join(u'\n')));
        const auto chat = std::find_if(added.cbegin(), added.cend(), [](const Notice &n) { return n.summary.contains(u"訊息"); });
        const auto files = std::find_if(added.cbegin(), added.cend(), [](const Notice &n) { return n.summary.contains(u"檔案"); });
        QVERIFY(chat != added.cend() && files != added.cend());
        QCOMPARE(chat->summary, u"收到 30 則訊息"_s);
        QVERIFY(unescaped(chat->body).size() <= 200);
        QCOMPARE(unescaped(chat->body), last.left(199) + u"…"_s);
        QCOMPARE(chat->body, (last.left(199) + u"…"_s).toHtmlEscaped());
        QCOMPARE(files->summary, u"收到 20 個檔案"_s);
        QCOMPARE(unescaped(files->body), u"最後一個：b20.txt\n存放於 "_s + placedIn);
    }

    // Back in the program and away again: the next chat is counted afresh,
    // in the notice still shown.
    void countedAfreshWhenBack()
    {
        MessageForm->hide();
        QVERIFY(x11watch::focusAway(*m_watch, MainForm, true));
        MessageForm->setWindowFlag(Qt::WindowDoesNotAcceptFocus); // as in burst()
        const auto restore = qScopeGuard([] {
            MessageForm->hide();
            MessageForm->setWindowFlag(Qt::WindowDoesNotAcceptFocus, false);
        });
        const qsizetype before = notices().size();
        for (const QString &line : {u"first"_s, u"second"_s}) {
            m_peer->write(line.toLatin1());
            QTRY_VERIFY(MessageForm->Memo1->toPlainText().endsWith(line));
        }
        QVERIFY(x11watch::focusAway(*m_watch, MainForm, false));
        QVERIFY(x11watch::focusAway(*m_watch, MainForm, true));
        m_peer->write("third");
        QTRY_VERIFY(MessageForm->Memo1->toPlainText().endsWith(u"third"_s));
        QTRY_VERIFY_WITH_TIMEOUT(DesktopNotice::idle(), 10000);
        const QList<Notice> all = notices();
        const QList<Notice> added = all.first(all.size() - before);
        QCOMPARE(added.size(), 1);
        QCOMPARE(added[0].summary, u"收到訊息"_s);
        QCOMPARE(added[0].body, u"third"_s);
    }
};

// The session bus is started with the X server, before the application
// object, which connects to both.
int main(int argc, char *argv[])
{
    const int result = x11watch::execOnOwnServer<QApplication, TestNotifications>(argc, argv, privatebus::start);
    privatebus::stop();
    return result;
}
#include "test_notifications.moc"
