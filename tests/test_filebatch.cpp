// SPDX-License-Identifier: GPL-3.0-or-later
// The files of one send: the check before each offer, the texts a person
// reads while the batch goes and at its end.

#include "transfer/filebatch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestFileBatch : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString file(const QString &name, qint64 size)
    {
        QFile f(m_dir.filePath(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(size, 'x'));
        return f.fileName();
    }

private slots:
    void choiceText_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("one") << QStringList{u"/p/a.jpg"_qs} << u"/p/a.jpg"_qs;
        QTest::newRow("twelve") << QStringList(12, u"/p/照片.jpg"_qs) << u"/p/照片.jpg 等 12 個檔案"_qs;
    }
    void choiceText()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, shown);
        QCOMPARE(FileBatch::choiceText(paths), shown);
    }

    // Files that fail their check are passed over with their reason, the
    // rest go in order; the texts follow what became of each.
    void checksAndTexts()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkpath(u"folder"_qs));
        FileBatch batch({file(u"a.bin"_qs, 1234567), m_dir.filePath(u"gone.bin"_qs), m_dir.filePath(u"folder"_qs),
                         file(u"空.bin"_qs, 0), file(u"c.bin"_qs, 10)});
        QCOMPARE(batch.totalBytes(), qint64(1234567 + 10));
        QCOMPARE(batch.next(), qsizetype(0));
        QCOMPARE(batch.statusText(65536, 1234567), u"第 1/5 個：a.bin  65,536 / 1,234,567 Bytes"_qs);
        batch.finished(true);
        QCOMPARE(batch.doneBytes(), qint64(1234567));
        QCOMPARE(batch.next(), qsizetype(3)); // the missing file and the folder are passed over
        QCOMPARE(batch.statusText(0, 0), u"第 4/5 個：空.bin  0 / 0 Bytes"_qs);
        batch.finished(true);
        QCOMPARE(batch.next(), qsizetype(4));
        batch.finished(false, u"連線被對方中斷"_qs);
        QCOMPARE(batch.next(), qsizetype(-1));
        QVERIFY(!batch.allSent());
        QCOMPARE(batch.summary(), u"已傳送 2/5 個檔案：a.bin、空.bin\n未傳送：\ngone.bin：檔案不存在\n"
                                  "folder：只能傳送檔案\nc.bin：連線被對方中斷"_qs);
    }

    void stopAndAllSent()
    {
        FileBatch batch({file(u"x.bin"_qs, 1), file(u"y.bin"_qs, 2), file(u"z.bin"_qs, 3)});
        QCOMPARE(batch.next(), qsizetype(0));
        batch.finished(true);
        QCOMPARE(batch.next(), qsizetype(1));
        batch.stop(u"傳輸已中止"_qs);
        QCOMPARE(batch.next(), qsizetype(-1));
        QCOMPARE(batch.summary(), u"已傳送 1/3 個檔案：x.bin\n未傳送：\ny.bin：傳輸已中止\nz.bin：傳輸已中止"_qs);

        FileBatch whole({file(u"x.bin"_qs, 1), file(u"y.bin"_qs, 2)});
        while (whole.next() >= 0)
            whole.finished(true);
        QCOMPARE(whole.summary(), u"2 個檔案傳輸完畢！"_qs);
    }

    void barShift_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("shift");
        QTest::newRow("small") << qint64(1000) << 0;
        QTest::newRow("int's largest") << qint64(2147483647) << 0;
        QTest::newRow("one more") << qint64(2147483648) << 1;
        QTest::newRow("a terabyte") << (qint64(1) << 40) << 10;
    }
    void barShift()
    {
        QFETCH(qint64, total);
        QFETCH(int, shift);
        QCOMPARE(FileBatch::barShift(total), shift);
        QVERIFY((total >> shift) <= std::numeric_limits<int>::max());
    }
};

QTEST_GUILESS_MAIN(TestFileBatch)
#include "test_filebatch.moc"
