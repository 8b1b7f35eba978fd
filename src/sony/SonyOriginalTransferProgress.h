#pragma once

#include <QtCore/QString>

#include <algorithm>

namespace kavro {

// Progress of the running original import.
struct SonyOriginalTransferProgress {
    qint64 bytes = 0;      // received so far
    qint64 totalBytes = 0; // the movie's size
    QString phase;         // what the import is doing

    // bytes ÷ totalBytes, at most 1; 0 when the total is not positive.
    double fraction() const { return totalBytes > 0 ? std::min(1.0, double(bytes) / double(totalBytes)) : 0.0; }

    bool operator==(const SonyOriginalTransferProgress&) const = default;
};

// The figures of the last import that received all its bytes.
struct SonyOriginalTransferFigures {
    qint64 bytes = 0;
    double seconds = 0.0;
    qint64 pieceBytes = 0;

    bool operator==(const SonyOriginalTransferFigures&) const = default;
};

} // namespace kavro
