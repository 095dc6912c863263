// SPDX-License-Identifier: GPL-3.0-or-later
#include "chat/messageform.h"

#include "link/link.h"
#include "link/linkmode.h"
#include "platform/errors.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TMessageForm *MessageForm = nullptr;

namespace {

// The conversation keeps its newest characters up to this many, so that a
// peer that never stops can't fill the memory.
constexpr int kKeptCharacters = 256 * 1024;
// More text than this within kShowEveryMs is shown once at the end of it.
constexpr int kBurstCharacters = 64 * 1024;
constexpr int kShowEveryMs = 250;
QString olderDropped() { return TMessageForm::tr("（較早的訊息已省略）"); }

QPlainTextEdit *memo(QWidget *parent)
{
    auto *m = new QPlainTextEdit(parent);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m->setTabChangesFocus(true);
    return m;
}

} // namespace

TMessageForm::TMessageForm()
    : TForm(tr("傳送訊息"), {337, 378}, QPoint(279, 120), Sizing::Minimum)
{
    const QFont ming = designFont(QStringLiteral("新細明體"), 16);
    Label1 = new QLabel(tr("接收"), this);
    Label1->setFont(ming);
    Memo1 = memo(this);
    Label2 = new QLabel(tr("傳送"), this);
    Label2->setFont(ming);
    Memo2 = memo(this);
    Button1 = new QPushButton(tr("送出"), this);
    Button1->setAutoDefault(false);

    place(Label1, {8, 8, 32, 16});
    place(Memo1, {8, 32, 313, 129}, akLeft | akTop | akRight | akBottom);
    place(Label2, {8, 168, 32, 16}, akLeft | akBottom);
    place(Memo2, {8, 192, 313, 121}, akLeft | akRight | akBottom);
    place(Button1, {280, 320, 41, 25}, akBottom);

    Label1->setBuddy(Memo1);
    Label2->setBuddy(Memo2);
    fitTexts();

    setTabOrder(Memo2, Button1);
    setTabOrder(Button1, Memo1);
    // The tab order is a ring; the window opens on its first stop, the input.
    Memo2->setFocus();

    bindClick(Button1, [this] { Button1Click(Button1); });
    m_showLater.setSingleShot(true);
    connect(&m_showLater, &QTimer::timeout, this, &TMessageForm::showPending);
    m_burst.start();
    FormCreate(this);
}

void TMessageForm::FormCreate(QObject *)
{
    Memo1->clear();
    Memo2->clear();
}

QString TMessageForm::memoText(const QPlainTextEdit *m)
{
    QString text = m->toPlainText();
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

void TMessageForm::Button1Click(QObject *)
{
    if (LinkMode == lmClient || LinkMode == lmServer) {
        const QString text = memoText(Memo2);
        SendToPeer(text);
        appendEntry(tr("<傳送>"), text);
    }
    Memo2->clear();
    Memo2->setFocus();
}

void TMessageForm::appendReceived(const QString &text)
{
    appendEntry(tr("<接收>"), text);
}

void TMessageForm::appendEntry(const QString &marker, const QString &text)
{
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (m_hasPending)
        m_pending += QLatin1Char('\n');
    m_hasPending = true;
    m_pending += marker + QLatin1Char('\n') + lines;
    if (m_pending.size() > 2 * kKeptCharacters)
        keepNewestPending(); // now and then, not at every piece
    // Shown at once, unless a peer sends faster than anyone reads: then
    // at most every kShowEveryMs, so that laying the text out can't hold up
    // the commands that come after it.
    if (m_burst.elapsed() >= kShowEveryMs) {
        m_burst.restart();
        m_burstCharacters = 0;
    }
    m_burstCharacters += lines.size();
    if (m_showLater.isActive())
        return;
    if (m_burstCharacters <= kBurstCharacters)
        showPending();
    else
        m_showLater.start(kShowEveryMs);
}

void TMessageForm::showPending()
{
    m_showLater.stop();
    if (!m_hasPending)
        return;
    if (m_pending.size() > kKeptCharacters)
        keepNewestPending();
    if (m_pendingFills) {
        Memo1->setPlainText(olderDropped() + QLatin1Char('\n') + m_pending);
        Memo1->moveCursor(QTextCursor::End);
    } else {
        Memo1->appendPlainText(m_pending);
        dropOldest();
    }
    m_pending = QString();
    m_hasPending = false;
    m_pendingFills = false;
}

// Newer text alone fills the window: whole lines of the newest.
void TMessageForm::keepNewestPending()
{
    const qsizetype cut = m_pending.indexOf(QLatin1Char('\n'), m_pending.size() - kKeptCharacters);
    m_pending = cut < 0 ? QString() : m_pending.sliced(cut + 1);
    m_pendingFills = true;
}

// Whole lines go from the top, and the first line says so. Positions are
// set, not walked to: a step costs as much as the line is long.
void TMessageForm::dropOldest()
{
    QTextDocument *document = Memo1->document();
    const int excess = document->characterCount() - kKeptCharacters;
    if (excess <= 0)
        return;
    const bool told = document->firstBlock().text() == olderDropped();
    const int start = told ? document->firstBlock().next().position() : 0;
    const QTextBlock last = document->findBlock(start + excess);
    const int end = last.isValid() ? std::min(last.position() + last.length(), document->characterCount() - 1)
                                   : document->characterCount() - 1;
    QTextCursor cursor(document);
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (!told) {
        cursor.setPosition(0);
        cursor.insertText(olderDropped() + QLatin1Char('\n'));
    }
}
