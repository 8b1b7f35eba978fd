#include "base/FileDigest.h"

#include "base/Crypto.h"
#include "base/Error.h"
#include "base/Files.h"
#include "base/UserFolderCall.h"

#include <QtCore/QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kavro {

namespace {

[[noreturn]] void failRead(const QString& path, int errorNumber)
{
    throw FileError(errorNumber == ENOENT ? FileError::Kind::notFound : FileError::Kind::failed, FileOperation::read,
                    path, errorNumber);
}

// Hashes what `fd` holds from offset 0 to its end, through pread.
FileSHA256 hashDescriptor(int fd, const QString& path, const CancellationToken& cancellation)
{
    Sha256Hasher hasher;
    qint64 total = 0;
    // Left uninitialised: clearing a whole piece cost more than hashing a
    // small file (a delivery looking past 10,000 taken names hashes each).
    const auto buffer = std::make_unique_for_overwrite<char[]>(kFileDigestPieceSize);
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.get(), size_t(kFileDigestPieceSize), off_t(total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            failRead(path, errno);
        }
        if (got == 0)
            break;
        cancellation.throwIfCancelled();
        userfolder::noteProgress();
        hasher.update(buffer.get(), got);
        total += got;
    }
    return {lowercaseHex(hasher.finalize()), total};
}

} // namespace

QString fileSHA256Hex(const QString& path)
{
    return fileSHA256(path, CancellationToken()).hex;
}

FileSHA256 fileSHA256(const QString& path, const CancellationToken& cancellation)
{
    // A test can make the read of `path` fail (or run a step at this moment),
    // or refuse the open as a share does while another descriptor holds a lock.
    for (const FileOperation step : {FileOperation::read, FileOperation::open}) {
        if (const int injected = FileSystemFaults::check(step, path))
            failRead(path, injected);
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        failRead(path, errno);
    try {
        const FileSHA256 digest = hashDescriptor(fd, path, cancellation);
        // Closing a file opened only for reading cannot lose data; its result
        // is of no interest.
        ::close(fd);
        return digest;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

QString descriptorSHA256Hex(int descriptor, const QString& path)
{
    if (const int injected = FileSystemFaults::check(FileOperation::read, path))
        failRead(path, injected);
    return hashDescriptor(descriptor, path, CancellationToken()).hex;
}

} // namespace kavro
