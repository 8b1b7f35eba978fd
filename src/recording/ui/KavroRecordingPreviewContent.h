#pragma once

// The live picture of the recording camera, chosen in this order:
// 1. not remote: this computer's camera (KavroMacPreview) with the camera
//    service's own orientation;
// 2. remote and the router's frame store holds a decoded picture: the H.264
//    view on that store;
// 3. remote, no picture, and the router's JPEG bytes decode: that image at
//    its own proportions (KavroCameraImage);
// 4. otherwise the "Camera preview" placeholder.
// The choice is made again whenever the router or the service publishes, and
// whenever the frame store gains its first picture or drops it (it is watched
// under its own lock from the decoding thread; only the main thread looks at
// the result). Main thread only otherwise.

#include "model/KavroRecordingOrientation.h"

#include <QtCore/QByteArray>
#include <QtWidgets/QWidget>

#include <atomic>
#include <memory>
#include <optional>

class QStackedLayout;

namespace kavro {

class KavroCameraImage;
class KavroCameraPreviewFrames;
class KavroCameraService;
class KavroH264PreviewView;
class KavroMacPreview;
class KavroPreviewFrameSubscription;
class KavroRemotePreviewSource;

enum class KavroRecordingPreviewChoice { macPreview, h264, jpeg, placeholder };

// The choice for the inputs; `jpeg` only when the bytes decode to a picture
// with a size.
KavroRecordingPreviewChoice chooseRecordingPreview(bool remote, bool hasDecodedSample,
                                                   const std::optional<QByteArray>& jpeg);

class KavroRecordingPreviewContent final : public QWidget {
    Q_OBJECT
public:
    // The tallest the JPEG picture or the placeholder is drawn, unless told.
    static constexpr double defaultMaximumHeight = 4096;

    // `camera` and `router` must outlive the view.
    KavroRecordingPreviewContent(bool remote, KavroRecordingOrientation orientation, KavroCameraService& camera,
                                 KavroRemotePreviewSource& router, QWidget* parent = nullptr);
    ~KavroRecordingPreviewContent() override;

    void setRemote(bool remote);
    void setOrientation(KavroRecordingOrientation orientation);
    void setMaximumHeight(double maximumHeight);

    KavroRecordingPreviewChoice choice() const { return m_choice; }
    // The view of the current choice; the others are null.
    KavroMacPreview* macPreview() const { return m_mac; }
    KavroH264PreviewView* h264View() const { return m_h264; }
    // Shows the JPEG picture and the placeholder.
    KavroCameraImage* cameraImage() const { return m_image; }

private:

    void refresh();
    void follow(const std::shared_ptr<KavroCameraPreviewFrames>& frames);
    void present(KavroRecordingPreviewChoice choice);

    bool m_remote;
    KavroRecordingOrientation m_orientation;
    double m_maximumHeight = defaultMaximumHeight;
    KavroCameraService& m_camera;
    KavroRemotePreviewSource& m_router;

    // Whether the followed store held a picture at its last delivery (-1: none yet).
    std::shared_ptr<std::atomic<int>> m_storeHeld;
    std::shared_ptr<KavroPreviewFrameSubscription> m_subscription;
    std::weak_ptr<KavroCameraPreviewFrames> m_followed;

    KavroRecordingPreviewChoice m_choice = KavroRecordingPreviewChoice::placeholder;
    bool m_built = false;
    QStackedLayout* m_stack = nullptr;
    KavroMacPreview* m_mac = nullptr;
    KavroH264PreviewView* m_h264 = nullptr;
    KavroCameraImage* m_image = nullptr;
    std::optional<QByteArray> m_jpegShown;
};

} // namespace kavro
