// The camera panels' figures: the local preview's proportions, the Sony
// transfer bar and the typed description address.
#include "recording/KavroLocalCameraFigures.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

using Orientation = KavroRecordingOrientation;

// Builds one capabilities value from a format list and a selected ID. The rows name a format by
// width x height and rate, so "1920x1080-30" picks the second format here, while "640x480-60"
// matches no listed format.
VrelV2CameraCapabilities capabilities(QList<VrelV2CameraCapabilities::Format> formats, QString selected)
{
    VrelV2CameraCapabilities c;
    c.formats = std::move(formats);
    c.selectedFormatID = std::move(selected);
    return c;
}

TEST(LocalCameraFiguresTest, PreviewProportionsFollowTheSelectedFormatAndTheOrientation)
{
    // hd lists two 16:9 formats and selects the 1920x1080 one; the first row reads it in landscape
    // and the second in portrait.
    const auto hd = capabilities({{1280, 720, 30}, {1920, 1080, 30}}, QStringLiteral("1920x1080-30"));
    // In every row whose format can be read, the expected ratio is the long side over the short
    // side in landscape and its inverse in portrait: 1920/1080 = 16/9 and 1080/1920 = 0.5625. A
    // standing 1080x1920 format still gives 16/9 in landscape. With no capabilities, an unlisted
    // or empty selection, or a side of zero, the ratio falls back to 16:9 or 9:16.
    const struct {
        const char* name;
        std::optional<VrelV2CameraCapabilities> capabilities;
        Orientation orientation;
        double expected;
    } rows[] = {
        {"1080p landscape", hd, Orientation::landscape, 16.0 / 9.0},
        {"1080p portrait", hd, Orientation::portrait, 0.5625},
        {"4:3 landscape", capabilities({{640, 480, 30}}, QStringLiteral("640x480-30")), Orientation::landscape,
         4.0 / 3.0},
        {"a standing format turned to landscape", capabilities({{1080, 1920, 30}}, QStringLiteral("1080x1920-30")),
         Orientation::landscape, 16.0 / 9.0},
        {"no capabilities, landscape", std::nullopt, Orientation::landscape, 16.0 / 9.0},
        {"no capabilities, portrait", std::nullopt, Orientation::portrait, 9.0 / 16.0},
        {"selected format not listed", capabilities({{640, 480, 30}}, QStringLiteral("640x480-60")),
         Orientation::landscape, 16.0 / 9.0},
        {"nothing selected", capabilities({{640, 480, 30}}, QString()), Orientation::portrait, 9.0 / 16.0},
        {"a side of zero", capabilities({{0, 480, 30}}, QStringLiteral("0x480-30")), Orientation::portrait,
         9.0 / 16.0},
    };
    // The row's name is streamed into the failure message, so a failing row names its case.
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(localPreviewAspectRatio(row.capabilities, row.orientation), row.expected) << row.name;
}

// The bar is bytes over total, held within 0 to 1. So 3 of 4 gives 0.75, and 5 of 4 is capped at
// 1.0. A total of zero or below gives 0, as do negative bytes. The largest qint64 over a total of
// 1 still gives 1.0.
TEST(LocalCameraFiguresTest, TransferBarIsBytesOverTotalAtMostOne)
{
    const struct {
        qint64 bytes;
        qint64 total;
        double expected;
    } rows[] = {
        {3, 4, 0.75}, {2, 4, 0.5}, {5, 4, 1.0}, {4, 4, 1.0}, {7, 0, 0.0}, {0, 0, 0.0},
        {7, -3, 0.0}, {-5, 10, 0.0}, {std::numeric_limits<qint64>::max(), 1, 1.0},
    };
    for (const auto& row : rows) {
        // Each row fills a fresh progress value, so no field carries over from the row before.
        SonyOriginalTransferProgress progress;
        progress.bytes = row.bytes;
        progress.totalBytes = row.total;
        EXPECT_DOUBLE_EQ(sonyTransferFraction(progress), row.expected) << row.bytes << " of " << row.total;
    }
}

TEST(LocalCameraFiguresTest, TypedAddressIsCompletedOnlyWithoutAScheme)
{
    const struct {
        const char* typed;
        const char* expected;
    } rows[] = {
        {"192.168.1.2", "http://192.168.1.2/dd.xml"},
        {"  192.168.1.2:64321 \n", "http://192.168.1.2:64321/dd.xml"},
        {"\t\r\ncamera.local\r\n", "http://camera.local/dd.xml"},
        {"http://192.168.1.2/dd.xml", "http://192.168.1.2/dd.xml"},
        {" http://192.168.1.2:64321/description ", "http://192.168.1.2:64321/description"},
        {"ftp://192.168.1.2/dd.xml", "ftp://192.168.1.2/dd.xml"},
        {"camera?next=http://x", "camera?next=http://x"},
        // Kept as the rule has it: the suffix is added whatever the text ends with.
        {"192.168.1.2/dd.xml", "http://192.168.1.2/dd.xml/dd.xml"},
        {"   ", "http:///dd.xml"},
        {"", "http:///dd.xml"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(normalizeDescriptorURL(QString::fromUtf8(row.typed)), QString::fromUtf8(row.expected))
            << row.typed;
}

} // namespace
} // namespace kavro
