#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {

class JsonReader;
class JsonWriter;

// A saved script of the account's library: `original` is the text exactly as
// written, and becomes a new project's script. The same record is the
// service's and the local cache's: keys "id", "title", "original" and, when
// known, "updated_at" (whole seconds since 1970).
struct KavroScript {
    QString id;
    QString title;
    QString original;
    std::optional<qint64> updated_at;

    static KavroScript fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    friend bool operator==(const KavroScript&, const KavroScript&) = default;
};

} // namespace kavro
