#include "transfer/filesave.h"

#include "platform/cp950.h"

#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

constexpr qint64 kCopyChunk = 1 << 20;
constexpr int kNameAttempts = 100;

QString uniqueName(const QDir &dir)
{
    const quint64 r = QRandomGenerator::global()->generate64();
    return dir.filePath(QStringLiteral(".tamsi-%1.part").arg(r, 16, 16, QLatin1Char('0')));
}

FileSave::Result failed(const QString &reason)
{
    return {FileSave::Status::Failed, reason};
}

// Gives the spool file a second name and moves that over the target: no byte
// is copied. False (and the target untouched) when the file system can't link.
bool linkIntoPlace(const TempFile &spool, const QDir &dir, const QString &fileName, FileSave::Result *result)
{
    const QString target = dir.filePath(fileName);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString second = uniqueName(dir);
        if (::link(QFile::encodeName(spool.path()).constData(), QFile::encodeName(second).constData()) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (::rename(QFile::encodeName(second).constData(), QFile::encodeName(target).constData()) != 0) {
            ::unlink(QFile::encodeName(second).constData());
            *result = failed(QStringLiteral("無法取代檔案 %1").arg(fileName));
            return true;
        }
        *result = {FileSave::Status::Saved, {}};
        return true;
    }
    return false;
}

} // namespace

TempFile::TempFile(const QDir &dir, QObject *parent) : QFile(parent)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString candidate = uniqueName(dir);
        setFileName(candidate);
        // NewOnly: never an existing file or a link. Unbuffered: the data comes
        // and goes in large blocks.
        if (open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            m_path = candidate;
            return;
        }
        if (!QFileInfo::exists(candidate))
            return;
    }
}

TempFile::~TempFile()
{
    close();
    if (!m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
}

bool TempFile::moveTo(const QString &target)
{
    if (m_path.isEmpty()
        || ::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    m_path.clear();
    return true;
}

namespace FileSave {

Result save(QByteArrayView name, QIODevice *data)
{
    if (name.isEmpty())
        return {Status::NoName, {}};
    const QString fileName = cp950::toUnicode(name);
    if (name == "." || name == ".." || name.contains('/') || name.contains('\0'))
        return failed(QStringLiteral("無法建立檔案 %1").arg(fileName));

    const QDir dir = QDir::current();
    const QString target = dir.filePath(fileName);

    if (const auto *spool = qobject_cast<const TempFile *>(data); spool && !spool->path().isEmpty()) {
        Result result;
        if (linkIntoPlace(*spool, dir, fileName, &result))
            return result;
    }

    TempFile out(dir);
    if (!out.isOpen())
        return failed(QStringLiteral("無法建立檔案 %1").arg(fileName));
    if (!data->isSequential() && !data->seek(0))
        return failed(QStringLiteral("無法讀取接收的資料"));
    const std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    qint64 total = 0;
    for (;;) {
        const qint64 n = data->read(buffer.get(), kCopyChunk);
        if (n < 0)
            return failed(QStringLiteral("無法讀取接收的資料"));
        if (n == 0)
            break;
        if (out.write(buffer.get(), n) != n)
            return failed(QStringLiteral("無法寫入檔案 %1").arg(fileName));
        total += n;
    }
    if (!data->isSequential() && total != data->size())
        return failed(QStringLiteral("無法讀取接收的資料"));
    if (!out.flush())
        return failed(QStringLiteral("無法寫入檔案 %1").arg(fileName));
    if (!out.moveTo(target))
        return failed(QStringLiteral("無法取代檔案 %1").arg(fileName));
    return {Status::Saved, {}};
}

} // namespace FileSave
