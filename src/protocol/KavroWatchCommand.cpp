/*
 * Checks a Watch command on its own and against a session context, and maps it to and from JSON.
 * isAccepted first requires isValid on both the command and the context, so every later comparison
 * works on finite dates and bounded progress.
 */
#include "protocol/KavroWatchCommand.h"

#include "protocol/ProtocolChecks.h"

namespace kavro {

bool KavroWatchCommand::isValid() const
{
    if (!issuedAt.isFinite())
        return false;
    if (seekProgress && !finiteWithin(*seekProgress, 0, 1))
        return false;
    // A seek must carry a progress and any other action must carry none: a pause with 0.5 is
    // refused, and so is a seek without one.
    return seekProgress.has_value() == (action == KavroWatchAction::seek);
}

bool KavroWatchCommand::isAccepted(const KavroWatchContext& context, Date now) const
{
    if (!isValid() || !context.isValid())
        return false;
    // The expiry must lie strictly after now and at most maximumContextLifetime (15) ahead of it.
    if (!(now < context.expiresAt) || context.expiresAt - now > maximumContextLifetime)
        return false;
    if (sessionID != context.sessionID || projectID != context.projectID || generation != context.generation)
        return false;
    // A stamp 3 units ahead of now gives an age of -3, below -maximumLead (-2), so it is refused;
    // an age of exactly 10 is still accepted.
    const double age = now - issuedAt;
    if (!(age >= -maximumLead && age <= maximumAge))
        return false;
    return action != KavroWatchAction::seek || context.canSeek;
}

} // namespace kavro

namespace kavro {

KavroWatchCommand KavroWatchCommand::fromJson(const JsonReader& reader)
{
    KavroWatchCommand command;
    command.id = reader.read<QUuid>("id");
    command.sessionID = reader.read<QUuid>("sessionID");
    command.projectID = reader.read<QUuid>("projectID");
    command.generation = reader.read<QUuid>("generation");
    command.action = reader.read<KavroWatchAction>("action");
    command.seekProgress = reader.readOptional<double>("seekProgress");
    command.issuedAt = reader.read<Date>("issuedAt");
    return command;
}

void KavroWatchCommand::toJson(JsonWriter& writer) const
{
    writer.write("id", id);
    writer.write("sessionID", sessionID);
    writer.write("projectID", projectID);
    writer.write("generation", generation);
    writer.write("action", action);
    writer.write("seekProgress", seekProgress);
    writer.write("issuedAt", issuedAt);
}

} // namespace kavro
