#pragma once

// The camera-control records of the USB camera link: lenses, capture
// formats, a camera's capabilities and the control messages. This program
// defines their JSON form but neither sends nor handles them.

#include "base/Json.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>

#include <array>
#include <optional>

namespace kavro {

enum class CamLens { ultraWide, wide, tele };

constexpr auto rawValueTable(CamLens)
{
    return std::to_array<RawValue<CamLens>>(
        { { CamLens::ultraWide, "ultraWide" }, { CamLens::wide, "wide" }, { CamLens::tele, "tele" } });
}

// Every lens, in declaration order.
constexpr std::array<CamLens, 3> allCamLenses { CamLens::ultraWide, CamLens::wide, CamLens::tele };

struct CamCaptureFormat {
    qint64 width = 0;
    qint64 height = 0;
    qint64 fps = 0;

    // "720p", "1080p" or "4K" in either orientation, else width "×" height.
    QString resolutionLabel() const;
    // The resolution label, " · ", the frame rate and "p" ("1080p · 30p").
    QString label() const;

    static CamCaptureFormat fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;

    friend bool operator==(const CamCaptureFormat&, const CamCaptureFormat&) = default;
};

inline size_t qHash(const CamCaptureFormat& format, size_t seed = 0) noexcept
{
    return qHashMulti(seed, format.width, format.height, format.fps);
}

// What a camera offers. Decoding takes a default for every key that is
// missing or null; a value of the wrong type still fails the record.
struct CamCapabilities {
    QString model = QStringLiteral("iPhone");
    QList<CamLens> lenses { CamLens::wide };
    double minZoom = 1.0;
    double maxZoom = 1.0;
    qint64 width = 1920;
    qint64 height = 1080;
    double minISO = 0;
    double maxISO = 0;
    double minShutter = 0;
    double maxShutter = 0;
    double minWBTemp = 0;
    double maxWBTemp = 0;
    QList<CamCaptureFormat> captureFormats;
    std::optional<CamCaptureFormat> currentFormat;
    QList<CamCaptureFormat> streamFormats;
    std::optional<CamCaptureFormat> currentStreamFormat;

    bool supportsManualExposure() const { return maxISO > minISO && maxShutter > minShutter; }
    bool supportsWhiteBalanceTemperature() const { return maxWBTemp > minWBTemp; }

    static CamCapabilities fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

// One control message: "t" names the kind, and only the fields of that kind
// are present.
struct CamControl {
    enum class Kind {
        hello,
        zoom,
        focusPoint,
        focusLock,
        exposureBias,
        exposureManual,
        exposureAuto,
        whiteBalance,
        wbAuto,
        torch,
        lens,
        recordStart,
        recordStop,
        captureFormat,
        streamFormat,
        ping,
    };

    Kind t = Kind::ping;
    std::optional<double> zoom;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<bool> on;
    std::optional<double> ev;
    std::optional<double> iso;
    std::optional<double> shutter;
    std::optional<double> wbTemp;
    std::optional<CamLens> lens;
    std::optional<CamCapabilities> caps;
    std::optional<QString> stamp;
    std::optional<bool> vertical;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<qint64> fps;

    // One per kind with fields, taking them in the order the kind lists them.
    static CamControl makeHello(CamCapabilities caps);
    static CamControl makeZoom(double zoom);
    static CamControl makeFocusPoint(double x, double y);
    static CamControl makeFocusLock(bool on);
    static CamControl makeExposureBias(double ev);
    static CamControl makeExposureManual(double iso, double shutter);
    static CamControl makeWhiteBalance(double wbTemp);
    static CamControl makeTorch(bool on);
    static CamControl makeLens(CamLens lens);
    static CamControl makeRecordStart(QString stamp, bool vertical);
    static CamControl makeCaptureFormat(qint64 width, qint64 height, qint64 fps);
    static CamControl makeStreamFormat(qint64 width, qint64 height, qint64 fps);

    // The kinds without fields, each built once on first use and shared.
    static const CamControl& exposureAuto();
    static const CamControl& wbAuto();
    static const CamControl& recordStop();
    static const CamControl& ping();

    static CamControl fromJson(const JsonReader& r);
    void toJson(JsonWriter& w) const;
};

constexpr auto rawValueTable(CamControl::Kind)
{
    using K = CamControl::Kind;
    return std::to_array<RawValue<K>>({ { K::hello, "hello" }, { K::zoom, "zoom" }, { K::focusPoint, "focusPoint" },
        { K::focusLock, "focusLock" }, { K::exposureBias, "exposureBias" }, { K::exposureManual, "exposureManual" },
        { K::exposureAuto, "exposureAuto" }, { K::whiteBalance, "whiteBalance" }, { K::wbAuto, "wbAuto" },
        { K::torch, "torch" }, { K::lens, "lens" }, { K::recordStart, "recordStart" }, { K::recordStop, "recordStop" },
        { K::captureFormat, "captureFormat" }, { K::streamFormat, "streamFormat" }, { K::ping, "ping" } });
}

} // namespace kavro
