// SPDX-License-Identifier: GPL-3.0-or-later
// What the program takes from the desktop at start-up: its texts and Qt's
// own in the desktop's language, Chinese or English, never mixed (a box
// about a taken stream port, the file dialog's buttons), the window icon and
// the desktop entry's name. Run once in each language.

#include "apptestkit.h"
#include "testnet.h"
#include "app/desktopsetup.h"
#include "desktop/language.h"
#include "platform/opendialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QIcon>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <optional>

using namespace Qt::StringLiterals;

namespace {
// Whether `text` is written in Chinese: Han characters and no Latin letter
// (Qt's English texts have no Han character, so an untranslated one fails).
bool isChinese(const QString &text)
{
    bool han = false;
    for (const QChar c : text) {
        if (c.script() == QChar::Script_Latin)
            return false;
        han = han || c.script() == QChar::Script_Han;
    }
    return han;
}

// Whether `text` is written in English: Latin letters and no Han character.
bool isEnglish(const QString &text)
{
    bool latin = false;
    for (const QChar c : text) {
        if (c.script() == QChar::Script_Han)
            return false;
        latin = latin || c.script() == QChar::Script_Latin;
    }
    return latin;
}
} // namespace

class TestDesktop : public QObject {
    Q_OBJECT

    QTcpServer m_fileSquatter;
    QTcpServer m_pictureSquatter;
    QList<MessageBox::Record> m_startBoxes;
    bool m_chinese = true;

    bool inLanguage(const QString &text) const { return m_chinese ? isChinese(text) : isEnglish(text); }

private slots:
    // As the program starts, with both stream ports already taken by another
    // program at its address.
    void initTestCase()
    {
        m_chinese = Language::choose(Language::desktopLanguages()) == Language::Choice::Chinese;
        const QString path = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (m_chinese && !QFile::exists(path + u"/qtbase_zh_TW.qm"_s))
            QSKIP(qPrintable(u"%1/qtbase_zh_TW.qm missing (package qt6-translations-l10n, tools/install-deps.sh)"_s
                                 .arg(path)));
        QVERIFY(DesktopSetup::loadTranslations());
        const QHostAddress local = testnet::freeLoopback();
        testnet::useFreeStreamPorts({local});
        QVERIFY(m_fileSquatter.listen(local, NetConfig::fileStreamPort()));
        QVERIFY(m_pictureSquatter.listen(local, NetConfig::pictureStreamPort()));
        kit::createWindows(local);
        m_startBoxes = kit::waitForBoxes(2);
    }

    void cleanupTestCase()
    {
        DestroyForms();
    }

    // One box for each port, in the language of the rest of the program.
    void takenPortBoxes()
    {
        QCOMPARE(m_startBoxes.size(), 2);
        for (const MessageBox::Record &box : std::as_const(m_startBoxes)) {
            QCOMPARE(box.icon, MessageBox::Icon::Error);
            QVERIFY2(inLanguage(box.text), qPrintable(box.text));
            QVERIFY2(inLanguage(box.caption) || box.caption == u"Tamsi", qPrintable(box.caption));
        }
    }

    // The dialog the file-sending window opens: its accept and cancel
    // buttons and its labels.
    void fileDialog()
    {
        QString accept, cancel, labels;
        bool seen = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || seen)
                return;
            seen = true;
            auto *buttons = dialog->findChild<QDialogButtonBox *>();
            if (buttons) {
                if (QPushButton *open = buttons->button(QDialogButtonBox::Open))
                    accept = open->text();
                if (QPushButton *no = buttons->button(QDialogButtonBox::Cancel))
                    cancel = no->text();
            }
            labels = dialog->labelText(QFileDialog::LookIn) + dialog->labelText(QFileDialog::FileName);
            dialog->reject();
        });
        poll.start(20);
        TOpenDialog open;
        std::optional<bool> picked;
        open.Execute([&picked](bool chosen) { picked = chosen; });
        QTRY_VERIFY(picked.has_value());
        QVERIFY(!*picked);
        QVERIFY(seen);
        for (const QString &text : {accept, cancel, labels}) {
            QString bare = text; // "開啟(&O)": the shortcut key is a Latin letter by design
            bare.remove(QRegularExpression(u"\\(&\\w\\)|&"_s));
            QVERIFY2(inLanguage(bare), qPrintable(u"[%1]"_s.arg(text)));
        }
    }

    // The built-in icon where the desktop has none installed, in every size
    // drawn, and the name the taskbar matches with tamsi.desktop.
    void identity()
    {
        QTemporaryDir noThemes;
        QIcon::setThemeSearchPaths({noThemes.path()});
        DesktopSetup::setIdentity();
        const QIcon icon = MainForm->windowIcon();
        QVERIFY(!icon.isNull());
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
        QCOMPARE(QGuiApplication::desktopFileName(), u"tamsi"_s);
    }
};

QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
