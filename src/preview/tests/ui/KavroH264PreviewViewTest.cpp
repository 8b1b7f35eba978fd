#include "preview/ui/KavroH264PreviewView.h"
#include "testing/AsyncTest.h"
#include "testing/BuildSlowdown.h"

#include <QtGui/QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kavro {
namespace {

KavroPreviewSample flatSample(std::uint8_t luma, qint64 pts, int width = 64, int height = 64)
{
    PixelBuffer picture = PixelBuffer::allocate(width, height);
    picture.fill(luma, 128, 128);
    return std::make_shared<KavroDecodedPreviewSample>(KavroDecodedPreviewSample { picture, pts, 30 });
}

int lumaAt(const QImage& image, int x, int y)
{
    return qGray(image.pixel(x, y));
}

TEST(KavroH264PreviewViewTest, ShowsTheStoresPictureFittedOnBlackAndBlanksOnANewGeneration)
{
    auto store = KavroCameraPreviewFrames::create();
    store->publish(flatSample(235, 1), store->generation(), 1.0);

    auto view = std::make_unique<KavroH264PreviewView>();
    EXPECT_EQ(view->accessibleName(), QStringLiteral("Live camera preview"));
    view->resize(200, 100);
    view->show();
    view->setFrames(store); // the current picture arrives without a new publish
    ASSERT_TRUE(testing::spinUntil([&] { return !view->image().isNull(); }, std::chrono::seconds(5)));
    QImage shot = view->grab().toImage();
    EXPECT_GE(lumaAt(shot, 100, 50), 245) << "the picture, scaled to the view's height";
    EXPECT_EQ(lumaAt(shot, 20, 50), 0) << "black bars beside it";
    EXPECT_EQ(lumaAt(shot, 180, 50), 0);

    store->reset(QUuid::createUuid());
    ASSERT_TRUE(testing::spinUntil([&] { return view->image().isNull(); }, std::chrono::seconds(5)));
    shot = view->grab().toImage();
    EXPECT_EQ(lumaAt(shot, 100, 50), 0);

    // The new generation's pictures follow; the old one's never come back.
    store->publish(flatSample(235, 5), QUuid::createUuid(), 2.0);
    store->publish(flatSample(126, 2), store->generation(), 2.0);
    ASSERT_TRUE(testing::spinUntil([&] { return !view->image().isNull(); }, std::chrono::seconds(5)));
    shot = view->grab().toImage();
    EXPECT_NEAR(lumaAt(shot, 100, 50), 128, 6);

    view.reset();
    store->publish(flatSample(235, 3), store->generation(), 3.0); // nobody follows it any more
    QCoreApplication::processEvents();
}

// Thirty HD pictures a second, each with its own time, shown by a new view;
// how many of `pictures` it showed.
int showAtThirtyASecond(const QList<PixelBuffer>& pictures)
{
    auto store = KavroCameraPreviewFrames::create();
    KavroH264PreviewView view;
    view.resize(640, 360);
    view.show();
    view.setFrames(store);
    int shown = 0;
    QObject::connect(&view, &KavroH264PreviewView::imageChanged, [&] { shown += view.image().isNull() ? 0 : 1; });

    const QUuid generation = store->generation();
    std::atomic<bool> done { false };
    // Published from another thread at the camera's pace, as the decoder does.
    // Each picture is stamped with the moment it is actually published, as a
    // camera stamps a picture when it takes it: a publishing thread woken late
    // on a busy machine then sends pictures that are late by the camera's
    // clock too, instead of ones the presentation clock must drop as late
    // (or re-anchor on, discarding what was queued).
    std::thread publisher([&] {
        const auto start = std::chrono::steady_clock::now();
        for (qsizetype i = 0; i < pictures.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / 30));
            const qint64 pts =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            store->publish(
                std::make_shared<KavroDecodedPreviewSample>(KavroDecodedPreviewSample { pictures[i], pts, 1'000'000 }),
                generation, pts / 1e6);
        }
        done = true;
    });
    testing::spinUntil([&] { return done.load(); }, std::chrono::seconds(10));
    publisher.join();
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    return shown;
}

TEST(KavroH264PreviewViewTest, KeepsUpWithThirtyHDPicturesASecond)
{
    constexpr int count = 45;
    QList<PixelBuffer> pictures;
    for (int i = 0; i < count; ++i) {
        pictures.append(PixelBuffer::allocate(1280, 720));
        pictures.back().fill(std::uint8_t(16 + 4 * i), 128, 128);
    }
    // Every picture has its own time. On an idle machine all are shown; on a
    // loaded one (tests run in parallel) about half may be. A renderer that
    // waits for each picture's time before taking the next shows only every
    // fourth even when idle, and never more on any try. A busy machine can
    // stall the threads of one try for longer than a few frames: the view
    // gets three tries to show that it keeps up. A sanitizer build is no
    // measure of speed: there the pictures need only keep flowing.
    constexpr int least = testing::kBuildSlowdown == 1 ? count * 3 / 8 : count / 6;
    int best = 0;
    std::string tries;
    for (int attempt = 0; attempt < 3 && best < least; ++attempt) {
        const int shown = showAtThirtyASecond(pictures);
        EXPECT_LE(shown, count);
        best = std::max(best, shown);
        tries += std::to_string(shown) + " ";
    }
    RecordProperty("shown", best);
    EXPECT_GE(best, least) << "pictures shown per try: " << tries;
}

} // namespace
} // namespace kavro
