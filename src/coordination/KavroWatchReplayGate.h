#pragma once

#include "base/Date.h"
#include "protocol/KavroWatchCommand.h"
#include "protocol/KavroWatchContext.h"

#include <QtCore/QHash>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// Lets each Watch command act at most once, and never after a later one. One
// gate belongs to one Watch session of the coordinator, which replaces it with
// an empty one whenever it renews the session. Main thread only.
struct KavroWatchReplayGate {
    // How long an accepted command's identifier is remembered, and how many
    // remembered identifiers make the gate refuse everything until some age out.
    static constexpr double retention = 15;
    static constexpr qsizetype capacity = 1024;

    // Command identifier → the instant the command was accepted.
    QHash<QUuid, Date> consumed;
    // `issuedAt` of the last accepted command.
    std::optional<Date> lastIssuedAt;

    bool isEmpty() const { return consumed.isEmpty() && !lastIssuedAt; }

    // True: act on `command` now; it is recorded as consumed. False: ignore it.
    // A command the context does not accept, a repeated identifier or one
    // issued before the last accepted command changes nothing; past those
    // checks, identifiers older than `retention` are forgotten even if the
    // gate then refuses for being full.
    bool accept(const KavroWatchCommand& command, const KavroWatchContext& context, Date now);
};

} // namespace kavro
