#pragma once

#include "base/Clock.h"
#include "base/Date.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUuid>

namespace kavro {

// The script rules shared by the sender and the receiver of a chunked script
// transfer, and the receiving side's assembly.
//
// A script of B UTF-8 bytes travels as ceil(B / 3,000) `promptChunk` messages
// in index order; chunk i holds bytes [3,000·i, min(3,000·(i + 1), B)). Every
// chunk repeats the whole description of the transfer (transfer identifier,
// byte count, lowercase hexadecimal SHA-256, chunk count), so the receiver can
// check each piece against the first one.
class KavroScriptTransfer {
public:
    KavroScriptTransfer() = delete;

    static constexpr qint64 kChunkBytes = 3000;
    static constexpr qsizetype kMaximumUtf16Units = 40'000;
    static constexpr qsizetype kMaximumUtf8Bytes = 160'000;
    // An assembly lapses this long after it began or last took a chunk.
    static constexpr double kLifetimeSeconds = 60.0;

    // ceil(bytes / 3,000) in integer arithmetic.
    static constexpr qint64 chunkCount(qint64 bytes) { return (bytes + kChunkBytes - 1) / kChunkBytes; }

    // A script worth showing and sending: something other than white space and
    // line breaks, at most 40,000 UTF-16 units and 160,000 UTF-8 bytes (both
    // measured on the text as given, not trimmed).
    static bool isValidScript(const QString& text);

    // The receiving side of one transfer. Every refusal throws
    // VrelV2PeerFailure::identity() and leaves the assembly as it was.
    //
    // Invariants: `data` holds min(3,000 × `nextIndex`, `bytes`) bytes,
    // `nextIndex` ≤ `count`, and the fields above `nextIndex` never change.
    struct Assembly {
        QUuid transferID;
        QString controllerID;
        QUuid projectID;
        qint64 bytes = 0;
        QString digest;
        qint64 count = 0;
        qint64 nextIndex = 0;
        QByteArray data;
        Date expiresAt;

        // Opens an assembly from the first chunk of a transfer sent by the peer
        // `controllerID`. Takes none of the chunk's bytes: the caller appends the
        // same message next.
        static Assembly begin(const VrelV2PeerMessage& message, const QString& controllerID, const Clock& clock);

        // Takes the next chunk from the peer `controllerID`; the 60-second
        // window starts again from this chunk.
        void append(const VrelV2PeerMessage& message, const QString& controllerID, const Clock& clock);

        // The script of a complete assembly whose bytes hash to `digest`, decode
        // as UTF-8 and form a valid script. Does not change the assembly.
        QString finish(const Clock& clock) const;

        bool isComplete() const { return nextIndex == count; }
    };
};

} // namespace kavro
