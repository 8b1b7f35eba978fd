#pragma once

#include "base/Json.h"
#include "model/PhoneAutoEditWord.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {


// One reviewed section of a project's original, in seconds of the original.
// `originalStart` is present only when auto edit trimmed the start.
struct ReviewClip {
    qint64 id = 0;
    double start = 0;
    double end = 0;
    QString transcript;
    bool keep = false;
    QString reason;
    std::optional<double> originalStart;
    std::optional<QString> flag;
    std::optional<QList<PhoneAutoEditWord>> words;

    static ReviewClip fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const ReviewClip&, const ReviewClip&) = default;
};

} // namespace kavro
