#pragma once

// Small helpers the files of SonyCameraSession share (not for other users).

#include "sony/SonyCameraError.h"
#include "sony/SonyCameraSession.h"
#include "sony/SonyPTPResponse.h"

#include <QtCore/QPointer>

#include <exception>
#include <optional>

namespace kavro::sony_detail {

// The partial read (0x923D) addresses at most 64 GiB.
inline constexpr quint64 readableBytesLimit = quint64(1) << 36;

// Any answer but OK is the camera's refusal, carrying its code.
inline void requireOK(const SonyPTPResponse& response)
{
    if (response.code != SonyCameraSession::responseOK)
        throw SonyCameraError::response(response.code);
}

// The session was destroyed while an operation awaited.
inline void requireSession(const QPointer<SonyCameraSession>& session)
{
    if (!session)
        throw SonyCameraError(SonyCameraError::Kind::staleSession);
}

// The camera error a failure holds; nothing for any other failure.
inline std::optional<SonyCameraError> cameraErrorOf(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const SonyCameraError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

inline bool isKind(const std::exception_ptr& failure, SonyCameraError::Kind kind)
{
    const std::optional<SonyCameraError> error = cameraErrorOf(failure);
    return error && error->kind() == kind;
}

} // namespace kavro::sony_detail
