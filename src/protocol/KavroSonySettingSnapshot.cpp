/*
 * Reads and writes a camera setting snapshot and each of its choices as JSON objects, with the
 * same key names in both directions.
 */
#include "protocol/KavroSonySettingSnapshot.h"

namespace kavro {

KavroSonySettingSnapshot::Choice KavroSonySettingSnapshot::Choice::fromJson(const JsonReader& reader)
{
    // The title is read as text while the value is kept as a byte array.
    return { reader.read<QString>("title"), reader.read<QByteArray>("value") };
}

void KavroSonySettingSnapshot::Choice::toJson(JsonWriter& writer) const
{
    writer.write("title", title);
    writer.write("value", value);
}

KavroSonySettingSnapshot KavroSonySettingSnapshot::fromJson(const JsonReader& reader)
{
    KavroSonySettingSnapshot snapshot;
    // The code is read as an unsigned 16-bit number.
    snapshot.code = reader.read<quint16>("code");
    snapshot.label = reader.read<QString>("label");
    snapshot.current = reader.read<QString>("current");
    snapshot.choices = reader.read<QList<Choice>>("choices");
    return snapshot;
}

void KavroSonySettingSnapshot::toJson(JsonWriter& writer) const
{
    writer.write("code", code);
    writer.write("label", label);
    writer.write("current", current);
    writer.write("choices", choices);
}

} // namespace kavro
