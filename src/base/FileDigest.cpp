#include "base/FileDigest.h"

#include "base/Crypto.h"
#include "base/Error.h"
#include "base/Files.h"

#include <QtCore/QFile>

#include <cstring>
#include <memory>

namespace kavro {

QString fileSHA256Hex(const QString& path)
{
    return fileSHA256(path, CancellationToken()).hex;
}

FileSHA256 fileSHA256(const QString& path, const CancellationToken& cancellation)
{
    // A test can make the read of `path` fail (or run a step at this moment).
    if (const int injected = FileSystemFaults::check(FileOperation::read, path))
        throw Error(QStringLiteral("The file could not be opened for reading."), {}, QString::fromLocal8Bit(std::strerror(injected)));
    QFile file(path);
    // Unbuffered: every read goes straight into our buffer, no second copy.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw Error(QStringLiteral("The file could not be opened for reading."), {}, file.errorString());

    Sha256Hasher hasher;
    qint64 total = 0;
    const auto buffer = std::make_unique<char[]>(kFileDigestPieceSize);
    for (;;) {
        const qint64 got = file.read(buffer.get(), kFileDigestPieceSize);
        if (got < 0)
            throw Error(QStringLiteral("The file could not be read."), {}, file.errorString());
        if (got == 0)
            break;
        cancellation.throwIfCancelled();
        hasher.update(buffer.get(), got);
        total += got;
    }
    // Closing a file opened only for reading cannot lose data; its result is
    // of no interest.
    file.close();
    return {lowercaseHex(hasher.finalize()), total};
}

} // namespace kavro
