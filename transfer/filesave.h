// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class QIODevice;
class QThread;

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
    int error() const { return m_error; }   // errno of a failed creation
    // Renames the file over `target` (a link there is replaced, not followed).
    // On failure errno tells why.
    bool moveTo(const QString &target);
    // A new owner of the file, with a descriptor of its own; this object then
    // neither holds nor removes it. Null when the file can't be opened again.
    std::unique_ptr<TempFile> handOver();
    // Closes the file and removes it off the calling thread: taking back
    // the blocks of a large file can take a while.
    void removeInBackground();

private:
    TempFile() = default;

    QString m_path;
    int m_error = 0;
};

namespace FileSave {

enum class Status { Saved, NoName, Failed };

struct Result {
    Status status = Status::Failed;
    QString reason; // short text for the user, when Failed
    int error = 0;  // the errno value behind it, when Failed
};

// Why a file of the bare name `name` could not be kept, for the user:
// "檔案 big.bin 無法儲存：磁碟空間不足".
QString failureText(QByteArrayView name, int error);
// Whether data can be saved in `dir` under `name` at all: 0, or the errno
// value of the refusal (EINVAL for a name refused below, EISDIR for a folder
// of that name). An empty name passes: it is not saved, and not an error.
int checkName(const QDir &dir, QByteArrayView name);

// Saves `data`, from position 0, in `dir` under the bare name `name` (code
// page 950 bytes); names that begin with "." are refused with the others
// that can't be saved. The old file is replaced only once all of the data is
// written; a symbolic link at the target is replaced, not followed. A
// TempFile on the same file system is not copied but renamed into place, so
// it is gone from its own name afterwards. A copy stops early, and fails,
// when `cancelled` becomes true.
Result save(const QDir &dir, QByteArrayView name, QIODevice *data, const std::atomic_bool *cancelled = nullptr);
// The same in the current working directory.
Result save(QByteArrayView name, QIODevice *data);

// For tests: copy a TempFile as if it lived on another file system.
void setCopyAlways(bool always);

} // namespace FileSave

// Saves received messages one after another, each on a thread of its own,
// so that a copy of any size never holds up the interface.
class FileSaver : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(const FileSave::Result &)>;

    explicit FileSaver(QObject *parent = nullptr);
    // A save not finished yet is given up: its old file stays as it was.
    ~FileSaver() override;

    // Saves `data` in the current working directory under `name`, after the
    // saves asked for before. It takes over what it needs (a TempFile, or the
    // bytes of anything else) and returns at once; `done` runs later on this
    // object's thread.
    void save(QByteArrayView name, QIODevice *data, Done done);
    bool busy() const { return !m_jobs.empty(); }

private:
    struct Job;

    void startNext();
    void finished();

    std::deque<std::unique_ptr<Job>> m_jobs; // the first one runs
    QThread *m_thread = nullptr;
    std::atomic_bool m_cancelled{false};
};
