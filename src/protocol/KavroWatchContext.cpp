/*
 * Validates a Watch context and maps it to and from JSON under matching keys, with the two labels
 * read and written as optionals.
 */
#include "protocol/KavroWatchContext.h"

#include "protocol/ProtocolChecks.h"

namespace kavro {

bool KavroWatchContext::isValid() const
{
    // An absent label passes, but a present one, even an empty one, must fit its byte limit. For
    // example, 50 characters of three UTF-8 bytes each make 150 bytes, which fails the 120-byte
    // device limit.
    return finiteWithin(progress, 0, 1) && expiresAt.isFinite()
        && (!deviceLabel || utf8BytesWithin(*deviceLabel, 0, maximumDeviceLabelBytes))
        && (!scriptTitle || utf8BytesWithin(*scriptTitle, 0, maximumScriptTitleBytes));
}

} // namespace kavro

namespace kavro {

KavroWatchContext KavroWatchContext::fromJson(const JsonReader& reader)
{
    // Reading does not call isValid, so a decoded context may still be out of range.
    KavroWatchContext context;
    context.sessionID = reader.read<QUuid>("sessionID");
    context.projectID = reader.read<QUuid>("projectID");
    context.generation = reader.read<QUuid>("generation");
    context.isPlaying = reader.read<bool>("isPlaying");
    context.progress = reader.read<double>("progress");
    context.canSeek = reader.read<bool>("canSeek");
    context.expiresAt = reader.read<Date>("expiresAt");
    context.deviceLabel = reader.readOptional<QString>("deviceLabel");
    context.scriptTitle = reader.readOptional<QString>("scriptTitle");
    return context;
}

void KavroWatchContext::toJson(JsonWriter& writer) const
{
    writer.write("sessionID", sessionID);
    writer.write("projectID", projectID);
    writer.write("generation", generation);
    writer.write("isPlaying", isPlaying);
    writer.write("progress", progress);
    writer.write("canSeek", canSeek);
    writer.write("expiresAt", expiresAt);
    writer.write("deviceLabel", deviceLabel);
    writer.write("scriptTitle", scriptTitle);
}

} // namespace kavro
