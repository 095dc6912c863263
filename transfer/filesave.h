// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/descriptor.h"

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

// A new file without a name in a folder, open for reading and writing, that
// is gone when the object goes (or the program dies) unless it was put in
// place under a name. Where the file system can't hold a file without a name,
// it is a hidden ".tamsi-….part" file, locked while it is in use, so that a
// copy starting later can tell it from a live one (sweep). Made with the
// usual permissions (0666 less the umask) so that it can become a received
// file as it is.
class TempFile : public QFile {
    Q_OBJECT

public:
    // Check isOpen(); error() tells why not.
    explicit TempFile(const QDir &dir, QObject *parent = nullptr);
    // In the folder open as `folder` (a descriptor, not taken over).
    explicit TempFile(int folder, QObject *parent = nullptr);
    ~TempFile() override;

    int error() const { return m_error; } // errno of a failed creation
    // The folder the file lives in.
    int folder() const { return m_folder.get(); }
    // This object still owns a file that has not been put in place.
    bool holdsFile() const { return m_file.valid() && !m_placed; }
    // The part file's path; empty when the file has no name.
    QString path() const;

    // Gives the file the name `name` (UTF-8, a bare name) in `folder`, or,
    // when that is taken, the first free of "name (2).ext", "name (3).ext", …;
    // nothing there is ever replaced. The name given, or empty with errno set.
    QString placeAs(int folder, const QString &name);
    // A new owner of the file, with descriptors of its own; this object then
    // neither holds nor removes it. Null when the system gives no descriptor.
    std::unique_ptr<TempFile> handOver();
    // Closes the file and lets it go off the calling thread: taking back the
    // blocks of a large file can take a while.
    void removeInBackground();

    // Removes the part files in `dir` that no running copy holds; how many.
    static int sweep(const QDir &dir);
    // For tests: make part files even where the file system could do without.
    static void setNamelessAllowed(bool allowed);
    // For tests: runs between a part file's creation and its lock, with the
    // folder and the part's name. Set it while no file is being made.
    using BeforeLock = std::function<void(int folder, const QByteArray &name)>;
    static void setBeforeLock(BeforeLock beforeLock);

private:
    TempFile() = default;
    void create();
    bool tryPlace(int folder, const QByteArray &name);

    Descriptor m_folder;
    Descriptor m_file;
    QByteArray m_partName; // only for a part file not yet placed
    int m_error = 0;
    bool m_placed = false;
};

namespace FileSave {

enum class Status { Saved, NoName, Failed };

struct Result {
    Status status = Status::Failed;
    QString reason; // short text for the user, when Failed
    int error = 0;  // the errno value behind it, when Failed
    QString savedAs; // the name it was saved under, when Saved
};

// Why a file of the bare name `name` could not be kept, for the user:
// "檔案 big.bin 無法儲存：磁碟空間不足".
QString failureText(QByteArrayView name, int error);

// "notes.txt" numbered: "notes (2).txt"; "notes" → "notes (2)". The stem is
// cut, by whole characters, so that the UTF-8 of the result takes at most
// `nameMax` bytes.
QString numberedName(const QString &name, int number, qsizetype nameMax = 255);

// Whether a file named `name` (code page 950) can be made in a folder whose
// names take at most `nameMax` bytes on a file system of type `fsType`
// (statfs f_type): 0, or the errno value of the refusal. Names that begin
// with "." are refused, and so are those the file system refuses (FAT and
// exFAT: control characters and *?:<>|"\). An empty name passes: it is not
// saved, and not an error.
int checkName(QByteArrayView name, qint64 nameMax, long fsType);
// The same for the folder open as `folder`.
int checkName(int folder, QByteArrayView name);

// Saves `data`, from position 0, in the folder open as `folder` under the bare
// name `name` (code page 950 bytes), or the next free numbered name when that
// is taken: nothing there is replaced. A TempFile on the same file system is
// not copied but linked into place. A copy stops early, and fails, when
// `cancelled` becomes true.
Result save(int folder, QByteArrayView name, QIODevice *data, const std::atomic_bool *cancelled = nullptr);
Result save(const QDir &dir, QByteArrayView name, QIODevice *data);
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
    // A save not finished yet is given up: nothing is put in place.
    ~FileSaver() override;

    // Saves `data` under `name` after the saves asked for before: a TempFile
    // in its own folder, anything else in the current working directory. It
    // takes over what it needs (the TempFile, or the bytes of anything else)
    // and returns at once; `done` runs later on this object's thread.
    void save(QByteArrayView name, QIODevice *data, Done done);
    bool busy() const { return !m_jobs.empty(); }

    // For tests: threads fail to start.
    static void setThreadsFail(bool fail);

private:
    struct Job;

    void startNext();
    void finished();

    std::deque<std::unique_ptr<Job>> m_jobs; // the first one runs
    QThread *m_thread = nullptr;
    std::atomic_bool m_cancelled{false};
};
