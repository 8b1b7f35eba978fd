#pragma once

// What the original-file transfer's file work shares: its errors with their
// sentences, the cancellation flag one transfer shares with its file source or
// receiver, and the checks for names and digests that come from another
// device or from disk.

#include "base/Error.h"

#include <QtCore/QString>

#include <functional>
#include <mutex>

namespace kavro {

class VrelLinkFileError : public Error {
public:
    enum class Kind {
        cancelled,
        invalidSource,
        sourceChanged,
        // The bytes sent do not hash to the digest that was offered: the
        // file was read whole and unchanged in size and stamps, but its
        // content is not what the offer announced.
        unofferedContent,
        insufficientSpace,
        invalidPayload,
        integrity,
        invalidVideo,
        unsafeStorage,
        receiptFailure,
    };

    explicit VrelLinkFileError(Kind kind, QString underlying = {});
    Kind kind() const noexcept { return m_kind; }
    static QString sentence(Kind kind);

private:
    Kind m_kind;
};

// A flag set once when a transfer is torn down; the file work checks it
// between blocks. The receiver holds the lock across its commit, so a cancel
// either comes before the commit (which then does not happen) or waits for it.
class VrelLinkFileCancellation {
public:
    void cancel();
    bool isCancelled() const;
    // Runs `work` under the lock unless cancelled; throws cancelled otherwise.
    void runUnlessCancelled(const std::function<void()>& work);

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

// The name made safe to show and store: control, format and bidirectional
// characters and both slashes removed, trimmed, cut to at most 180 UTF-8 bytes
// on a character boundary; "Recording.mov" when nothing usable is left.
QString sanitizedFileName(const QString& name);

// True when any UTF-8 byte of `text` is not 0-9 or a-f; false for "".
bool containsNonLowercaseHex(const QString& text);

// The largest original the link carries, in bytes (64 GiB).
inline constexpr qint64 kMaximumOriginalBytes = 68'719'476'736;
// The largest block of an original in one data frame.
inline constexpr qint64 kOriginalChunkBytes = 262'120;

} // namespace kavro
