#pragma once

#include <QtCore/QString>

namespace kavro {

// The largest piece read from a file at once while hashing it, so memory use
// does not grow with the size of the file.
inline constexpr qint64 kFileDigestPieceSize = 1'048'576;

// SHA-256 of the file at `path` as 64 lowercase hexadecimal characters. The
// file is read in pieces of at most kFileDigestPieceSize bytes. Throws
// kavro::Error when the file cannot be opened or a read fails. Blocking: call
// it off the main thread (or through fileSHA256HexOffMain).
QString fileSHA256Hex(const QString& path);

} // namespace kavro
