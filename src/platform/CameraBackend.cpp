/*
 * Gives the capture clock, and the message sentence each camera error kind carries, passed to
 * Error with the text KavroVrel.Camera and any underlying text.
 */
#include "platform/CameraBackend.h"

#include <chrono>

namespace kavro {

qint64 captureClockMicroseconds()
{
    // The steady clock's epoch is not fixed, so these values mean something only as differences
    // within one run.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString CameraBackendError::sentence(Kind kind)
{
    switch (kind) {
    case Kind::unknownCamera:
        return QStringLiteral("The camera is no longer connected.");
    case Kind::cameraUnavailable:
        return QStringLiteral("The camera could not be opened.");
    case Kind::noCameraOpen:
        return QStringLiteral("No camera is open.");
    case Kind::unsupportedFormat:
        return QStringLiteral("The camera does not offer this format.");
    case Kind::unsupportedMode:
        return QStringLiteral("The camera does not offer this mode.");
    case Kind::noMicrophone:
        return QStringLiteral("Connect or enable a microphone before recording.");
    case Kind::microphoneUnavailable:
        return QStringLiteral("The microphone could not be opened.");
    }
    // Reached only by a value outside the listed kinds, such as one cast from an integer, which
    // gets the general open failure.
    return QStringLiteral("The camera could not be opened.");
}

CameraBackendError::CameraBackendError(Kind kind, QString underlying)
    : Error(sentence(kind), QStringLiteral("KavroVrel.Camera"), std::move(underlying))
    , m_kind(kind)
{
}

} // namespace kavro
