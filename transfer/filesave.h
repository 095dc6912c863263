#pragma once

#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QString>

class QIODevice;

// A new, uniquely named hidden file, open for reading and writing, that is
// removed again when the object goes unless it was given a final name. Made
// with the usual permissions (0666 less the umask) so that it can become a
// received file as it is.
class TempFile : public QFile {
    Q_OBJECT

public:
    // Check isOpen(); errorString() tells why not.
    explicit TempFile(const QDir &dir, QObject *parent = nullptr);
    ~TempFile() override;

    QString path() const { return m_path; } // empty once moved or when not open
    // Renames the file over `target` (a link there is replaced, not followed).
    bool moveTo(const QString &target);

private:
    QString m_path;
};

namespace FileSave {

enum class Status { Saved, NoName, Failed };

struct Result {
    Status status = Status::Failed;
    QString reason; // short text for the user, when Failed
};

// Saves `data`, from position 0, in the current working directory under the
// bare name `name` (code page 950 bytes). The old file is replaced only once
// all of the data is written; a symbolic link at the target is replaced, not
// followed. A TempFile is not copied: it is hard-linked into place when it
// lives on the same file system, so its owner must not write to it afterwards.
Result save(QByteArrayView name, QIODevice *data);

} // namespace FileSave
