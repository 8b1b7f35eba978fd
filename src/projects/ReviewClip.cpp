/*
 * Converts a review clip to and from JSON: fromJson reads each field with read, except
 * originalStart, flag and words, which use readOptional. The key strings in fromJson and toJson
 * must stay identical, or a saved clip will not read back.
 */
#include "projects/ReviewClip.h"

#include "base/Json.h"

namespace kavro {

ReviewClip ReviewClip::fromJson(const JsonReader& json)
{
    ReviewClip clip;
    clip.id = json.read<qint64>("id");
    clip.start = json.read<double>("start");
    clip.end = json.read<double>("end");
    clip.transcript = json.read<QString>("transcript");
    clip.keep = json.read<bool>("keep");
    clip.reason = json.read<QString>("reason");
    // These three keys may be missing from the JSON; readOptional leaves the field empty instead
    // of requiring the key.
    clip.originalStart = json.readOptional<double>("originalStart");
    clip.flag = json.readOptional<QString>("flag");
    clip.words = json.readOptional<QList<PhoneAutoEditWord>>("words");
    return clip;
}

void ReviewClip::toJson(JsonWriter& json) const
{
    json.write("id", id);
    json.write("start", start);
    json.write("end", end);
    json.write("transcript", transcript);
    json.write("keep", keep);
    json.write("reason", reason);
    json.write("originalStart", originalStart);
    json.write("flag", flag);
    json.write("words", words);
}

} // namespace kavro
