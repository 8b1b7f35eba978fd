/*
 * Builds SonyCameraError values and the user-facing sentence for each kind. Both constructors end
 * in the two-argument one. It passes sentence(kind, code) to Error as the message and keeps the
 * PTP response code only for Kind::response. sonyOriginalErrorText turns a stored failure from
 * importing an original into one of these sentences.
 */
#include "sony/SonyCameraError.h"

#include "base/CancellationToken.h"

namespace kavro {

// Delegates with code 0, which sentence ignores for every kind except response.
SonyCameraError::SonyCameraError(Kind kind)
    : SonyCameraError(kind, 0)
{
}

// The code is stored only for Kind::response. Any other kind records 0, so a code passed with it
// shows up neither in the message nor in the field.
SonyCameraError::SonyCameraError(Kind kind, quint16 code)
    : Error(sentence(kind, code))
    , m_kind(kind)
    , m_responseCode(kind == Kind::response ? code : 0)
{
}

// The factory for a camera that rejected an operation; `code` is the PTP response code named in
// the message.
SonyCameraError SonyCameraError::response(quint16 code)
{
    return SonyCameraError(Kind::response, code);
}

QString SonyCameraError::sentence(Kind kind, quint16 code)
{
    switch (kind) {
    case Kind::response:
        // The code is shown as four upper-case hex digits, zero-padded: 0x2019 gives "PTP 2019",
        // and 0x1F gives "PTP 001F".
        return QStringLiteral("The camera rejected the operation (PTP %1).")
            .arg(QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0')));
    case Kind::invalidAddress:
        return QStringLiteral("Enter the complete descriptor URL for a camera on your local network.");
    case Kind::invalidDescriptor:
        return QStringLiteral("The camera description could not be verified.");
    case Kind::unsupportedCamera:
        return QStringLiteral("This connection currently supports the Sony a7 IV with PTP 3.");
    case Kind::sshRequired:
        return QStringLiteral("This camera requires a secure SSH connection. That adapter is not available in "
                              "this build. Keep camera access authentication enabled.");
    case Kind::busy:
        return QStringLiteral("Wait for the current camera operation to finish.");
    case Kind::malformedPacket:
        return QStringLiteral("The camera sent an invalid response. Reconnect before continuing.");
    case Kind::invalidDataset:
        return QStringLiteral("The camera settings could not be read safely.");
    case Kind::oversizedData:
        return QStringLiteral("The camera response exceeds this control connection's supported size.");
    case Kind::staleSession:
    // A stale session and a closed connection get the same sentence, both asking for a reconnect.
    case Kind::closed:
        return QStringLiteral("The camera connection closed. Reconnect to read its current recording state.");
    case Kind::timeout:
        return QStringLiteral("The camera did not respond in time. Check its pairing screen and connection.");
    case Kind::pairingRejected:
        return QStringLiteral("The camera did not approve this Vrel. Open its remote pairing screen and connect again.");
    case Kind::pairingRequired:
        return QStringLiteral("This build requires camera-approved pairing. Open the camera\u2019s remote pairing "
                              "setup before connecting.");
    case Kind::unsupportedProtocol:
        return QStringLiteral("The camera did not offer the supported PTP 3 control protocol.");
    case Kind::unsupportedControl:
        return QStringLiteral("Recording control is not available in the camera's current mode.");
    case Kind::recordingFailed:
        return QStringLiteral("The camera reported that recording failed. Check the camera before continuing.");
    case Kind::unconfirmedRecording:
        return QStringLiteral("The camera has not confirmed the requested recording state. Check the camera before "
                              "trying again.");
    case Kind::discoveryUnavailable:
        return QStringLiteral("Nearby Sony search is unavailable in this build. Enter the camera's complete "
                              "descriptor URL to connect.");
    case Kind::wirelessImportUnavailable:
        return QStringLiteral("Wireless import is unavailable in this camera session. Reconnect with a camera that "
                              "advertises combined recording and transfer support.");
    case Kind::unsupportedContentVersion:
        return QStringLiteral("This camera uses a content-list format that Vrel cannot read yet.");
    case Kind::sourceChanged:
        return QStringLiteral("The camera source changed or is still being saved. Refresh the movie list and try "
                              "again.");
    case Kind::noMovies:
        return QStringLiteral("No finished original movies were found in this slot's latest captured-date batch.");
    case Kind::unsafeDestination:
        return QStringLiteral("Vrel could not create a safe, new staging file for this import.");
    case Kind::insufficientStorage:
        return QStringLiteral("There is not enough free storage for this original and working space.");
    case Kind::storageFailure:
        return QStringLiteral("Vrel could not write and verify the received original.");
    case Kind::importCancelled:
        return QStringLiteral("Original import cancelled. The camera's original is unchanged.");
    case Kind::wireUnavailable:
        return QStringLiteral("An earlier camera operation never finished. Reconnect the camera before continuing.");
    }
    // Reached when kind matches none of the cases above; the message is then empty.
    return {};
}

// Chooses the text in order: a cancellation gives the importCancelled sentence, a SonyCameraError
// gives its own message, and anything else falls through to a generic sentence.
QString sonyOriginalErrorText(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return SonyCameraError::sentence(SonyCameraError::Kind::importCancelled);
    } catch (const SonyCameraError& error) {
        return error.message();
    } catch (...) {
    }
    // Reached for a null failure, which throws nothing, and for any other exception type, which
    // the catch-all swallows so the caller always gets text back rather than a rethrow.
    return QStringLiteral("The camera original could not be imported.");
}

} // namespace kavro
