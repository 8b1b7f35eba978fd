#pragma once

#include <QtCore/QString>

#include "base/Async.h"
#include "base/CancellationToken.h"

#include <qcoro/qcorotask.h>

namespace kavro {

// The largest piece read from a file at once while hashing it, so memory use
// does not grow with the size of the file.
inline constexpr qint64 kFileDigestPieceSize = 1'048'576;

// SHA-256 of the file at `path` as 64 lowercase hexadecimal characters. The
// file is read in pieces of at most kFileDigestPieceSize bytes. Throws
// FileError (read, naming the file) when the file cannot be opened or a read
// fails. Blocking: call it off the main thread (or through
// fileSHA256HexOffMain).
QString fileSHA256Hex(const QString& path);

// The same digest of the whole file open at `descriptor`, read with pread
// from its start: the descriptor's position does not matter and the file is
// not opened again. A file locked on a share that locks mandatorily (the
// kernel's SMB client) can be read only through the descriptor holding the
// lock. `path` names the file in errors (FileError, read) and for
// FileSystemFaults. The descriptor must be open for reading.
QString descriptorSHA256Hex(int descriptor, const QString& path);

// A file's digest together with the number of bytes that went into it.
struct FileSHA256 {
    QString hex;          // 64 lowercase hexadecimal characters
    qint64 byteCount = 0;
};

// fileSHA256Hex and the byte count, checking `cancellation` after each piece
// is read and before it is hashed (CancellationError).
FileSHA256 fileSHA256(const QString& path, const CancellationToken& cancellation);

// fileSHA256Hex on a worker thread, awaited: the awaiting coroutine resumes on
// its own thread with the digest, or with fileSHA256Hex's error rethrown.
//
// Defined here so that the worker coroutine is only compiled where it is
// awaited (clang 14 cannot compile coroutines with the fuzz preset's
// sanitizer flags, and kavro_base is part of every fuzz target).
inline QCoro::Task<QString> fileSHA256HexOffMain(QString path)
{
    // Not a coroutine itself: the worker task owns its copy of the path.
    return runOnWorker([path = std::move(path)]() { return fileSHA256Hex(path); });
}

} // namespace kavro
