#include "recording/KavroCapturePresentationPolicy.h"
#include "style/KavroSymbols.h"

#include <QtGui/QImage>
#include <gtest/gtest.h>

namespace kavro {
namespace {

// The symbols the recording screens name exist in the application's set and
// draw something (a broken drawing would render empty).
TEST(RecordingSymbolsTest, EverySymbolTheScreensNameIsDrawn)
{
    QStringList names {QStringLiteral("camera.aperture"),      QStringLiteral("slider.horizontal.3"),
                       QStringLiteral("xmark"),                QStringLiteral("video.badge.ellipsis"),
                       QStringLiteral("plus.magnifyingglass"), QStringLiteral("sun.max.fill"),
                       QStringLiteral("cable.connector"),      QStringLiteral("checkmark.circle.fill"),
                       QStringLiteral("arrow.clockwise"),      QStringLiteral("camera")};
    for (const auto& entry : rawValueTable(KavroRecordingActionState {}))
        names << KavroCapturePresentationPolicy::icon(entry.value);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(hasKavroSymbol(name));
        const QImage image = kavroSymbolPixmap(name, QSize(24, 24), Qt::black).toImage();
        ASSERT_FALSE(image.isNull());
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                inked += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(inked, 20);
        EXPECT_LT(inked, 24 * 24 * 3 / 4);
    }
}

} // namespace
} // namespace kavro
