// The on-screen preview: pictures from another thread, turned and fitted.
#include "capture/ui/CameraPreviewView.h"

#include "testing/AsyncTest.h"
#include "testing/SyntheticLiveSource.h"

#include <QtGui/QImage>
#include <gtest/gtest.h>

#include <thread>

namespace kavro {
namespace {

bool reddish(const QColor& colour)
{
    // Same thresholds for a red pixel as the low-bandwidth preview test uses.
    return colour.red() > 150 && colour.green() < 100 && colour.blue() < 100;
}

TEST(CameraPreviewView, ShowsThePictureTurnedAndFittedWithItsProportions)
{
    struct Case {
        const char* name;
        KavroRecordingOrientation orientation;
        QSize shown;
        QPoint marker;   // inside the red corner of the turned picture
    };
    const Case cases[] = {
        {"portrait", KavroRecordingOrientation::portrait, QSize(240, 320), QPoint(232, 8)},
        {"landscape", KavroRecordingOrientation::landscape, QSize(320, 240), QPoint(8, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraPreviewView view;
        // A square view letterboxes either orientation.
        view.resize(400, 400);
        const auto target = view.target();
        const testing::SyntheticLiveSource camera;
        // Delivered from another thread, as the camera does.
        std::thread delivery([&] { target->presentFrame(camera.videoFrame(0), c.orientation); });
        delivery.join();
        // The picture reaches the view through its event loop, so the test spins until it is
        // there.
        ASSERT_TRUE(testing::spinUntil([&] { return !view.currentImage().isNull(); }));
        const QImage shown = view.currentImage();
        EXPECT_EQ(shown.size(), c.shown);
        EXPECT_TRUE(reddish(shown.pixelColor(c.marker)));

        // Fitted: the long side fills the view, the rest is black.
        const QImage painted = view.grab().toImage();
        // Portrait 240x320 fits 400x400 as 300x400 with left 50 and top 0, so the marker (232, 8)
        // lands at (340, 10); landscape 320x240 fits as 400x300 with top 50, so (8, 8) lands at
        // (10, 60).
        const QSize fitted = c.shown.scaled(QSize(400, 400), Qt::KeepAspectRatio);
        const int left = (400 - fitted.width()) / 2;
        const int top = (400 - fitted.height()) / 2;
        // (1, 1) lies in the left bar for portrait and the top bar for landscape, so it is black
        // in both cases.
        EXPECT_EQ(painted.pixelColor(1, 1), QColor(Qt::black));
        const QPoint markerOnScreen(left + c.marker.x() * fitted.width() / c.shown.width(),
                                    top + c.marker.y() * fitted.height() / c.shown.height());
        EXPECT_TRUE(reddish(painted.pixelColor(markerOnScreen)));
    }
}

TEST(CameraPreviewView, ATargetOutlivingItsViewDropsPictures)
{
    std::shared_ptr<CapturePreviewTarget> target;
    {
        CameraPreviewView view;
        // The shared target is kept after the view is destroyed at the end of this block.
        target = view.target();
    }
    const testing::SyntheticLiveSource camera;
    // Presenting to a target whose view is gone, then running the event loop, must not crash; the
    // test passes by reaching SUCCEED.
    target->presentFrame(camera.videoFrame(0), KavroRecordingOrientation::portrait);
    QCoreApplication::processEvents();
    SUCCEED();
}

} // namespace
} // namespace kavro
