// SPDX-License-Identifier: GPL-3.0-or-later
// The seven windows as laid out, what showing and closing do, anchors, and a
// screenshot of each for a reviewer (written to $TAMSI_SHOTS).

#include "apptestkit.h"
#include "testnet.h"
#include "chat/messageform.h"
#include "picture/captureform.h"
#include "picture/getcaptureform.h"
#include "transfer/receiveform.h"
#include "transfer/sendform.h"

#include <QApplication>
#include <QScreen>

class TestWindows : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QHostAddress local = testnet::freeLoopback();
        testnet::useFreeStreamPorts({local});
        kit::createWindows(local);
    }

    void cleanupTestCase()
    {
        DestroyForms();
    }

    void layout_data()
    {
        QTest::addColumn<TForm *>("form");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QPoint>("position"); // (-1,-1): centred
        QTest::addColumn<bool>("fixed");

        const QPoint centred(-1, -1);
        QTest::newRow("MainForm") << static_cast<TForm *>(MainForm) << u"Tamsi"_qs << QSize(110, 161) << QPoint(668, 187) << true;
        QTest::newRow("EstablishForm") << static_cast<TForm *>(EstablishForm) << u"建立連線"_qs << QSize(193, 200) << centred << true;
        QTest::newRow("MessageForm") << static_cast<TForm *>(MessageForm) << u"傳送訊息"_qs << QSize(329, 351) << QPoint(279, 120) << false;
        QTest::newRow("SendForm") << static_cast<TForm *>(SendForm) << u"傳送檔案"_qs << QSize(281, 146) << QPoint(498, 380) << true;
        QTest::newRow("ReceiveForm") << static_cast<TForm *>(ReceiveForm) << u"接收檔案"_qs << QSize(281, 146) << QPoint(200, 387) << true;
        QTest::newRow("CaptureForm") << static_cast<TForm *>(CaptureForm) << u"傳送畫面"_qs << QSize(549, 372) << centred << false;
        QTest::newRow("GetCaptureForm") << static_cast<TForm *>(GetCaptureForm) << u"接收畫面"_qs << QSize(105, 105) << centred << true;
    }

    void layout()
    {
        QFETCH(TForm *, form);
        QFETCH(QString, caption);
        QFETCH(QSize, client);
        QFETCH(QPoint, position);
        QFETCH(bool, fixed);

        QVERIFY(!form->isVisible() || form == MainForm);
        QCOMPARE(form->windowTitle(), caption);
        QCOMPARE(form->size(), client);
        QCOMPARE(form->minimumSize() == form->maximumSize(), fixed);
        if (position != QPoint(-1, -1)) {
            QCOMPARE(form->pos(), position);
        } else {
            const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
            QVERIFY(qAbs(form->pos().x() + (client.width() + TForm::kFrame.width()) / 2 - centre.x()) <= 1);
        }

        form->Show();
        QVERIFY(form->isVisible());
        const QString dir = qEnvironmentVariable("TAMSI_SHOTS");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            QVERIFY(form->grab().save(dir + u'/' + QString::fromLatin1(QTest::currentDataTag()) + u".png"_qs));
        }
        if (form != MainForm)
            form->hide();
    }

    void showRunsHandlerOnlyWhenHidden()
    {
        int shows = 0, closes = 0;
        TForm *form = SendForm;
        const auto keepShow = form->OnShow, keepClose = form->OnClose;
        form->OnShow = [&] { ++shows; };
        form->OnClose = [&] { ++closes; };
        form->Show();
        form->Show(); // already visible: only to the front
        QCOMPARE(shows, 1);
        form->Close();
        QVERIFY(!form->isVisible());
        form->Close(); // closing a hidden window still runs its close handling
        QCOMPARE(closes, 2);
        form->Show();
        QCOMPARE(shows, 2);
        form->hide();
        form->OnShow = keepShow;
        form->OnClose = keepClose;
    }

    // Memo1 takes every change of size; Memo2 follows the bottom and
    // stretches in width; the button follows the bottom and keeps its centre
    // at the same fraction of the width.
    void messageWindowAnchors()
    {
        MessageForm->Show();
        MessageForm->resize(329 + 100, 351 + 50);
        QCOMPARE(MessageForm->Memo1->geometry(), QRect(8, 32, 313 + 100, 129 + 50));
        QCOMPARE(MessageForm->Memo2->geometry(), QRect(8, 192 + 50, 313 + 100, 121));
        QCOMPARE(MessageForm->Label2->geometry(), QRect(8, 168 + 50, 32, 16));
        const double centre = (280 + 41 / 2.0) * 429 / 329;
        QCOMPARE(MessageForm->Button1->geometry(), QRect(int(centre - 41 / 2.0), 320 + 50, 41, 25));
        MessageForm->resize(329, 351);
        QCOMPARE(MessageForm->Button1->geometry(), QRect(280, 320, 41, 25));
        MessageForm->resize(200, 200); // the designed size is the least
        QCOMPARE(MessageForm->size(), QSize(329, 351));
        MessageForm->hide();
    }

    void mainWindowButtons()
    {
        const QList<std::pair<QPushButton *, QString>> buttons{
            {MainForm->Establish, u"建 立 連 線"_qs}, {MainForm->Message, u"傳 送 訊 息"_qs},
            {MainForm->File, u"傳 送 檔 案"_qs}, {MainForm->Capture, u"傳 送 畫 面"_qs},
            {MainForm->GetCapture, u"取得遠端畫面"_qs}};
        for (int i = 0; i < buttons.size(); ++i) {
            QCOMPARE(buttons[i].first->text(), buttons[i].second);
            QCOMPARE(buttons[i].first->geometry(), QRect(0, 32 * i, 110, 33));
            QCOMPARE(buttons[i].first->font().pixelSize(), 16);
        }
    }
};

QTEST_MAIN(TestWindows)
#include "test_windows.moc"
