#pragma once

#include <qcoro/qcorotask.h>

namespace kavro {

enum class CaptureMedium { camera, microphone };

// Asks whether the application may use the camera or the microphone. The
// answer is awaited, since a platform may ask the user first.
class CapturePermissions {
public:
    virtual ~CapturePermissions() = default;
    virtual QCoro::Task<bool> requestAccess(CaptureMedium medium) = 0;
};

// This platform's answer: Linux has no capture prompt, so access is always
// granted here; a camera or microphone that cannot be opened fails when the
// capture session is configured instead.
class SystemCapturePermissions final : public CapturePermissions {
public:
    QCoro::Task<bool> requestAccess(CaptureMedium medium) override;
};

} // namespace kavro
