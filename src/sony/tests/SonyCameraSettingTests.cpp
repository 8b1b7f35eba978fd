#include "sony/SonyCameraError.h"
#include "sony/SonyCameraSetting.h"
#include "sony/SonyConnectionPhase.h"
#include "sony/tests/SonyTestSupport.h"

#include "base/CancellationToken.h"

#include <QtCore/QLocale>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <stdexcept>

namespace kavro {
namespace {

struct ValueCase {
    quint16 code;
    quint16 dataType;
    const char* hexBytes;
    const char* text; // UTF-8
};

constexpr quint16 u8 = 0x0002, i16 = 0x0003, u16 = 0x0004, u32 = 0x0006, u64 = 0x0008, str = 0xFFFF;

// One table for every rule of the value texts, the edge cases included.
const ValueCase valueCases[] = {
    // Exposure compensation, thousandths of a stop.
    {0x5010, i16, "2c01", "+0.3 EV"},
    {0x5010, i16, "18fc", "-1.0 EV"},
    {0x5010, i16, "0000", "0 EV"},
    {0x5010, i16, "d007", "+2.0 EV"},
    {0x5010, i16, "18", "18"},
    {0x5010, i16, "18fc0000", "18 FC 00 00"},
    {0x5010, u16, "2c01", "0x12C"},
    // Aperture.
    {0x5007, u16, "1801", "f/2.8"},
    {0x5007, u16, "4c04", "f/11"},
    {0x5007, u16, "0000", "f/0"},
    {0x5007, u16, "fdff", "Iris closed"},
    {0x5007, u16, "feff", "\xE2\x80\x94"},
    {0x5007, u16, "ffff", "\xE2\x80\x94"},
    {0x5007, u32, "e8030000", "f/10"},
    // Shutter speed.
    {0xD20D, u32, "fa000100", "1/250 s"},
    {0xD20D, u32, "0a000f00", "1.5 s"},
    {0xD20D, u32, "01000100", "1/1 s"},
    {0xD20D, u32, "00000100", "0x10000"},
    {0xD20D, u32, "00000000", "Bulb"},
    {0xD20D, u32, "", "Bulb"},
    {0xD20D, u32, "ffffffff", "\xE2\x80\x94"},
    {0xD20D, u32, "03000a00", "3.33333 s"},
    // Colour temperature.
    {0xD20F, u16, "e015", "5600 K"},
    {0xD20F, u16, "0000", "Below 2500 K"},
    {0xD20F, u16, "", "Below 2500 K"},
    {0xD20F, u16, "ffff", "Above 9900 K"},
    // ISO.
    {0xD21E, u32, "20030000", "ISO 800"},
    {0xD21E, u32, "ffffff00", "Auto ISO"},
    {0xD21E, u32, "00000001", "0x1000000"},
    // Name tables, keyed by the whole number whatever its width.
    {0x5005, u16, "0280", "Fluorescent cool white"},
    {0x5005, u32, "01800000", "Fluorescent warm white"},
    {0x5005, u16, "3080", "Underwater auto"},
    {0x5005, u16, "9999", "0x9999"},
    {0x5005, u32, "99990000", "0x9999"},
    {0x5005, u16, "", "0x0"},
    {0x500A, u16, "0480", "AF-C"},
    {0x500A, u16, "0980", "Preset focus"},
    {0x500A, u16, "0a80", "0x800A"},
    {0x500E, u16, "5080", "Movie \xC2\xB7 Program"},
    {0x500E, u16, "5380", "Movie \xC2\xB7 Manual"},
    {0x500E, u16, "0300", "Aperture priority (A)"},
    {0x500E, u8, "05", "0x5"},
    // Named but without a value table, and unknown codes.
    {0x500B, u16, "0180", "0x8001"},
    {0xD2C8, u8, "01", "0x1"},
    // Types that are not read as numbers.
    {0xD21E, u64, "010000000000000000", "01 00 00 00 00 00 00 00 00"},
    {0xD21E, str, "0a00", "0A 00"},
    {0xD21E, str, "", ""},
    {0x5010, i16, "", ""},
};

void expectValueTexts()
{
    for (const ValueCase& valueCase : valueCases) {
        SCOPED_TRACE(QStringLiteral("code %1 type %2 bytes %3")
                         .arg(valueCase.code, 4, 16, QLatin1Char('0'))
                         .arg(valueCase.dataType, 4, 16, QLatin1Char('0'))
                         .arg(QLatin1String(valueCase.hexBytes))
                         .toStdString());
        SonyCameraSetting setting;
        setting.code = valueCase.code;
        setting.dataType = valueCase.dataType;
        EXPECT_EQ(setting.valueText(QByteArray::fromHex(valueCase.hexBytes)).toStdString(),
                  std::string(valueCase.text));
    }
}

TEST(SonyCameraSetting, ValueTexts)
{
    expectValueTexts();
}

// The texts are the same under a locale that writes numbers with a decimal
// comma, both the C library's and Qt's default.
TEST(SonyCameraSetting, ValueTextsIgnoreTheProcessLocale)
{
    QTemporaryDir locales;
    ASSERT_TRUE(locales.isValid());
    const int made = QProcess::execute(QStringLiteral("localedef"),
                                       {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                        QStringLiteral("UTF-8"), locales.filePath(QStringLiteral("de_DE.UTF-8"))});
    ASSERT_EQ(made, 0) << "localedef could not build a German locale";
    const QByteArray previousPath = qgetenv("LOCPATH");
    qputenv("LOCPATH", QFile::encodeName(locales.path()));
    const std::string previousNumeric = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    const QLocale previousDefault;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    EXPECT_STREQ(probe, "2,5"); // the locale is really in force
    expectValueTexts();

    QLocale::setDefault(previousDefault);
    std::setlocale(LC_ALL, previousNumeric.c_str());
    if (previousPath.isNull())
        qunsetenv("LOCPATH");
    else
        qputenv("LOCPATH", previousPath);
}

TEST(SonyCameraSetting, LabelsAndNames)
{
    const QList<std::pair<quint16, QString>> named = {
        {0x5005, QStringLiteral("White balance")},     {0x5007, QStringLiteral("Aperture")},
        {0x500A, QStringLiteral("Focus mode")},        {0x500B, QStringLiteral("Exposure metering")},
        {0x500E, QStringLiteral("Exposure mode")},     {0x5010, QStringLiteral("Exposure compensation")},
        {0xD20D, QStringLiteral("Shutter speed")},     {0xD20F, QStringLiteral("Color temperature")},
        {0xD21E, QStringLiteral("ISO")},
    };
    for (const auto& [code, label] : named) {
        SonyCameraSetting setting;
        setting.code = code;
        EXPECT_EQ(setting.label(), label);
        EXPECT_TRUE(setting.isNamed()) << code;
    }
    for (const auto& [code, label] : QList<std::pair<quint16, QString>> {
             {0xD2C8, QStringLiteral("Camera property 0xD2C8")},
             {0x000A, QStringLiteral("Camera property 0x000A")},
             {0xD21D, QStringLiteral("Camera property 0xD21D")}}) {
        SonyCameraSetting setting;
        setting.code = code;
        EXPECT_EQ(setting.label(), label);
        EXPECT_FALSE(setting.isNamed()) << code;
    }
}

TEST(SonyCameraSetting, PhaseAndRecordingStateRawValues)
{
    EXPECT_EQ(rawValue(SonyConnectionPhase::awaitingCameraApproval), QStringLiteral("awaitingCameraApproval"));
    EXPECT_EQ(fromRawValue<SonyConnectionPhase>(u"connected"), SonyConnectionPhase::connected);
    EXPECT_EQ(fromRawValue<SonyConnectionPhase>(u"Connected"), std::nullopt);
    EXPECT_EQ(rawValue(SonyMovieRecordingState::notRecording), QStringLiteral("notRecording"));
    EXPECT_EQ(fromRawValue<SonyMovieRecordingState>(u"waiting"), SonyMovieRecordingState::waiting);
    EXPECT_EQ(fromRawValue<SonyMovieRecordingState>(u""), std::nullopt);
}

TEST(SonyCameraSetting, OriginalErrorTexts)
{
    EXPECT_EQ(sonyOriginalErrorText(std::make_exception_ptr(CancellationError())),
              QStringLiteral("Original import cancelled. The camera's original is unchanged."));
    EXPECT_EQ(sonyOriginalErrorText(std::make_exception_ptr(SonyCameraError(SonyCameraError::Kind::noMovies))),
              QStringLiteral("No finished original movies were found in this slot's latest captured-date batch."));
    EXPECT_EQ(sonyOriginalErrorText(std::make_exception_ptr(SonyCameraError::response(0x2019))),
              QStringLiteral("The camera rejected the operation (PTP 2019)."));
    // Another error's own text is never shown.
    EXPECT_EQ(sonyOriginalErrorText(std::make_exception_ptr(Error(QStringLiteral("disk on fire")))),
              QStringLiteral("The camera original could not be imported."));
    EXPECT_EQ(sonyOriginalErrorText(std::make_exception_ptr(std::runtime_error("boom"))),
              QStringLiteral("The camera original could not be imported."));
}

} // namespace
} // namespace kavro
