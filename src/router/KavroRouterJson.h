#pragma once

// Maps keyed by UUID in the router's records: a JSON object whose keys are
// the UUIDs' upper-case text. Keys are read in either case; a key that is
// not a UUID, or two keys naming the same UUID, fail the record.

#include "base/Json.h"
#include "base/UuidText.h"

#include <QtCore/QMap>
#include <QtCore/QUuid>

#include <string>
#include <string_view>

namespace kavro {

template <typename T>
QMap<QUuid, T> readUuidMap(const JsonReader& reader, std::string_view key)
{
    const JsonReader object = reader.object(key);
    QMap<QUuid, T> result;
    for (auto it = object.json().begin(); it != object.json().end(); ++it) {
        const std::string& text = it.key();
        const std::optional<QUuid> uuid = parseUuidText(text.data(), qsizetype(text.size()));
        if (!uuid)
            object.fail(text, QStringLiteral("a key is not a UUID"));
        if (result.contains(*uuid))
            object.fail(text, QStringLiteral("a UUID is named twice"));
        result.insert(*uuid, JsonCoder<T>::decode(it.value(), JsonContext(object.dates(), &object.path(), text)));
    }
    return result;
}

template <typename T>
void writeUuidMap(JsonWriter& writer, std::string_view key, const QMap<QUuid, T>& map)
{
    writer.writeObject(key, [&map](JsonWriter& object) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            const std::string text = uuidUpperText(it.key()).toStdString();
            object.write(text, it.value());
        }
    });
}

} // namespace kavro
