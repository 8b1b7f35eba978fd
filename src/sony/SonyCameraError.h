#pragma once

#include "base/Error.h"

#include <QtCore/QtGlobal>

#include <exception>

namespace kavro {

// The failure of every Sony camera operation. Each kind carries exactly one
// user-facing sentence, which the session shows unchanged; `response` also
// carries the PTP response code of the refused operation.
class SonyCameraError : public Error {
public:
    enum class Kind {
        response,
        invalidAddress,
        invalidDescriptor,
        unsupportedCamera,
        sshRequired,
        busy,
        malformedPacket,
        invalidDataset,
        oversizedData,
        staleSession,
        closed,
        timeout,
        pairingRejected,
        pairingRequired,
        unsupportedProtocol,
        unsupportedControl,
        recordingFailed,
        unconfirmedRecording,
        discoveryUnavailable,
        wirelessImportUnavailable,
        unsupportedContentVersion,
        sourceChanged,
        noMovies,
        unsafeDestination,
        insufficientStorage,
        storageFailure,
        importCancelled,
        wireUnavailable,
    };

    explicit SonyCameraError(Kind kind);
    // The camera refused an operation with this PTP response code.
    static SonyCameraError response(quint16 code);

    Kind kind() const noexcept { return m_kind; }
    // The PTP response code; 0 for every kind but `response`.
    quint16 responseCode() const noexcept { return m_responseCode; }

    // The sentence of a kind (`code` is used by `response` only).
    static QString sentence(Kind kind, quint16 code = 0);

    bool operator==(const SonyCameraError& other) const noexcept
    {
        return m_kind == other.m_kind && m_responseCode == other.m_responseCode;
    }

private:
    SonyCameraError(Kind kind, quint16 code);

    Kind m_kind;
    quint16 m_responseCode = 0;
};

// The text published for a failed movie listing or original import: the
// import-cancelled sentence for a cancellation, a camera error's own
// sentence, and one fixed sentence for anything else (whose own text is
// never shown).
QString sonyOriginalErrorText(const std::exception_ptr& failure);

} // namespace kavro
