#pragma once

// Safe file-system helpers: atomic writes, no-replace renames, bounded reads
// that refuse links and special files, deletion that never follows symbolic
// links, and a check for names that come from outside.
//
// Every helper asks the installed FileSystemFaults (if any) before touching the
// disk, so tests can make a write, rename or removal fail on purpose; tests run
// as root, where permissions cannot produce those failures.
//
// Paths are absolute QStrings; they are converted with QFile::encodeName.

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QStringList>
#include <QtCore/QString>

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>

namespace kavro {

// The kinds of disk access a test can make fail.
enum class FileOperation {
    createFolder,
    write,
    rename,
    remove,
    read,
    sync,          // flushing what was written to the disk (the live movie writer)
    open,          // opening an existing file by its path (a share that locks
                   // mandatorily refuses it while another descriptor holds a lock)
    inspect,       // looking at an item by its path without opening it (stat,
                   // access): where a share that stopped answering blocks
    lock,          // taking a lock on an open file (flock); a file system
                   // without locks refuses it
};

class FileError : public Error {
public:
    enum class Kind {
        failed,         // the system refused; errorNumber() holds the reason
        notFound,       // nothing exists at the path
        alreadyExists,  // a rename that must not replace found its target taken
        notRegularFile, // a folder, FIFO, socket or device where a file was required
        symbolicLink,   // a symbolic link where the item itself was required
        tooLarge,       // larger than the caller's limit
        unsafeName,     // a name from outside that is not one safe path component
    };

    FileError(Kind kind, FileOperation operation, QString path, int errorNumber = 0, qint64 limit = 0);

    Kind kind() const noexcept { return m_kind; }
    FileOperation operation() const noexcept { return m_operation; }
    // The path the operation was about (the target, for a rename).
    const QString& path() const noexcept { return m_path; }
    // The errno value behind the failure, 0 when the helper decided itself.
    int errorNumber() const noexcept { return m_errorNumber; }

private:
    Kind m_kind;
    FileOperation m_operation;
    QString m_path;
    int m_errorNumber;
};

// True when `name` can be used as exactly one entry of a folder: not empty,
// not "." or "..", no "/" and no NUL, at most 255 bytes in UTF-8, and valid
// Unicode (so that the name on disk is the name that was checked).
bool isSafePathComponent(const QString& name);

// Throws FileError (unsafeName) unless isSafePathComponent(name).
void requireSafePathComponent(const QString& name);

// Creates the folder and any missing parents. An existing folder is fine; an
// existing item of another kind fails.
void createFolder(const QString& path);

// Replaces the file at `path` with `data` in one step: the data goes to a new
// temporary file in the same folder, is flushed to disk, and is renamed over
// the target, so a reader sees the old content or the new, never a mixture.
// The temporary's name ".kavro-save-…" names this computer, boot and process
// (removeStaleSaveTemporaries). Missing parent folders are created first. On
// failure the previous file is untouched and the temporary is gone. A symbolic
// link at `path` is replaced by the file; its target is not written through.
void writeFileAtomically(const QString& path, const QByteArray& data);

// Renames `from` to `to` only if nothing exists at `to`; throws FileError
// (alreadyExists) otherwise, leaving both untouched. Both must be on the same
// file system. `renamed`, when given, is called once the item has its new
// name and before the folder is flushed: a flush into a share that stops
// answering may never return, and the caller still learns that the item was
// moved.
void renameNoReplace(const QString& from, const QString& to, const std::function<void()>& renamed = {});

// Reads a whole regular file of at most `maxBytes` bytes. A symbolic link at
// `path` is refused (symbolicLink), as is anything but a regular file
// (notRegularFile); a larger file is refused before it is read (tooLarge).
// A FIFO does not block the call.
QByteArray readSmallFile(const QString& path, qint64 maxBytes);

// Removes one item that is not a folder; a symbolic link is removed itself,
// never its target. Throws notFound when nothing exists at `path`.
void removeFile(const QString& path);

// Removes `path` and, for a folder, everything in it. Symbolic links found
// anywhere (also at `path` itself) are removed as links; what they point to is
// never entered or touched. Nothing at `path` is not an error. The first
// failure is thrown; what was removed before it stays removed.
void removeTree(const QString& path);

// Removes what writeFileAtomically leaves behind when the process writing was
// killed: regular files named ".kavro-save-…" directly inside `folder` whose
// writer is gone. The temporary's name tells its computer, boot and process
// (see ProcessIdentity.h): one of another computer stays (nothing here can
// tell whether it still writes), one of an earlier boot of this computer goes,
// one of a process still running here stays, and one of this process goes
// unless a write is using it. A name without a writer (written by builds that
// named none) goes unless a write of this process uses it. Symbolic links and
// anything else are left alone, and failures are ignored (a leftover only
// wastes space). Returns the paths removed.
QStringList removeStaleSaveTemporaries(const QString& folder);

// One item found by listTree.
struct TreeItem {
    enum class Type { file, folder, symbolicLink, other };

    QString path;
    Type type;
};

// Every item below `folder` (not the folder itself), hidden ones included, in
// walk order: a folder is listed before its contents, names within a folder in
// byte order. Symbolic links are listed as links and not followed. The first
// failure (a folder that cannot be opened or an item whose kind cannot be
// read) is thrown.
QList<TreeItem> listTree(const QString& folder);

// Makes chosen file operations fail, for tests. While an instance exists every
// helper above first asks it; a non-zero answer is the errno the operation
// fails with, before anything on disk changes. Instances nest: the newest one
// decides, and destroying it restores the one before. Install and destroy on
// one thread while no helper runs on another.
class FileSystemFaults {
public:
    // Answers with an errno value to fail the operation on `path`, or 0.
    using Decider = std::function<int(FileOperation operation, const QString& path)>;

    explicit FileSystemFaults(Decider decider);
    // Fails every `operation` whose path ends with `pathSuffix` (every path
    // when it is empty) with `errorNumber`.
    explicit FileSystemFaults(FileOperation operation, const QString& pathSuffix = {}, int errorNumber = EIO);
    ~FileSystemFaults();

    FileSystemFaults(const FileSystemFaults&) = delete;
    FileSystemFaults& operator=(const FileSystemFaults&) = delete;

    // How many operations this instance made fail.
    int failures() const;

    // Used by the helpers: the errno to fail with, or 0.
    static int check(FileOperation operation, const QString& path);

private:
    struct State;
    static std::shared_ptr<State>& installed();
    std::shared_ptr<State> m_state;
    std::shared_ptr<State> m_previous;
};

// Comparing two statuses of a file, to tell whether anyone else wrote to it
// in between: times to the nanosecond, the file by device and inode, and
// what another writer would change (size and both times).
bool sameTime(const struct timespec& a, const struct timespec& b);
bool sameFile(const struct stat& a, const struct stat& b);
bool sameContentStamp(const struct stat& a, const struct stat& b);

} // namespace kavro
