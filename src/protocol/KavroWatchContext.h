/*
 * Declares the context a Watch command is checked against, with its JSON mapping and the byte
 * limits for its labels.
 */
#pragma once

#include "base/Json.h"

#include "base/Date.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The Watch session's current context, sent in answer to a context request.
struct KavroWatchContext {
    QUuid sessionID;
    QUuid projectID;
    QUuid generation;
    bool isPlaying = false;
    // A fraction that isValid requires to be finite and within 0 to 1.
    double progress = 0;
    bool canSeek = false;
    Date expiresAt;
    std::optional<QString> deviceLabel;
    std::optional<QString> scriptTitle;

    // Both limits count UTF-8 bytes, not characters.
    static constexpr qsizetype maximumDeviceLabelBytes = 120;
    static constexpr qsizetype maximumScriptTitleBytes = 240;

    bool isValid() const;

    static KavroWatchContext fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const KavroWatchContext&) const = default;
};

} // namespace kavro
