#pragma once

#include "base/Json.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace kavro {

// What a recording camera can record: its formats, the active one and the lens.
struct VrelV2CameraCapabilities {
    struct Format {
        qint32 width = 0;
        qint32 height = 0;
        qint32 fps = 0;

        // The format id, for example "1920x1080-30".
        QString id() const;
        // The display text, for example "1920 × 1080 · 30 fps".
        QString label() const;

        static Format fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const Format&) const = default;
    };

    QList<Format> formats;
    QString selectedFormatID;
    QString lens;
    bool canSwitchLens = false;
    bool previewAvailable = false;

    static constexpr qsizetype maximumFormats = 128;
    static constexpr qint32 maximumSide = 8192;
    static constexpr qint32 maximumFps = 240;

    bool isValid() const;

    static VrelV2CameraCapabilities fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const VrelV2CameraCapabilities&) const = default;
};

} // namespace kavro
