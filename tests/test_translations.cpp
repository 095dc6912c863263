// SPDX-License-Identifier: GPL-3.0-or-later
// The translations are whole: every text of the program has its English,
// none is left unfinished or stands for a text that is gone, and each keeps
// the places its text fills in.

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace {

// One entry as the .ts file holds it. The type is copied from the translation element's attribute
// and stays empty when there is none, which the tests take to mean finished.
struct Message {
    QString context, source, type;
    QStringList translations; // one, or the plural forms
};

// Streams through the file once: a message's start tag resets the current entry, its child
// elements fill it, and its end tag appends it. A file that won't open gives an empty list. Broken
// XML gives the entries read before the break, so callers must look at the error as well as the
// list; it is left untouched on success.
QList<Message> readTs(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return {};
    }
    QList<Message> messages;
    QString context;
    QXmlStreamReader xml(&file);
    Message current;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            if (xml.isEndElement() && xml.name() == u"message")
                messages << current;
            continue;
        }
        if (xml.name() == u"name") {
            // The context's name stands ahead of its messages, so it is kept and copied into each
            // one that follows.
            context = xml.readElementText();
        } else if (xml.name() == u"message") {
            current = Message{context, {}, {}, {}};
        } else if (xml.name() == u"source") {
            current.source = xml.readElementText();
        } else if (xml.name() == u"translation") {
            current.type = xml.attributes().value(QLatin1String("type")).toString();
            // A plain translation has its text right here. With plural forms only the white space
            // before the first form is found; that is passed over, and the loop picks up the forms
            // as elements of their own. An empty element adds nothing, leaving the list empty.
            if (xml.readNext() == QXmlStreamReader::Characters && !xml.isWhitespace())
                current.translations << xml.text().toString();
        } else if (xml.name() == u"numerusform") {
            current.translations << xml.readElementText();
        }
    }
    if (xml.hasError())
        *error = xml.errorString();
    return messages;
}

// Being a set, it ignores order and repetition: "%1 of %2" and "%2, %1, %1" give the same result.
// All digits after the sign belong to one marker, so %12 is not %1.
QSet<QString> placeholders(const QString &text)
{
    QSet<QString> found;
    static const QRegularExpression marker(u"%(\\d+|n)"_s);
    for (auto it = marker.globalMatch(text); it.hasNext();)
        found << it.next().captured();
    return found;
}

QString where(const Message &m)
{
    return m.context + u": "_s + m.source;
}

} // namespace

class TestTranslations : public QObject {
    Q_OBJECT

    const QString m_ts = QStringLiteral(TAMSI_SOURCE_DIR "/translations/tamsi_en.ts");

private slots:
    // Every entry finished, with a text, and the same places to fill.
    void englishIsComplete()
    {
        QString error;
        const QList<Message> messages = readTs(m_ts, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Without a lower bound, a file that parses but yields hardly any entries would pass the
        // loop below with nothing checked.
        QVERIFY(messages.size() > 50);
        QStringList faults;
        for (const Message &m : messages) {
            if (!m.type.isEmpty())
                faults << where(m) + u" is "_s + m.type;
            // An empty plural form is in the list as an empty string, which equals QString(), so a
            // single blank form is enough to fail.
            if (m.translations.isEmpty() || m.translations.contains(QString()))
                faults << where(m) + u" has no English"_s;
            // Each plural form is compared by itself, so a singular that leaves out %n is reported
            // too.
            for (const QString &english : m.translations)
                if (placeholders(english) != placeholders(m.source))
                    faults << where(m) + u" fills in other places: "_s + english;
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }

    // The texts in the program now are those translated: lupdate, run over
    // the sources into a copy, finds none new and none gone.
    void matchesTheSources()
    {
        // lupdate rewrites the file named after -ts, so it gets a copy and the source tree stays
        // as it was.
        QTemporaryDir dir;
        const QString copy = dir.filePath(u"tamsi_en.ts"_s);
        QVERIFY(QFile::copy(m_ts, copy));
        QProcess lupdate;
        QStringList arguments{u"-locations"_s, u"none"_s, u"-source-language"_s, u"zh_TW"_s};
        for (const char *folder : {"platform", "desktop", "link", "chat", "transfer", "picture", "app"})
            arguments << QStringLiteral(TAMSI_SOURCE_DIR "/") + QString::fromLatin1(folder);
        lupdate.start(QStringLiteral(TAMSI_LUPDATE), arguments << u"-ts"_s << copy);
        // False also when the program could not be started, not only after the 60 seconds.
        QVERIFY(lupdate.waitForFinished(60000));
        QVERIFY2(lupdate.exitCode() == 0, lupdate.readAllStandardError().constData());
        QString error;
        QStringList faults;
        for (const Message &m : readTs(copy, &error)) {
            // lupdate adds a new text as unfinished and marks one it no longer finds with another
            // type, so the type alone tells the two faults apart.
            if (m.type == u"unfinished")
                faults << where(m) + u" is not translated"_s;
            else if (!m.type.isEmpty())
                faults << where(m) + u" is no longer in the program ("_s + m.type + u')';
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestTranslations)
#include "test_translations.moc"
