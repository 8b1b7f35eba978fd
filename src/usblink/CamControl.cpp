/*
 * Gives the camera-control records their JSON form and their display labels. CamCapabilities reads
 * each key through readOptional and falls back to a default-built instance, so a sparse record
 * still decodes. A CamControl comes from a make function or a shared static, all built on ofKind,
 * which sets only the kind and leaves every optional field empty. toJson always writes all keys
 * and leaves it to the writer how an empty optional appears. CamLinkFrame::encode wraps a
 * control's JSON in a control frame.
 */
#include "usblink/CamControl.h"

#include "usblink/CamLinkFrame.h"

#include <algorithm>

namespace kavro {

QString CamCaptureFormat::resolutionLabel() const
{
    // Comparing the longer side with the shorter one makes the named labels hold in both
    // orientations: width 1080 and height 1920 give longSide 1920 and shortSide 1080, so "1080p".
    const qint64 longSide = std::max(width, height);
    const qint64 shortSide = std::min(width, height);
    if (longSide == 1280 && shortSide == 720)
        return QStringLiteral("720p");
    if (longSide == 1920 && shortSide == 1080)
        return QStringLiteral("1080p");
    if (longSide == 3840 && shortSide == 2160)
        return QStringLiteral("4K");
    // Any other size keeps its own order, not the sorted one: width 2560 and height 1440 give
    // "2560×1440".
    return QString::number(width) + QChar(0x00D7) + QString::number(height);
}

QString CamCaptureFormat::label() const
{
    // For example, width 3840, height 2160 and fps 60 give "4K · 60p".
    return resolutionLabel() + QStringLiteral(" \u00B7 ") + QString::number(fps) + QLatin1Char('p');
}

CamCaptureFormat CamCaptureFormat::fromJson(const JsonReader& r)
{
    // All three keys go through read, not readOptional, so unlike CamCapabilities no key here gets
    // a default.
    return { r.read<qint64>("width"), r.read<qint64>("height"), r.read<qint64>("fps") };
}

void CamCaptureFormat::toJson(JsonWriter& w) const
{
    w.write("width", width);
    w.write("height", height);
    w.write("fps", fps);
}

CamCapabilities CamCapabilities::fromJson(const JsonReader& r)
{
    // The fallbacks come from a default-built instance, so they exist only in the member
    // initializers in the header. Changing one there changes what a missing key decodes to.
    const CamCapabilities defaults;
    CamCapabilities c;
    c.model = r.readOptional<QString>("model").value_or(defaults.model);
    c.lenses = r.readOptional<QList<CamLens>>("lenses").value_or(defaults.lenses);
    c.minZoom = r.readOptional<double>("minZoom").value_or(defaults.minZoom);
    c.maxZoom = r.readOptional<double>("maxZoom").value_or(defaults.maxZoom);
    c.width = r.readOptional<qint64>("width").value_or(defaults.width);
    c.height = r.readOptional<qint64>("height").value_or(defaults.height);
    c.minISO = r.readOptional<double>("minISO").value_or(defaults.minISO);
    c.maxISO = r.readOptional<double>("maxISO").value_or(defaults.maxISO);
    c.minShutter = r.readOptional<double>("minShutter").value_or(defaults.minShutter);
    c.maxShutter = r.readOptional<double>("maxShutter").value_or(defaults.maxShutter);
    c.minWBTemp = r.readOptional<double>("minWBTemp").value_or(defaults.minWBTemp);
    c.maxWBTemp = r.readOptional<double>("maxWBTemp").value_or(defaults.maxWBTemp);
    c.captureFormats = r.readOptional<QList<CamCaptureFormat>>("captureFormats").value_or(defaults.captureFormats);
    // The two current formats have no default to take. A missing key leaves them empty, and they
    // stay empty rather than falling back to a format from the lists.
    c.currentFormat = r.readOptional<CamCaptureFormat>("currentFormat");
    c.streamFormats = r.readOptional<QList<CamCaptureFormat>>("streamFormats").value_or(defaults.streamFormats);
    c.currentStreamFormat = r.readOptional<CamCaptureFormat>("currentStreamFormat");
    return c;
}

// Every field is written, including a value that fromJson filled from a default, so the output
// names all sixteen keys explicitly.
void CamCapabilities::toJson(JsonWriter& w) const
{
    w.write("model", model);
    w.write("lenses", lenses);
    w.write("minZoom", minZoom);
    w.write("maxZoom", maxZoom);
    w.write("width", width);
    w.write("height", height);
    w.write("minISO", minISO);
    w.write("maxISO", maxISO);
    w.write("minShutter", minShutter);
    w.write("maxShutter", maxShutter);
    w.write("minWBTemp", minWBTemp);
    w.write("maxWBTemp", maxWBTemp);
    w.write("captureFormats", captureFormats);
    w.write("currentFormat", currentFormat);
    w.write("streamFormats", streamFormats);
    w.write("currentStreamFormat", currentStreamFormat);
}

namespace {

// Only the kind is set here. Each make function then fills just the fields of its kind, and every
// other optional field stays empty.
CamControl ofKind(CamControl::Kind kind)
{
    CamControl control;
    control.t = kind;
    return control;
}

} // namespace

CamControl CamControl::makeHello(CamCapabilities caps)
{
    CamControl c = ofKind(Kind::hello);
    c.caps = std::move(caps);
    return c;
}

CamControl CamControl::makeZoom(double zoom)
{
    CamControl c = ofKind(Kind::zoom);
    c.zoom = zoom;
    return c;
}

CamControl CamControl::makeFocusPoint(double x, double y)
{
    CamControl c = ofKind(Kind::focusPoint);
    c.x = x;
    c.y = y;
    return c;
}

CamControl CamControl::makeFocusLock(bool on)
{
    CamControl c = ofKind(Kind::focusLock);
    c.on = on;
    return c;
}

CamControl CamControl::makeExposureBias(double ev)
{
    CamControl c = ofKind(Kind::exposureBias);
    c.ev = ev;
    return c;
}

CamControl CamControl::makeExposureManual(double iso, double shutter)
{
    CamControl c = ofKind(Kind::exposureManual);
    c.iso = iso;
    c.shutter = shutter;
    return c;
}

CamControl CamControl::makeWhiteBalance(double wbTemp)
{
    CamControl c = ofKind(Kind::whiteBalance);
    c.wbTemp = wbTemp;
    return c;
}

CamControl CamControl::makeTorch(bool on)
{
    CamControl c = ofKind(Kind::torch);
    c.on = on;
    return c;
}

CamControl CamControl::makeLens(CamLens lens)
{
    CamControl c = ofKind(Kind::lens);
    c.lens = lens;
    return c;
}

CamControl CamControl::makeRecordStart(QString stamp, bool vertical)
{
    CamControl c = ofKind(Kind::recordStart);
    c.stamp = std::move(stamp);
    c.vertical = vertical;
    return c;
}

CamControl CamControl::makeCaptureFormat(qint64 width, qint64 height, qint64 fps)
{
    CamControl c = ofKind(Kind::captureFormat);
    c.width = width;
    c.height = height;
    c.fps = fps;
    return c;
}

CamControl CamControl::makeStreamFormat(qint64 width, qint64 height, qint64 fps)
{
    // Reuses the capture-format builder for the same three fields and only replaces the kind, so
    // the two messages differ in nothing but "t".
    CamControl c = makeCaptureFormat(width, height, fps);
    c.t = Kind::streamFormat;
    return c;
}

// Function-local statics: built once, on first use from any thread.
const CamControl& CamControl::exposureAuto()
{
    static const CamControl control = ofKind(Kind::exposureAuto);
    return control;
}

const CamControl& CamControl::wbAuto()
{
    static const CamControl control = ofKind(Kind::wbAuto);
    return control;
}

const CamControl& CamControl::recordStop()
{
    static const CamControl control = ofKind(Kind::recordStop);
    return control;
}

const CamControl& CamControl::ping()
{
    static const CamControl control = ofKind(Kind::ping);
    return control;
}

// Only "t" goes through read. Every other field is read whatever the kind, so a message that
// carries fields belonging to another kind decodes with those fields set.
CamControl CamControl::fromJson(const JsonReader& r)
{
    CamControl c;
    c.t = r.read<Kind>("t");
    c.zoom = r.readOptional<double>("zoom");
    c.x = r.readOptional<double>("x");
    c.y = r.readOptional<double>("y");
    c.on = r.readOptional<bool>("on");
    c.ev = r.readOptional<double>("ev");
    c.iso = r.readOptional<double>("iso");
    c.shutter = r.readOptional<double>("shutter");
    c.wbTemp = r.readOptional<double>("wbTemp");
    c.lens = r.readOptional<CamLens>("lens");
    c.caps = r.readOptional<CamCapabilities>("caps");
    c.stamp = r.readOptional<QString>("stamp");
    c.vertical = r.readOptional<bool>("vertical");
    c.width = r.readOptional<qint64>("width");
    c.height = r.readOptional<qint64>("height");
    c.fps = r.readOptional<qint64>("fps");
    return c;
}

// All sixteen keys are written whatever the kind. Fields that a make function left empty reach the
// writer as empty optionals.
void CamControl::toJson(JsonWriter& w) const
{
    w.write("t", t);
    w.write("zoom", zoom);
    w.write("x", x);
    w.write("y", y);
    w.write("on", on);
    w.write("ev", ev);
    w.write("iso", iso);
    w.write("shutter", shutter);
    w.write("wbTemp", wbTemp);
    w.write("lens", lens);
    w.write("caps", caps);
    w.write("stamp", stamp);
    w.write("vertical", vertical);
    w.write("width", width);
    w.write("height", height);
    w.write("fps", fps);
}

// The JSON is built in full before the type-and-payload overload frames it, so a failed encoding
// produces no partial frame.
QByteArray CamLinkFrame::encode(const CamControl& control)
{
    // Encoding throws EncodingError (a number that is not finite) before
    // any frame exists.
    const QByteArray json = JsonWriter::encode(control);
    return encode(CamLinkFrameType::control, json);
}

} // namespace kavro
