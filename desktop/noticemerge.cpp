// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/noticemerge.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <climits>

namespace {

// Line breaks as one "\n"; other control characters (a NUL can't even
// travel on the bus) are dropped. Only enough for a notice is looked at.
QString plain(const QString &text)
{
    const qsizetype enough = NoticeMerge::kTextMax + 1;
    QString out;
    out.reserve(std::min(text.size(), enough));
    for (qsizetype i = 0; i < text.size() && out.size() < enough; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            out += u'\n';
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
        } else if (c == u'\n' || c == u'\t' || c.category() != QChar::Other_Control) {
            out += c;
        }
    }
    return out;
}

} // namespace

QString NoticeMerge::cut(const QString &text, qsizetype max)
{
    if (text.size() <= max)
        return text;
    if (max <= 0)
        return {};
    // Room for the ellipsis; never inside a character made of several code units.
    // Only what is kept is looked at: a line may be very long.
    const QString kept = text.left(max);
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, kept);
    boundaries.setPosition(max - 1);
    if (!boundaries.isAtBoundary() && boundaries.toPreviousBoundary() < 0)
        return QStringLiteral("…");
    return kept.left(boundaries.position()) + QStringLiteral("…");
}

void NoticeMerge::addChat(const QString &text)
{
    ++m_count;
    const int count = int(std::min(m_count, qint64(INT_MAX)));
    m_next.summary = count == 1 ? QCoreApplication::translate("DesktopNotice", "收到訊息")
                                : QCoreApplication::translate("DesktopNotice", "收到 %n 則訊息", nullptr, count);
    m_next.body = cut(plain(text));
    m_next.folder.clear();
    m_held = true;
}

void NoticeMerge::addFile(const QString &name, const QString &folder)
{
    ++m_count;
    const int count = int(std::min(m_count, qint64(INT_MAX)));
    const QString where = QCoreApplication::translate("DesktopNotice", "存放於 %1").arg(QDir::toNativeSeparators(folder));
    if (count == 1) {
        m_next.summary = cut(QCoreApplication::translate("DesktopNotice", "收到檔案 %1").arg(plain(name)));
        m_next.body = cut(where);
    } else {
        m_next.summary = QCoreApplication::translate("DesktopNotice", "收到 %n 個檔案", nullptr, count);
        m_next.body = cut(QCoreApplication::translate("DesktopNotice", "最後一個：%1\n%2").arg(plain(name), where));
    }
    m_next.folder = folder;
    m_held = true;
}

std::optional<NoticeMerge::Notice> NoticeMerge::take(qint64 now)
{
    const qint64 due = dueAt();
    if (due < 0 || now < due)
        return std::nullopt;
    m_held = false;
    m_awaiting = true;
    m_lastSent = now;
    m_sentFolder = m_next.folder;
    Notice notice = m_next;
    notice.replaces = m_liveId;
    return notice;
}

qint64 NoticeMerge::dueAt() const
{
    if (!m_held || m_awaiting)
        return -1;
    return m_lastSent ? *m_lastSent + kInterval : 0;
}

void NoticeMerge::answered(uint id)
{
    if (!m_awaiting)
        return;
    m_awaiting = false;
    if (id == 0)
        return; // the notice shown, if any, stays the live one
    m_liveId = id;
    m_liveFolder = m_sentFolder;
}

void NoticeMerge::closed(uint id)
{
    if (id == 0)
        return;
    if (id == m_liveId) {
        m_liveId = 0;
        m_liveFolder.clear();
        m_count = 0;
    }
}
