/*
 * Declares the camera controls snapshot: the device in use and those it can switch to, the offered
 * and current modes for exposure, focus and white balance, current numeric readings with optional
 * ranges, and the time of measurement. Mode, position and lens strings are checked against the
 * static catalogues declared here, which VrelV2CaptureControlCommand::isValid also uses, so a
 * catalogue change affects both. A decoded snapshot stays unchecked until isValid or accepts runs.
 */
#pragma once

#include "base/Json.h"

#include "base/Date.h"
#include "protocol/VrelV2CaptureControlCommand.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kavro {

// A snapshot of one camera's adjustable controls, read from the camera.
struct VrelV2CaptureControls {
    // A closed interval; contains also rejects a range whose bounds are not finite or are out of
    // order.
    struct Range {
        double minimum = 0;
        double maximum = 0;

        // Both bounds finite and ordered, the value finite and between them.
        bool contains(double value) const;
        static Range fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const Range&) const = default;
    };

    struct Device {
        QString id;
        QString name;
        QString position;
        // Absent passes the device check; present must be a lens kind from allLensKinds.
        std::optional<QString> lensKind;

        bool isValid() const;
        static Device fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const Device&) const = default;
    };

    // Must appear in availableDevices with equal fields.
    Device device;
    QList<Device> availableDevices;
    QStringList exposureModes;
    QString exposureMode;
    // When absent, accepts refuses any Exposure setting, since both ranges are required.
    std::optional<Range> isoRange;
    double iso = 0;
    std::optional<Range> durationRange;
    double duration = 0;
    std::optional<Range> biasRange;
    double bias = 0;
    QStringList focusModes;
    QString focusMode;
    // With "locked" offered among focusModes, this flag lets accepts take a LensPosition setting.
    bool lensPositionSupported = false;
    double lensPosition = 0;
    QStringList whiteBalanceModes;
    QString whiteBalanceMode;
    // With "locked" offered among whiteBalanceModes, this flag lets accepts take a WhiteBalance
    // setting.
    bool customWhiteBalanceSupported = false;
    double temperature = 0;
    double tint = 0;
    std::optional<Range> zoomRange;
    double zoom = 0;
    Date measuredAt;
    std::optional<double> lensAperture;

    // Caps availableDevices at 32.
    static constexpr qsizetype maximumDevices = 32;
    // Upper UTF-8 byte bound for device ids and names, here and in command ids.
    static constexpr qsizetype maximumIdentifierBytes = 512;

    static const QStringList& allExposureModes();
    static const QStringList& allFocusModes();
    static const QStringList& allWhiteBalanceModes();
    static const QStringList& allDevicePositions();
    static const QStringList& allLensKinds();

    bool isValid() const;
    // Whether the command may be applied to the camera this snapshot describes.
    bool accepts(const VrelV2CaptureControlCommand& command) const;

    static VrelV2CaptureControls fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const VrelV2CaptureControls&) const = default;
};

} // namespace kavro
