#pragma once

#include <QtCore/QObject>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// What the projects area asks of a capture side (the recording camera
// service, the camera router): the project whose take it holds, if any. The
// higher subsystems implement it; `changed` is emitted whenever the answer may
// have changed, so that screens relying on it are brought up to date.
class KavroCaptureProjectSource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The camera service: the project of its pending capture record when that
    // record names one, otherwise the project whose recording it is preparing.
    // The camera router: the project of its remote capture in flight.
    virtual std::optional<QUuid> captureProjectID() const = 0;

signals:
    void changed();
};

} // namespace kavro
