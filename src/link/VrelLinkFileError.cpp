/*
 * Gives each transfer error kind its user-facing sentence, implements the cancellation flag whose
 * lock also guards work that must not overlap a cancel, and cleans file names and checks digest
 * text that arrive from elsewhere. The sentence is built once in the constructor and passed to
 * Error with the fixed type name "VrelLinkFileError" and any underlying message.
 */
#include "link/VrelLinkFileError.h"

#include "base/Text.h"

#include <QtCore/QChar>
#include <QtCore/QList>

namespace kavro {

namespace {
QString text(const char* utf8) { return QString::fromUtf8(utf8); }
} // namespace

VrelLinkFileError::VrelLinkFileError(Kind kind, QString underlying)
    : Error(sentence(kind), QStringLiteral("VrelLinkFileError"), std::move(underlying))
    , m_kind(kind)
{
}

QString VrelLinkFileError::sentence(Kind kind)
{
    // Every enumerator has a case, so the empty string at the end is reached only for a value
    // outside the enum.
    switch (kind) {
    case Kind::cancelled:
        return text("Transfer cancelled. The camera original is retained.");
    case Kind::invalidSource:
        return text("Choose a finished, nonempty video file no larger than 64 GiB.");
    case Kind::sourceChanged:
    // A changed source and content that does not match the offered digest give the user the same
    // advice, so they share one sentence.
    case Kind::unofferedContent:
        return text("The source changed during transfer. Wait for recording to finish and try again.");
    case Kind::insufficientSpace:
        return text("There is not enough free storage for this original and working headroom.");
    case Kind::invalidPayload:
        return text("The file data arrived out of order or exceeded the offered size.");
    case Kind::integrity:
        return text("The copied file did not match the original's byte count and SHA-256.");
    case Kind::invalidVideo:
        return text("The received file is not a playable video with a valid duration.");
    case Kind::unsafeStorage:
        return text("Kavro Vrel could not create a safe, unique receiving location.");
    case Kind::receiptFailure:
        return text("Kavro Vrel could not save the verified copy's receipt.");
    }
    return {};
}

void VrelLinkFileCancellation::cancel()
{
    std::lock_guard lock(m_lock);
    m_cancelled = true;
}

bool VrelLinkFileCancellation::isCancelled() const
{
    std::lock_guard lock(m_lock);
    return m_cancelled;
}

void VrelLinkFileCancellation::runUnlessCancelled(const std::function<void()>& work)
{
    // The lock is held while `work` runs, so cancel() blocks until it returns, and a cancel that
    // gets the lock first makes this throw without running `work`. Since std::mutex is not
    // recursive, `work` must not call cancel() or isCancelled() on this object.
    std::lock_guard lock(m_lock);
    if (m_cancelled)
        throw VrelLinkFileError(VrelLinkFileError::Kind::cancelled);
    work();
}

QString sanitizedFileName(const QString& name)
{
    QString kept;
    kept.reserve(name.size());
    // Walks whole code points, so a character outside the basic plane is kept or dropped as one
    // unit, never as half a surrogate pair.
    for (const char32_t scalar : name.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        if (scalar == U'/' || scalar == U'\\')
            continue;
        if ((scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069))
            continue;
        kept.append(QString::fromUcs4(&scalar, 1));
    }
    // Cut whole characters to at most 180 bytes, then trim: a cut that
    // exposes white space at the end would otherwise give a name that a
    // second pass changes again, and a stored name that its listing (which
    // cleans it again) no longer recognises.
    kept = truncatedToUtf8Bytes(kept.trimmed(), 180).trimmed();
    // Example: " /.. " loses its slash, trims to "..", and falls back to the default; "." or ".."
    // kept as a name would refer to the folder itself or its parent.
    if (kept.isEmpty() || kept == QLatin1String(".") || kept == QLatin1String(".."))
        return QStringLiteral("Recording.mov");
    return kept;
}

bool containsNonLowercaseHex(const QString& text)
{
    // Checks UTF-8 bytes, so any non-ASCII character gives bytes outside both ranges and returns
    // true; "ab12" gives false, "AB" true, and empty text false, so length is not checked here.
    const QByteArray bytes = text.toUtf8();
    for (const char c : bytes) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return true;
    }
    return false;
}

} // namespace kavro
