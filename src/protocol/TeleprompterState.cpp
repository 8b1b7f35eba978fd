/*
 * Maps the teleprompter state to and from JSON, one key per field under the field's own name. No
 * field is range-checked here, so any number the reader accepts is stored as it is.
 */
#include "protocol/TeleprompterState.h"

namespace kavro {

TeleprompterState TeleprompterState::fromJson(const JsonReader& reader)
{
    TeleprompterState state;
    state.script = reader.read<QString>("script");
    state.readingLinePosition = reader.read<double>("readingLinePosition");
    state.fontSize = reader.read<double>("fontSize");
    state.speed = reader.read<double>("speed");
    state.isPlaying = reader.read<bool>("isPlaying");
    state.mirror = reader.read<bool>("mirror");
    state.lineSpacingScale = reader.read<double>("lineSpacingScale");
    state.sideMargin = reader.read<double>("sideMargin");
    // The restart and seek tokens are 64-bit integers, copied through without change.
    state.restartToken = reader.read<qint64>("restartToken");
    state.seekToken = reader.read<qint64>("seekToken");
    state.seekProgress = reader.read<double>("seekProgress");
    // The focus lines are the only fields read as optional; every other field is read with read,
    // so its key is expected.
    state.focusStartLine = reader.readOptional<qint64>("focusStartLine");
    state.focusEndLine = reader.readOptional<qint64>("focusEndLine");
    return state;
}

void TeleprompterState::toJson(JsonWriter& writer) const
{
    writer.write("script", script);
    writer.write("readingLinePosition", readingLinePosition);
    writer.write("fontSize", fontSize);
    writer.write("speed", speed);
    writer.write("isPlaying", isPlaying);
    writer.write("mirror", mirror);
    writer.write("lineSpacingScale", lineSpacingScale);
    writer.write("sideMargin", sideMargin);
    writer.write("restartToken", restartToken);
    writer.write("seekToken", seekToken);
    writer.write("seekProgress", seekProgress);
    // Each focus line is written through its optional, in the same form the reader's readOptional
    // takes back.
    writer.write("focusStartLine", focusStartLine);
    writer.write("focusEndLine", focusEndLine);
}

} // namespace kavro
