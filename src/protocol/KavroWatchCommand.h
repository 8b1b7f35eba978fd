#pragma once

#include "base/Date.h"
#include "base/Json.h"
#include "protocol/KavroWatchContext.h"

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

    // How far ahead a context's expiry may lie, and how old or how far in the
    // future (a Watch clock running fast) a command's stamp may be.
    static constexpr double maximumContextLifetime = 15;
    static constexpr double maximumAge = 10;
    static constexpr double maximumLead = 2;

    bool isValid() const;
    // Whether this command may act on `context` at `now`: both records valid,
    // the context unexpired and not stamped too far ahead, the same session,
    // project and generation, the command's stamp within its window, and a
    // seek only where the context allows one. Pure.
    bool isAccepted(const KavroWatchContext& context, Date now) const;

    static KavroWatchCommand fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const KavroWatchCommand&) const = default;
};

} // namespace kavro
