#pragma once

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The camera session a Watch may drive at this moment: the account, the
// project, the controlling device, the camera device and, while there is one,
// the capture. The camera router builds it; the coordinator binds the Watch
// session to it, so any change of it makes earlier contexts useless.
struct KavroWatchCameraRoute {
    QString accountID;
    QUuid projectID;
    QString controllerID;
    QString cameraID;
    std::optional<QUuid> captureID;

    friend bool operator==(const KavroWatchCameraRoute&, const KavroWatchCameraRoute&) = default;
};

} // namespace kavro
