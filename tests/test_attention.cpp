// SPDX-License-Identifier: GPL-3.0-or-later
// A chat or a file offer from the peer while the user works in another
// program asks the window manager to flag the window that opens; while one
// of the program's windows is active nothing is asked. On an X server of the
// test's own, watched as a window manager watches it.

#include "apptestkit.h"
#include "testnet.h"
#include "focusaway.h"
#include "chat/messageform.h"
#include "transfer/receiveform.h"

#include <QApplication>

using namespace Qt::StringLiterals;

class TestAttention : public QObject {
    Q_OBJECT

    std::unique_ptr<x11watch::Watch> m_watch;
    QTcpServer m_rawServer;
    std::unique_ptr<QTcpSocket> m_peer;

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != u"xcb")
            QSKIP("no X server of the test's own (package xvfb, tools/install-deps.sh): attention not watched");
        m_watch = std::make_unique<x11watch::Watch>();
        QVERIFY(m_watch->isOpen());
        const kit::Addresses addresses = kit::pickAddresses();
        kit::createWindows(addresses.local);
        MainForm->Show();
        const int port = testnet::freePort({addresses.local});
        kit::linkWithRawPeer(u"server"_s, addresses.local, addresses.peer, port, m_rawServer, m_peer);
    }

    void cleanupTestCase()
    {
        DestroyForms();
    }

    void alert_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("away");
        const QByteArray offer = ControlMessage::word(ControlMessage::Command::Offer) + "a.txt";
        QTest::newRow("chat, at work") << QByteArray("hello") << u"MessageForm"_s << false;
        QTest::newRow("chat, away") << QByteArray("hello") << u"MessageForm"_s << true;
        QTest::newRow("offer, away") << offer << u"ReceiveForm"_s << true;
        QTest::newRow("offer, at work") << offer << u"ReceiveForm"_s << false;
    }

    void alert()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, window);
        QFETCH(bool, away);
        TForm *form = window == u"MessageForm" ? static_cast<TForm *>(MessageForm) : ReceiveForm;
        form->hide();
        QVERIFY(x11watch::focusAway(*m_watch, MainForm, away));
        m_watch->takeAttentionRequests();
        m_peer->write(message);
        QTRY_VERIFY(form->isVisible());
        QTest::qWait(100); // the request travels through the X server
        const QList<quint64> flagged = m_watch->takeAttentionRequests();
        if (away)
            QCOMPARE(flagged, QList<quint64>{quint64(form->winId())});
        else
            QVERIFY2(flagged.isEmpty(), "flagged while the user works in the program");
    }
};

int main(int argc, char *argv[])
{
    return x11watch::execOnOwnServer<QApplication, TestAttention>(argc, argv, [] {});
}
#include "test_attention.moc"
