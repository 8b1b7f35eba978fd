/*
 * Describes a camera's recordable formats, builds an id and a display label for each, checks the
 * whole set and maps it to JSON. Formats are identified by their id text, and selectedFormatID
 * must equal one of those ids, so id() drives both the duplicate check and the selection.
 */
#include "protocol/VrelV2CameraCapabilities.h"

#include <QtCore/QSet>

namespace kavro {

QString VrelV2CameraCapabilities::Format::id() const
{
    // Width 1920, height 1080 and fps 30 give "1920x1080-30".
    return QStringLiteral("%1x%2-%3").arg(width).arg(height).arg(fps);
}

QString VrelV2CameraCapabilities::Format::label() const
{
    return QStringLiteral("%1 \u00D7 %2 \u00B7 %3 fps").arg(width).arg(height).arg(fps);
}

bool VrelV2CameraCapabilities::isValid() const
{
    // Between 1 and 128 formats; an empty list is rejected.
    if (formats.isEmpty() || formats.size() > maximumFormats)
        return false;
    // Because the id holds width, height and fps, equal ids mean equal formats, so any repeated
    // format fails.
    QSet<QString> ids;
    for (const Format& format : formats) {
        const QString formatID = format.id();
        if (ids.contains(formatID))
            return false;
        ids.insert(formatID);
    }
    // Each side must be 1 to 8192 and fps 1 to 240, so 7680x4320 at 60 passes while a 0 fps entry
    // fails.
    for (const Format& format : formats) {
        if (format.width < 1 || format.width > maximumSide || format.height < 1 || format.height > maximumSide
            || format.fps < 1 || format.fps > maximumFps)
            return false;
    }
    // The selected id must name a listed format; "1920x1080-30" fails unless that exact format is
    // in the list.
    if (!ids.contains(selectedFormatID))
        return false;
    // These four lens strings match VrelV2CaptureControls::allDevicePositions.
    static const QStringList lenses { "front", "back", "external", "unspecified" };
    return lenses.contains(lens);
}

} // namespace kavro

namespace kavro {

VrelV2CameraCapabilities::Format VrelV2CameraCapabilities::Format::fromJson(const JsonReader& reader)
{
    // Brace order is width, height, fps, matching the Format fields.
    return { reader.read<qint32>("width"), reader.read<qint32>("height"), reader.read<qint32>("fps") };
}

void VrelV2CameraCapabilities::Format::toJson(JsonWriter& writer) const
{
    writer.write("width", width);
    writer.write("height", height);
    writer.write("fps", fps);
}

VrelV2CameraCapabilities VrelV2CameraCapabilities::fromJson(const JsonReader& reader)
{
    VrelV2CameraCapabilities capabilities;
    capabilities.formats = reader.read<QList<Format>>("formats");
    capabilities.selectedFormatID = reader.read<QString>("selectedFormatID");
    capabilities.lens = reader.read<QString>("lens");
    capabilities.canSwitchLens = reader.read<bool>("canSwitchLens");
    capabilities.previewAvailable = reader.read<bool>("previewAvailable");
    return capabilities;
}

void VrelV2CameraCapabilities::toJson(JsonWriter& writer) const
{
    writer.write("formats", formats);
    writer.write("selectedFormatID", selectedFormatID);
    writer.write("lens", lens);
    writer.write("canSwitchLens", canSwitchLens);
    writer.write("previewAvailable", previewAvailable);
}

} // namespace kavro
