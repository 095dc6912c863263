// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/systemerror.h"

#include <QCoreApplication>

#include <cerrno>

// Translates errno values into short reasons for the user, by way of one switch. socketErrorText()
// passes its error through the same switch and puts a network prefix in front, so a reason worded
// here changes in both. Related values share a text by falling through to one return; a value
// without a case, 0 included, still gives a text, with its number.
QString systemReason(int error)
{
    switch (error) {
    case ENOSPC: return QCoreApplication::translate("SystemError", "磁碟空間不足");
    case EDQUOT: return QCoreApplication::translate("SystemError", "超過磁碟配額");
    case EFBIG: return QCoreApplication::translate("SystemError", "檔案太大");
    case EIO: return QCoreApplication::translate("SystemError", "磁碟讀寫錯誤");
    case EACCES:
    case EPERM: return QCoreApplication::translate("SystemError", "沒有存取權限");
    case EROFS: return QCoreApplication::translate("SystemError", "磁碟為唯讀");
    case ENAMETOOLONG: return QCoreApplication::translate("SystemError", "檔名太長");
    case EINVAL:
    case EILSEQ: return QCoreApplication::translate("SystemError", "檔名無效");
    case EISDIR: return QCoreApplication::translate("SystemError", "已有同名的資料夾");
    case ENOENT:
    case ENOTDIR: return QCoreApplication::translate("SystemError", "找不到資料夾或檔案");
    case EMFILE:
    case ENFILE: return QCoreApplication::translate("SystemError", "開啟的檔案太多");
    case ENOLCK: return QCoreApplication::translate("SystemError", "無法鎖定檔案");
    // On Linux EAGAIN has this same value, so it gets this text too; a case of its own beside this
    // one would not compile.
    case EWOULDBLOCK: return QCoreApplication::translate("SystemError", "正被其他程式使用");
    case ENOMEM:
    case ENOBUFS: return QCoreApplication::translate("SystemError", "記憶體不足");
    case ECONNREFUSED: return QCoreApplication::translate("SystemError", "對方拒絕連線");
    case ECONNRESET:
    case EPIPE: return QCoreApplication::translate("SystemError", "連線被對方中斷");
    case ECONNABORTED: return QCoreApplication::translate("SystemError", "連線已中止");
    case ETIMEDOUT: return QCoreApplication::translate("SystemError", "連線逾時");
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN: return QCoreApplication::translate("SystemError", "無法連到對方");
    case EADDRINUSE: return QCoreApplication::translate("SystemError", "通訊埠已被使用");
    case EADDRNOTAVAIL: return QCoreApplication::translate("SystemError", "本機沒有這個位址");
    // The number goes in after the lookup, so the catalogue needs just one entry with its %1.
    default: return QCoreApplication::translate("SystemError", "系統錯誤 %1").arg(error);
    }
}

QString socketErrorText(int error)
{
    // ECONNREFUSED, for example, reads "網路錯誤：對方拒絕連線".
    return QCoreApplication::translate("SystemError", "網路錯誤：%1").arg(systemReason(error));
}
