#pragma once

#include <QtCore/QUuid>

namespace kavro {

// A request for the native timeline to bring a source time into view. The
// timeline honours each id once, so asking for the same time again takes a
// fresh id.
struct KavroTimelineFocusRequest {
    QUuid id;
    double time = 0;   // source seconds

    static KavroTimelineFocusRequest make(double time) { return {QUuid::createUuid(), time}; }
    friend bool operator==(const KavroTimelineFocusRequest&, const KavroTimelineFocusRequest&) = default;
};

} // namespace kavro
