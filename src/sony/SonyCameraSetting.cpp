/*
 * Turns a camera property's code, PTP data type and raw little-endian value into the label and
 * value texts people read. label maps the known codes to names and falls back to a hex code text,
 * and isNamed tests for exactly that fallback, so the two must change together. valueText reads
 * exposure compensation as signed thousandths, and shows other types that are not unsigned, or
 * values over eight bytes, as spaced hex. Any other value is assembled into one integer that a
 * per-code formatter or name table writes out, with plain hex for anything unknown.
 */
#include "sony/SonyCameraSetting.h"

#include <QtCore/QStringList>

#include <utility>

namespace kavro {

namespace {

// Codes this file formats; every other code gets the generic label and plain hex values.
// exposureMetering has a label but its values fall through to plain hex.
constexpr quint16 whiteBalance = 0x5005;
constexpr quint16 aperture = 0x5007;
constexpr quint16 focusMode = 0x500A;
constexpr quint16 exposureMetering = 0x500B;
constexpr quint16 exposureMode = 0x500E;
constexpr quint16 exposureCompensation = 0x5010;
constexpr quint16 shutterSpeed = 0xD20D;
constexpr quint16 colorTemperature = 0xD20F;
constexpr quint16 iso = 0xD21E;

// The only data type that takes the signed path, and only together with the exposure compensation
// code.
constexpr quint16 int16Type = 0x0003;

const QString emDash = QStringLiteral("\u2014");

// One row of a value-to-name table; a value without a row is shown through plainHex.
struct Name {
    quint64 value;
    const char* text;
};

constexpr Name whiteBalanceNames[] = {
    {0x0001, "Manual"},
    {0x0002, "Auto"},
    {0x0003, "One-push auto"},
    {0x0004, "Daylight"},
    {0x0005, "Fluorescent"},
    {0x0006, "Tungsten"},
    {0x0007, "Flash"},
    {0x8001, "Fluorescent warm white"},
    {0x8002, "Fluorescent cool white"},
    {0x8003, "Fluorescent day white"},
    {0x8004, "Fluorescent daylight"},
    {0x8010, "Cloudy"},
    {0x8011, "Shade"},
    {0x8012, "Color temperature"},
    {0x8020, "Custom 1"},
    {0x8021, "Custom 2"},
    {0x8022, "Custom 3"},
    {0x8023, "Custom"},
    {0x8030, "Underwater auto"},
};

constexpr Name focusModeNames[] = {
    {0x0001, "Manual"}, {0x0002, "AF-S"}, {0x0003, "Macro AF"},       {0x8004, "AF-C"},         {0x8005, "AF-A"},
    {0x8006, "DMF"},    {0x8007, "Manual reverse"}, {0x8008, "AF-D"}, {0x8009, "Preset focus"},
};

// The middle dot is U+00B7, written as UTF-8.
constexpr Name exposureModeNames[] = {
    {0x0001, "Manual (M)"},
    {0x0002, "Program (P)"},
    {0x0003, "Aperture priority (A)"},
    {0x0004, "Shutter priority (S)"},
    {0x8000, "Intelligent auto"},
    {0x8050, "Movie \xC2\xB7 Program"},
    {0x8051, "Movie \xC2\xB7 Aperture priority"},
    {0x8052, "Movie \xC2\xB7 Shutter priority"},
    {0x8053, "Movie \xC2\xB7 Manual"},
};

// The four data type codes accepted as unsigned; any other type, signed ones included, is shown as
// raw spaced hex by valueText.
bool isUnsignedType(quint16 dataType)
{
    return dataType == 0x0002 || dataType == 0x0004 || dataType == 0x0006 || dataType == 0x0008;
}

// Each byte becomes two upper-case hex digits, joined by spaces: bytes 0x0A 0xFF give "0A FF", and
// an empty value gives an empty string.
QString spacedHex(const QByteArray& value)
{
    QStringList bytes;
    bytes.reserve(value.size());
    for (char byte : value)
        bytes.append(QString::asprintf("%02X", unsigned(quint8(byte))));
    return bytes.join(QLatin1Char(' '));
}

// No padding: 255 gives "0xFF", 0x8001 gives "0x8001".
QString plainHex(quint64 n)
{
    return QStringLiteral("0x") + QString::number(n, 16).toUpper();
}

// "%g": at most six significant digits, no trailing zeros. QString::asprintf
// formats in the C locale whatever locale the process runs in.
QString general(double value)
{
    // For example 2.8 gives "2.8", 1/3 gives "0.333333" and 2.5 gives "2.5".
    return QString::asprintf("%g", value);
}

// Linear search, so the first row with a matching value wins.
template <std::size_t N>
QString named(const Name (&table)[N], quint64 n)
{
    for (const Name& name : table) {
        if (name.value == n)
            return QString::fromUtf8(name.text);
    }
    return plainHex(n);
}

// Byte 0 is least significant: the loop starts at the last byte and shifts left, so bytes 01 02
// give 0x0201; callers pass at most 8 bytes, so nothing is shifted out.
quint64 littleEndian(const QByteArray& value)
{
    quint64 n = 0;
    for (qsizetype i = value.size() - 1; i >= 0; --i)
        n = (n << 8) | quint8(value[i]);
    return n;
}

// The value is in hundredths: 280 gives "f/2.8" and 1600 gives "f/16"; 0xFFFD is the closed iris
// and anything above it a dash.
QString apertureText(quint64 n)
{
    if (n == 0xFFFD)
        return QStringLiteral("Iris closed");
    if (n > 0xFFFD)
        return emDash;
    return QStringLiteral("f/") + general(double(n) / 100.0);
}

QString shutterText(quint64 n)
{
    if (n == 0)
        return QStringLiteral("Bulb");
    if (n == 0xFFFFFFFFULL)
        return emDash;
    // The upper 16 bits are the numerator and the lower 16 the denominator: 0x000100FA gives
    // "1/250 s" and 0x0019000A gives "2.5 s".
    const quint64 denominator = n & 0xFFFF;
    const quint64 numerator = n >> 16;
    if (denominator == 0)
        return plainHex(n);
    if (numerator == 1)
        return QStringLiteral("1/%1 s").arg(denominator);
    return general(double(numerator) / double(denominator)) + QStringLiteral(" s");
}

// Zero and 0xFFFF mark values below and above the range; anything else is written in kelvin, e.g.
// 5600 gives "5600 K".
QString colorTemperatureText(quint64 n)
{
    if (n == 0)
        return QStringLiteral("Below 2500 K");
    if (n == 0xFFFF)
        return QStringLiteral("Above 9900 K");
    return QStringLiteral("%1 K").arg(n);
}

// Values wider than 24 bits are shown as plain hex rather than an ISO number.
QString isoText(quint64 n)
{
    if (n == 0xFFFFFF)
        return QStringLiteral("Auto ISO");
    if (n > 0xFFFFFF)
        return plainHex(n);
    return QStringLiteral("ISO %1").arg(n);
}

} // namespace

QString SonyCameraSetting::label() const
{
    switch (code) {
    case whiteBalance:
        return QStringLiteral("White balance");
    case aperture:
        return QStringLiteral("Aperture");
    case focusMode:
        return QStringLiteral("Focus mode");
    case exposureMetering:
        return QStringLiteral("Exposure metering");
    case exposureMode:
        return QStringLiteral("Exposure mode");
    case exposureCompensation:
        return QStringLiteral("Exposure compensation");
    case shutterSpeed:
        return QStringLiteral("Shutter speed");
    case colorTemperature:
        return QStringLiteral("Color temperature");
    case iso:
        return QStringLiteral("ISO");
    default:
        return QString::asprintf("Camera property 0x%04X", unsigned(code));
    }
}

// Depends on label()'s fallback prefix; a name of its own that began with that prefix would count
// as unnamed.
bool SonyCameraSetting::isNamed() const
{
    return !label().startsWith(QStringLiteral("Camera property 0x"));
}

QString SonyCameraSetting::valueText(const QByteArray& value) const
{
    // Signed 16-bit thousandths of an EV, little-endian: bytes 2C 01 are 300 and give "+0.3 EV",
    // bytes D4 FE are -300 and give "-0.3 EV". Zero is "0 EV" rather than "+0.0 EV", and any size
    // other than 2 falls back to hex.
    if (code == exposureCompensation && dataType == int16Type) {
        if (value.size() != 2)
            return spacedHex(value);
        const qint16 thousandths = qint16(quint16(quint8(value[0])) | quint16(quint8(value[1])) << 8);
        if (thousandths == 0)
            return QStringLiteral("0 EV");
        return QString::asprintf("%+.1f EV", double(thousandths) / 1000.0);
    }
    // Types that are not unsigned, and values wider than eight bytes, cannot become one quint64,
    // so they are shown as spaced hex.
    if (!isUnsignedType(dataType) || value.size() > 8)
        return spacedHex(value);
    const quint64 n = littleEndian(value);
    switch (code) {
    case whiteBalance:
        return named(whiteBalanceNames, n);
    case aperture:
        return apertureText(n);
    case focusMode:
        return named(focusModeNames, n);
    case exposureMode:
        return named(exposureModeNames, n);
    case shutterSpeed:
        return shutterText(n);
    case colorTemperature:
        return colorTemperatureText(n);
    case iso:
        return isoText(n);
    default:
        return plainHex(n);
    }
}

} // namespace kavro
