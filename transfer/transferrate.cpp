// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/transferrate.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

// Beyond this the figure says nothing a person could use.
constexpr qint64 kMaxSecondsLeft = 1000 * 3600 - 1;

} // namespace

void TransferRate::start(qint64 nowMs, qint64 done)
{
    done = std::max<qint64>(done, 0);
    m_startMs = nowMs;
    m_startBytes = done;
    m_last = {nowMs, done};
    m_points = {m_last};
    m_total = done;
    m_nowMs = nowMs;
}

void TransferRate::sample(qint64 nowMs, qint64 done, qint64 total)
{
    nowMs = std::max(nowMs, m_nowMs);
    m_nowMs = nowMs;
    m_total = std::max(total, m_last.bytes);
    done = std::min(done, m_total);
    if (done > m_last.bytes)
        m_last = {nowMs, done};
    else if (nowMs - m_last.ms <= kGraceMs)
        return; // a burst may still come
    // Past the grace, a moment without bytes is kept too: the window then
    // counts the pause, and a flow that resumes is measured from within it.
    if (nowMs - m_points.back().ms >= kSpacingMs)
        m_points.push_back({nowMs, m_last.bytes});
    // Only the newest moment a whole window before the end is still needed.
    const qint64 end = this->end(nowMs);
    while (m_points.size() >= 2 && m_points[1].ms <= end - kWindowMs)
        m_points.pop_front();
}

qint64 TransferRate::end(qint64 nowMs) const
{
    return std::max(m_last.ms, std::max(nowMs, m_nowMs) - kGraceMs);
}

double TransferRate::bytesPerSecond(qint64 nowMs) const
{
    // A pause past the grace counts as time the bytes took.
    const qint64 end = this->end(nowMs);
    Point from = m_points.front();
    for (const Point &point : m_points) {
        if (point.ms > end - kWindowMs)
            break;
        from = point;
    }
    if (end <= from.ms || m_last.bytes <= from.bytes)
        return 0;
    return double(m_last.bytes - from.bytes) * 1000.0 / double(end - from.ms);
}

qint64 TransferRate::secondsLeft(qint64 nowMs) const
{
    if (std::max(nowMs, m_nowMs) - m_last.ms >= kStallMs)
        return -1;
    const double rate = bytesPerSecond(nowMs);
    if (rate < 1)
        return -1;
    const double seconds = std::ceil(double(m_total - m_last.bytes) / rate);
    return seconds > double(kMaxSecondsLeft) ? -1 : qint64(seconds);
}

QString TransferRate::text(qint64 nowMs) const
{
    if (nowMs - m_startMs < kWarmUpMs)
        return {};
    const QString rate = rateText(bytesPerSecond(nowMs));
    const qint64 left = secondsLeft(nowMs);
    if (left < 0)
        return tr("%1，剩餘時間不明").arg(rate);
    return tr("%1，剩餘 %2").arg(rate, clockText(left));
}

QString TransferRate::completion(qint64 nowMs) const
{
    return completionText(done(), std::max(nowMs, m_nowMs) - m_startMs);
}

QString TransferRate::sizeText(double bytes)
{
    static const char *const units[] = {"KB", "MB", "GB"};
    if (!(bytes >= 0))
        bytes = 0;
    if (std::round(bytes) < 1024)
        return QStringLiteral("%1 B").arg(qint64(std::round(bytes)));
    double value = bytes / 1024;
    int unit = 0;
    // Rounded first, so that 1023.97 KB reads 1.0 MB, not 1024.0 KB.
    while (unit < 2 && std::round(value * 10) >= 10240) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 1) + u' ' + QLatin1String(units[unit]);
}

QString TransferRate::rateText(double bytesPerSecond)
{
    return sizeText(bytesPerSecond) + QStringLiteral("/s");
}

QString TransferRate::durationText(qint64 ms)
{
    if (ms < 1000)
        return tr("不到 1 秒");
    const qint64 seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
    if (seconds < 60)
        return tr("%1 秒").arg(seconds);
    if (seconds < 3600) {
        if (seconds % 60 == 0)
            return tr("%1 分").arg(seconds / 60);
        return tr("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
    }
    const qint64 minutes = seconds / 60 + (seconds % 60 >= 30 ? 1 : 0);
    if (minutes % 60 == 0)
        return tr("%1 小時").arg(minutes / 60);
    return tr("%1 小時 %2 分").arg(minutes / 60).arg(minutes % 60);
}

QString TransferRate::clockText(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    const QChar zero = u'0';
    if (seconds < 3600)
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, zero);
    return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, zero).arg(seconds % 60, 2, 10, zero);
}

QString TransferRate::completionText(qint64 bytes, qint64 elapsedMs)
{
    bytes = std::max<qint64>(bytes, 0);
    elapsedMs = std::max<qint64>(elapsedMs, 0);
    // A transfer within the clock's tick took at most that tick.
    const double mean = double(bytes) * 1000.0 / double(std::max<qint64>(elapsedMs, 1));
    return tr("%1，%2，平均 %3").arg(sizeText(double(bytes)), durationText(elapsedMs), rateText(mean));
}

QStringList TransferRate::widestTexts()
{
    // Four digits in each figure, with each unit and duration form, and the
    // longest time left that is told.
    QStringList texts;
    for (const double unit : {1024.0, 1024.0 * 1024, 1024.0 * 1024 * 1024}) {
        const double figure = 1023.9 * unit;
        texts << tr("%1，剩餘時間不明").arg(rateText(figure)) << tr("%1，剩餘 %2").arg(rateText(figure), clockText(kMaxSecondsLeft));
        for (const qint64 ms : {0LL, (59 * 60 + 59) * 1000LL, (99 * 60 + 59) * 60000LL})
            for (const double rate : {1023.9 * 1024, 1023.9 * 1024 * 1024})
                texts << tr("%1，%2，平均 %3").arg(sizeText(figure), durationText(ms), rateText(rate));
    }
    return texts;
}
