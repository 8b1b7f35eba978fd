/*
 * Reads and writes a library script's JSON record; reading requires id, title and original, while
 * updated_at may be absent.
 */
#include "model/KavroScript.h"

#include "base/Json.h"

namespace kavro {

KavroScript KavroScript::fromJson(const JsonReader& reader)
{
    KavroScript script;
    script.id = reader.read<QString>("id");
    script.title = reader.read<QString>("title");
    script.original = reader.read<QString>("original");
    script.updated_at = reader.readOptional<qint64>("updated_at");
    return script;
}

void KavroScript::toJson(JsonWriter& writer) const
{
    writer.write("id", id);
    writer.write("title", title);
    writer.write("original", original);
    writer.write("updated_at", updated_at);
}

} // namespace kavro
