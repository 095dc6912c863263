// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/systemerror.h"

#include <cerrno>

// Turns an errno value into a short Chinese reason for the user, which socketErrorText reuses
// behind a network prefix. Codes that call for the same words share a case, and an unlisted code
// is shown by its number, so the result is never empty.
QString systemReason(int error)
{
    switch (error) {
    case ENOSPC: return QStringLiteral("磁碟空間不足");
    case EDQUOT: return QStringLiteral("超過磁碟配額");
    case EFBIG: return QStringLiteral("檔案太大");
    case EIO: return QStringLiteral("磁碟讀寫錯誤");
    case EACCES:
    case EPERM: return QStringLiteral("沒有存取權限");
    case EROFS: return QStringLiteral("磁碟為唯讀");
    case ENAMETOOLONG: return QStringLiteral("檔名太長");
    case EINVAL:
    case EILSEQ: return QStringLiteral("檔名無效");
    case EISDIR: return QStringLiteral("已有同名的資料夾");
    case ENOENT:
    case ENOTDIR: return QStringLiteral("找不到資料夾或檔案");
    case EMFILE:
    case ENFILE: return QStringLiteral("開啟的檔案太多");
    case ENOLCK: return QStringLiteral("無法鎖定檔案");
    // On Linux this is the same value as EAGAIN, so a separate case for EAGAIN would not compile.
    case EWOULDBLOCK: return QStringLiteral("正被其他程式使用");
    case ENOMEM:
    case ENOBUFS: return QStringLiteral("記憶體不足");
    case ECONNREFUSED: return QStringLiteral("對方拒絕連線");
    case ECONNRESET:
    case EPIPE: return QStringLiteral("連線被對方中斷");
    case ECONNABORTED: return QStringLiteral("連線已中止");
    case ETIMEDOUT: return QStringLiteral("連線逾時");
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN: return QStringLiteral("無法連到對方");
    case EADDRINUSE: return QStringLiteral("通訊埠已被使用");
    case EADDRNOTAVAIL: return QStringLiteral("本機沒有這個位址");
    default: return QStringLiteral("系統錯誤 %1").arg(error);
    }
}

// Takes an errno value, not a QAbstractSocket::SocketError: ECONNREFUSED gives "網路錯誤：對方拒絕連線".
QString socketErrorText(int error)
{
    return QStringLiteral("網路錯誤：%1").arg(systemReason(error));
}
