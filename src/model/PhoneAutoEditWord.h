#pragma once

#include "base/Json.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {


// One recognized word with its time in the original, in seconds.
struct PhoneAutoEditWord {
    QString word;
    double start = 0;
    double end = 0;
    std::optional<double> confidence;

    static PhoneAutoEditWord fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const PhoneAutoEditWord&, const PhoneAutoEditWord&) = default;
};

} // namespace kavro
