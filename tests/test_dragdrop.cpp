// SPDX-License-Identifier: GPL-3.0-or-later
// Drag and drop on the file-sending window: a drag is taken only when it
// carries exactly one regular file that may be copied, and a dropped file is
// chosen exactly as the file dialog chooses it. The events go to the window
// as the platform sends them, so they are routed to the widget under the
// pointer the way a real drag is.

#include "apptestkit.h"
#include "testnet.h"
#include "platform/opendialog.h"
#include "transfer/sendform.h"

#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QWindow>

using namespace Qt::StringLiterals;

class TestDragDrop : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_startDir;

    // Picks `path` in the sending window's file dialog.
    static void pick(const QStringList &paths)
    {
        TOpenDialog::setAnswerer([paths] { return paths; });
        SendForm->Button1->click();
        QTRY_VERIFY(!SendForm->OpenDialog1->isOpen());
        TOpenDialog::setAnswerer(nullptr);
    }

    // What the window holds as the chosen file, and the working directory.
    static QStringList choice()
    {
        return {SendForm->Edit1->text(), SendForm->FileChosen ? u"chosen"_s : u"not chosen"_s,
                QDir::currentPath()};
    }

    // An item beginning with '/' names a file in the test folder; any other is a URL.
    QUrl url(const QString &item) const
    {
        return item.startsWith(u'/') ? QUrl::fromLocalFile(m_dir.path() + item) : QUrl(item);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_startDir = QDir::currentPath();
        QDir folder(m_dir.path());
        QVERIFY(folder.mkpath(u"資料"_s) && folder.mkpath(u"before"_s));
        for (const QString &name : {u"a.txt"_s, u"資料/報告 1.txt"_s, u"before/old.txt"_s}) {
            QFile file(m_dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("data");
        }
        const QHostAddress local = testnet::freeLoopback();
        testnet::useFreeStreamPorts({local});
        kit::createWindows(local);
        SendForm->Show();
        QVERIFY(QTest::qWaitForWindowExposed(SendForm));
    }

    void cleanupTestCase()
    {
        QDir::setCurrent(m_startDir);
        DestroyForms();
    }

    void dragAndDrop_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("asText"); // the first item as plain text only, no URL
        QTest::addColumn<int>("actions");
        QTest::addColumn<bool>("taken");
        const int any = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        QTest::newRow("one file") << QStringList{u"/資料/報告 1.txt"_s} << false << any << true;
        QTest::newRow("one file, copy only") << QStringList{u"/a.txt"_s} << false << int(Qt::CopyAction) << true;
        QTest::newRow("folder") << QStringList{u"/資料"_s} << false << any << false;
        QTest::newRow("two files") << QStringList{u"/a.txt"_s, u"/資料/報告 1.txt"_s} << false << any << true;
        QTest::newRow("a file and a folder") << QStringList{u"/a.txt"_s, u"/資料"_s} << false << any << true;
        QTest::newRow("missing file") << QStringList{u"/gone.txt"_s} << false << any << false;
        QTest::newRow("device, not a regular file") << QStringList{u"file:///dev/zero"_s} << false << any << false;
        QTest::newRow("remote file") << QStringList{u"sftp://host/a.txt"_s} << false << any << false;
        QTest::newRow("path as text") << QStringList{u"/a.txt"_s} << true << any << false;
        // A source that can only move deletes its file once the drop is taken.
        QTest::newRow("move only") << QStringList{u"/a.txt"_s} << false << int(Qt::MoveAction) << false;
    }

    // Over the path box, which takes no drop of its own: the window takes the
    // file, or refuses and keeps the file picked before.
    void dragAndDrop()
    {
        QFETCH(QStringList, items);
        QFETCH(bool, asText);
        QFETCH(int, actions);
        QFETCH(bool, taken);

        QList<QUrl> urls;
        for (const QString &item : items)
            urls << url(item);
        QStringList dialogChoice;
        QStringList files; // what the drop should take: its regular files
        for (const QUrl &each : urls)
            if (QFileInfo(each.toLocalFile()).isFile())
                files << each.toLocalFile();
        if (taken) {
            pick(files);
            dialogChoice = choice();
            const QFileInfo file(files.first());
            const QString shown = files.size() == 1 ? file.absoluteFilePath()
                                                    : u"%1 等 %2 個檔案"_s.arg(file.absoluteFilePath()).arg(files.size());
            QCOMPARE(dialogChoice, (QStringList{shown, u"chosen"_s, file.canonicalPath()}));
        }
        pick({m_dir.filePath(u"before/old.txt"_s)});
        const QStringList before = choice();
        MessageBox::takeRecorded();

        QMimeData mime; // as a file manager gives it: URLs, and them as text too
        if (asText) {
            mime.setText(urls.first().toLocalFile());
        } else {
            mime.setUrls(urls);
            QStringList text;
            for (const QUrl &each : urls)
                text << each.toString();
            mime.setText(text.join(u'\n'));
        }
        QWindow *window = SendForm->windowHandle();
        const QPoint over = SendForm->Edit1->geometry().center();
        const auto possible = Qt::DropActions(actions);

        QDragEnterEvent enter(over, possible, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &enter);
        QCOMPARE(enter.isAccepted(), taken);
        if (!taken) {
            QDragLeaveEvent leave;
            QApplication::sendEvent(window, &leave);
            // Dropped all the same, straight on the window: still refused.
            QDropEvent drop(over, possible, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(SendForm, &drop);
            QVERIFY(!drop.isAccepted());
            QCOMPARE(choice(), before);
            return;
        }
        QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QDropEvent drop(over, possible, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(drop.dropAction(), Qt::CopyAction);
        QCOMPARE(choice(), dialogChoice);
        // A folder beside the files is not sent, and the user is told so.
        const bool folders = files.size() < urls.size();
        QCOMPARE(kit::boxesText(MessageBox::takeRecorded()),
                 folders ? kit::boxesText({kit::errorBox(u"只能傳送檔案，資料夾不會傳送！"_s)}) : QString());
    }

    // The file can go between the drag coming in and the drop: the drop is
    // refused and the file picked before stays.
    void fileGoneBeforeDrop()
    {
        const QString path = m_dir.filePath(u"short-lived.txt"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        pick({m_dir.filePath(u"before/old.txt"_s)});
        const QStringList before = choice();

        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QWindow *window = SendForm->windowHandle();
        const QPoint over = SendForm->ProgressBar1->geometry().center();
        QDragEnterEvent enter(over, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(QFile::remove(path));
        QDropEvent drop(over, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &drop);
        QVERIFY(!drop.isAccepted());
        QCOMPARE(choice(), before);
    }
};

QTEST_MAIN(TestDragDrop)
#include "test_dragdrop.moc"
