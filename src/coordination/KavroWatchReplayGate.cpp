#include "coordination/KavroWatchReplayGate.h"

namespace kavro {

bool KavroWatchReplayGate::accept(const KavroWatchCommand& command, const KavroWatchContext& context, Date now)
{
    if (!command.isAccepted(context, now))
        return false;
    // The identifier test comes before pruning, so an identifier stays refused
    // as long as its entry is kept.
    if (consumed.contains(command.id))
        return false;
    // Equal stamps pass: two commands may be issued within one clock tick.
    if (lastIssuedAt && command.issuedAt < *lastIssuedAt)
        return false;
    // Entries accepted in the future (the clock went back) stay.
    consumed.removeIf([now](const QHash<QUuid, Date>::iterator& entry) { return now - entry.value() > retention; });
    if (consumed.size() >= capacity)
        return false;
    consumed.insert(command.id, now);
    lastIssuedAt = command.issuedAt;
    return true;
}

} // namespace kavro
