#pragma once

#include "base/Json.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

// Everything a teleprompter needs to show and scroll a script.
struct TeleprompterState {
    QString script;
    double readingLinePosition = 0;
    double fontSize = 0;
    double speed = 0;
    bool isPlaying = false;
    bool mirror = false;
    double lineSpacingScale = 0;
    double sideMargin = 0;
    qint64 restartToken = 0;
    qint64 seekToken = 0;
    double seekProgress = 0;
    std::optional<qint64> focusStartLine;
    std::optional<qint64> focusEndLine;

    static TeleprompterState fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    // Numeric equality: a NaN is unequal even to itself, -0 equals 0.
    bool operator==(const TeleprompterState&) const = default;
};

} // namespace kavro
