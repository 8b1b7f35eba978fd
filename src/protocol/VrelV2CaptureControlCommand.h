#pragma once

#include "base/Json.h"

#include <QtCore/QString>

#include <variant>

namespace kavro {

// One requested change of one control of the capture device in use.
struct VrelV2CaptureControlCommand {
    // The change: an enumeration with payloads, cases in wire order.
    struct Setting {
        enum class Case { selectDevice, exposureMode, exposure, exposureBias, focusMode, lensPosition, whiteBalanceMode, whiteBalance, zoom };

        struct SelectDevice { QString id; bool operator==(const SelectDevice&) const = default; };
        struct ExposureMode { QString mode; bool operator==(const ExposureMode&) const = default; };
        struct Exposure { double iso = 0; double duration = 0; bool operator==(const Exposure&) const = default; };
        struct ExposureBias { double value = 0; bool operator==(const ExposureBias&) const = default; };
        struct FocusMode { QString mode; bool operator==(const FocusMode&) const = default; };
        struct LensPosition { double value = 0; bool operator==(const LensPosition&) const = default; };
        struct WhiteBalanceMode { QString mode; bool operator==(const WhiteBalanceMode&) const = default; };
        struct WhiteBalance { double temperature = 0; double tint = 0; bool operator==(const WhiteBalance&) const = default; };
        struct Zoom { double value = 0; bool operator==(const Zoom&) const = default; };

        // Alternatives in the order of Case.
        using Value = std::variant<SelectDevice, ExposureMode, Exposure, ExposureBias, FocusMode, LensPosition,
            WhiteBalanceMode, WhiteBalance, Zoom>;
        Value value;

        static Setting selectDevice(QString id) { return { SelectDevice { std::move(id) } }; }
        static Setting exposureMode(QString mode) { return { ExposureMode { std::move(mode) } }; }
        static Setting exposure(double iso, double duration) { return { Exposure { iso, duration } }; }
        static Setting exposureBias(double value) { return { ExposureBias { value } }; }
        static Setting focusMode(QString mode) { return { FocusMode { std::move(mode) } }; }
        static Setting lensPosition(double value) { return { LensPosition { value } }; }
        static Setting whiteBalanceMode(QString mode) { return { WhiteBalanceMode { std::move(mode) } }; }
        static Setting whiteBalance(double temperature, double tint) { return { WhiteBalance { temperature, tint } }; }
        static Setting zoom(double value) { return { Zoom { value } }; }

        Case kind() const { return static_cast<Case>(value.index()); }

        // One key, the case name, holding the payload object ("_0" for a single value).
        static Setting fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;

        // Same case with equal payloads; a NaN payload is unequal to everything.
        bool operator==(const Setting&) const = default;
    };

    QString deviceID;
    Setting setting;

    // The command by itself, independent of any snapshot.
    bool isValid() const;

    static VrelV2CaptureControlCommand fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const VrelV2CaptureControlCommand&) const = default;
};

} // namespace kavro
