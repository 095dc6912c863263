// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer/streamoutcome.h"

#include "desktop/systemerror.h"

#include <QCoreApplication>

#include <cerrno>

// Words the end of an exchange for the user: kinds that match a system error take the system's
// text, the others a translated phrase.
QString StreamOutcome::reason() const
{
    switch (kind) {
    case Kind::Done: return QCoreApplication::translate("StreamOutcome", "傳輸完畢");
    case Kind::Cancelled: return QCoreApplication::translate("StreamOutcome", "傳輸已中止");
    case Kind::HostNotFound: return QCoreApplication::translate("StreamOutcome", "找不到對方的位址");
    case Kind::Refused: return systemReason(ECONNREFUSED);
    // The code is fixed because `error` may be 0 here, as when the sender simply closes early.
    case Kind::Reset: return systemReason(ECONNRESET);
    case Kind::Stalled: return QCoreApplication::translate("StreamOutcome", "對方沒有回應");
    case Kind::SizeRefused: return QCoreApplication::translate("StreamOutcome", "檔案太大");
    case Kind::BadHeader: return QCoreApplication::translate("StreamOutcome", "收到的資料格式不對");
    case Kind::SourceChanged: return QCoreApplication::translate("StreamOutcome", "檔案在傳送中被更改");
    case Kind::ReadError: return error ? systemReason(error) : QCoreApplication::translate("StreamOutcome", "無法讀取檔案");
    case Kind::WriteError: return error ? systemReason(error) : QCoreApplication::translate("StreamOutcome", "無法寫入檔案");
    // EINVAL stands in when no errno was given, so the box still names a reason.
    case Kind::NotAdmitted: return systemReason(error ? error : EINVAL);
    case Kind::NetworkError: return systemReason(error);
    }
    // Reached only by a value outside the enum; without a default label, compilers can warn of an
    // unhandled Kind.
    return {};
}
