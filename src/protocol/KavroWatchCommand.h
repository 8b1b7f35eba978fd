#pragma once

#include "base/Date.h"
#include "base/Json.h"

#include <QtCore/QUuid>

#include <optional>

namespace kavro {

enum class KavroWatchAction { pause, resume, restart, seek };

constexpr auto rawValueTable(KavroWatchAction)
{
    return std::to_array<RawValue<KavroWatchAction>>({
        { KavroWatchAction::pause, "pause" },
        { KavroWatchAction::resume, "resume" },
        { KavroWatchAction::restart, "restart" },
        { KavroWatchAction::seek, "seek" },
    });
}

// One command issued on the Watch and relayed by its paired phone.
struct KavroWatchCommand {
    QUuid id;
    QUuid sessionID;
    QUuid projectID;
    QUuid generation;
    KavroWatchAction action = KavroWatchAction::pause;
    // Present exactly when `action` is seek.
    std::optional<double> seekProgress;
    Date issuedAt;

    bool isValid() const;

    static KavroWatchCommand fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const KavroWatchCommand&) const = default;
};

} // namespace kavro
