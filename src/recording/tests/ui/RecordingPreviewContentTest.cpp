// The recording preview's choice between this computer's camera, the remote
// camera's H.264 pictures, its JPEG pictures and the placeholder, on the real
// camera service and a real frame store behind a fake router.
#include "recording/ui/KavroRecordingPreviewContent.h"

#include "camera/tests/CameraServiceTestSupport.h"
#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "preview/KavroCameraPreviewFrames.h"
#include "preview/ui/KavroH264PreviewView.h"
#include "recording/KavroRemotePreviewSource.h"
#include "recording/ui/KavroCameraImage.h"
#include "recording/ui/KavroMacPreview.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <gtest/gtest.h>

#include <thread>

namespace kavro {
namespace {

using Choice = KavroRecordingPreviewChoice;
using Orientation = KavroRecordingOrientation;
using cameratest::spinUntil;

class FakePreviewSource final : public KavroRemotePreviewSource {
public:
    std::shared_ptr<KavroCameraPreviewFrames> previewFrames() const override { return frames; }
    std::optional<QByteArray> remotePreview() const override { return jpeg; }
    void publish() { emit changed(); }

    std::shared_ptr<KavroCameraPreviewFrames> frames = KavroCameraPreviewFrames::create();
    std::optional<QByteArray> jpeg;
};

// A grey picture of `width` × `height` as the remote camera would send it.
QByteArray jpegPicture(int width, int height)
{
    PixelBuffer picture = PixelBuffer::allocate(width, height);
    picture.fill(120, 128, 128);
    PixelBufferScaler scaler;
    I420Planes planes;
    if (!scaler.scaleToI420(picture, width, height, planes))
        return {};
    JpegEncoder encoder;
    return encoder.encodeI420(planes, 85);
}

KavroPreviewSample decodedSample()
{
    return std::make_shared<const KavroDecodedPreviewSample>(
        KavroDecodedPreviewSample{PixelBuffer::allocate(64, 36), 1, 30});
}

QStringList visibleTexts(const QWidget& widget)
{
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>())
        if (label->isVisibleTo(&widget) && !label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

class RecordingPreviewContentTest : public cameratest::CameraServiceTest {
protected:
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    void TearDown() override
    {
        content.reset();
        cameratest::CameraServiceTest::TearDown();
    }

    KavroRecordingPreviewContent& make(bool remote)
    {
        content = std::make_unique<KavroRecordingPreviewContent>(remote, Orientation::landscape, *service, router);
        content->resize(480, 270);
        content->show();
        QCoreApplication::processEvents();
        return *content;
    }

    FakePreviewSource router;
    std::unique_ptr<KavroRecordingPreviewContent> content;
};

TEST_F(RecordingPreviewContentTest, ChoosesInOrderOfPreference)
{
    const QByteArray jpeg = jpegPicture(64, 48);
    ASSERT_FALSE(jpeg.isEmpty());
    const struct {
        const char* name;
        bool remote;
        bool sample;
        std::optional<QByteArray> jpeg;
        Choice expected;
    } rows[] = {
        {"this computer's camera, whatever the router holds", false, true, jpeg, Choice::macPreview},
        {"H.264 before JPEG", true, true, jpeg, Choice::h264},
        {"JPEG without a decoded picture", true, false, jpeg, Choice::jpeg},
        {"bytes that are no picture", true, false, QByteArray("\xff\xd8\xff garbage"), Choice::placeholder},
        {"a truncated JPEG", true, false, jpeg.left(20), Choice::placeholder},
        {"empty bytes", true, false, QByteArray(), Choice::placeholder},
        {"neither", true, false, std::nullopt, Choice::placeholder},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(chooseRecordingPreview(row.remote, row.sample, row.jpeg), row.expected);

        router.frames = KavroCameraPreviewFrames::create();
        const QUuid generation = QUuid::createUuid();
        router.frames->reset(generation);
        if (row.sample)
            router.frames->publish(decodedSample(), generation, 1.0);
        router.jpeg = row.jpeg;
        KavroRecordingPreviewContent& view = make(row.remote);
        EXPECT_EQ(view.choice(), row.expected);
        EXPECT_EQ(view.macPreview() != nullptr, row.expected == Choice::macPreview);
        EXPECT_EQ(view.h264View() != nullptr, row.expected == Choice::h264);
        ASSERT_EQ(view.cameraImage() != nullptr, row.expected == Choice::jpeg || row.expected == Choice::placeholder);
        if (row.expected == Choice::jpeg) {
            EXPECT_EQ(view.cameraImage()->image().size(), QSize(64, 48));
            EXPECT_DOUBLE_EQ(view.cameraImage()->aspectRatio(), 4.0 / 3.0);
        }
        if (row.expected == Choice::placeholder) {
            EXPECT_TRUE(view.cameraImage()->showsPlaceholder());
            EXPECT_EQ(visibleTexts(view),
                      (QStringList{QStringLiteral("Camera preview"), QStringLiteral("Connect and open the selected camera.")}));
        }
        content.reset();
    }
}

// The local preview follows the service's orientation, not the screen's.
TEST_F(RecordingPreviewContentTest, LocalPreviewTakesTheServicesOrientation)
{
    KavroRecordingPreviewContent& view = make(false);
    ASSERT_NE(view.macPreview(), nullptr);
    EXPECT_EQ(view.macPreview()->orientation(), service->orientation());
    EXPECT_TRUE(view.macPreview()->isAttached());
    view.setOrientation(service->orientation() == Orientation::portrait ? Orientation::landscape
                                                                        : Orientation::portrait);
    EXPECT_EQ(view.macPreview()->orientation(), service->orientation());
}

// A decoded picture published on the decoder's thread switches the view to
// H.264 without any notice of the router; a new generation without a
// picture switches it back to the JPEG picture; dropping that, to the
// placeholder. Going remote lets go of this computer's preview.
TEST_F(RecordingPreviewContentTest, FollowsTheStoreAndTheRouter)
{
    const QUuid first = QUuid::createUuid();
    router.frames->reset(first);
    router.jpeg = jpegPicture(48, 64);
    KavroRecordingPreviewContent& view = make(false);
    ASSERT_EQ(view.choice(), Choice::macPreview);
    view.setRemote(true);
    EXPECT_EQ(view.choice(), Choice::jpeg);
    EXPECT_DOUBLE_EQ(view.cameraImage()->aspectRatio(), 0.75);

    std::thread decoder([&] { router.frames->publish(decodedSample(), first, 2.0); });
    decoder.join();
    ASSERT_TRUE(spinUntil([&] { return view.choice() == Choice::h264; }));
    ASSERT_TRUE(spinUntil([&] { return !view.h264View()->image().isNull(); }));

    std::thread resetting([&] { router.frames->reset(QUuid::createUuid()); });
    resetting.join();
    ASSERT_TRUE(spinUntil([&] { return view.choice() == Choice::jpeg; }));

    router.jpeg.reset();
    router.publish();
    EXPECT_EQ(view.choice(), Choice::placeholder);

    // A store the router replaced is followed in place of the old one.
    auto replaced = KavroCameraPreviewFrames::create();
    const QUuid generation = QUuid::createUuid();
    replaced->reset(generation);
    router.frames = replaced;
    router.publish();
    replaced->publish(decodedSample(), generation, 3.0);
    ASSERT_TRUE(spinUntil([&] { return view.choice() == Choice::h264; }));
}

// The view can go while a decoder keeps publishing into the store.
TEST_F(RecordingPreviewContentTest, GoesWhileTheDecoderPublishes)
{
    const QUuid generation = QUuid::createUuid();
    router.frames->reset(generation);
    make(true);
    std::atomic<bool> stop = false;
    std::thread decoder([&] {
        for (int i = 0; !stop; ++i) {
            router.frames->publish(decodedSample(), generation, 1.0 + i);
            router.frames->reset(generation);
        }
    });
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        content.reset();
        make(true);
    }
    content.reset();
    stop = true;
    decoder.join();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace kavro
