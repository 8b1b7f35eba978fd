#pragma once

#include <QtCore/QHashFunctions>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The request the import control is serving: none, a file being chosen, or a
// chosen file being imported. Every operation names the request it is about
// and changes nothing unless that is the open request, so a late report for a
// request that has already ended is harmless.
struct KavroVideoImportPresentation {
    enum class Phase {
        choosing, // the file dialog is open for the request
        loading,  // a file was chosen and is being imported
    };

    std::optional<QUuid> requestID;
    std::optional<Phase> phase;

    // The chosen file is being imported.
    bool beginLoading(const QUuid& requestID);
    // The dialog was dismissed; ends the request only while it is choosing, so
    // a cancellation that arrives after a file was chosen changes nothing.
    bool cancelChoosing(const QUuid& requestID);
    // The request has ended, whatever its phase.
    bool finish(const QUuid& requestID);

    friend bool operator==(const KavroVideoImportPresentation&, const KavroVideoImportPresentation&) = default;
};

inline size_t qHash(KavroVideoImportPresentation::Phase phase, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(phase), seed);
}

} // namespace kavro
