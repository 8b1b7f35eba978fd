/*
 * Shows the recording camera's live picture in a stacked layout that holds one view at a time.
 * `chooseRecordingPreview` maps the inputs to a choice with no side effects. `refresh` gathers
 * those inputs from the router and its frame store, lets `present` replace the view when the
 * choice's kind of view changes, and then updates the view that remains. `follow` keeps one
 * subscription to the router's current frame store. From the decoding thread it posts a `refresh`
 * only when the store goes from holding a picture to holding none, or back. The destructor cancels
 * that subscription.
 */
#include "recording/ui/KavroRecordingPreviewContent.h"

#include "camera/KavroCameraService.h"
#include "preview/KavroCameraPreviewFrames.h"
#include "preview/ui/KavroH264PreviewView.h"
#include "recording/KavroRemotePreviewSource.h"
#include "recording/ui/KavroCameraImage.h"
#include "recording/ui/KavroMacPreview.h"

#include <QtGui/QImage>
#include <QtWidgets/QStackedLayout>

namespace kavro {

using Choice = KavroRecordingPreviewChoice;

KavroRecordingPreviewChoice chooseRecordingPreview(bool remote, bool hasDecodedSample,
                                                   const std::optional<QByteArray>& jpeg)
{
    if (!remote)
        return Choice::macPreview;
    if (hasDecodedSample)
        return Choice::h264;
    if (jpeg && !jpeg->isEmpty()) {
        // The bytes are fully decoded only to check that they give a picture; bytes that fail to
        // decode or have a zero size fall to the placeholder.
        const QImage image = QImage::fromData(*jpeg);
        if (image.width() > 0 && image.height() > 0)
            return Choice::jpeg;
    }
    return Choice::placeholder;
}

KavroRecordingPreviewContent::KavroRecordingPreviewContent(bool remote, KavroRecordingOrientation orientation,
                                                           KavroCameraService& camera,
                                                           KavroRemotePreviewSource& router, QWidget* parent)
    : QWidget(parent)
    , m_remote(remote)
    , m_orientation(orientation)
    , m_camera(camera)
    , m_router(router)
    , m_storeHeld(std::make_shared<std::atomic<int>>(-1))
{
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    connect(&m_camera, &KavroCameraService::changed, this, &KavroRecordingPreviewContent::refresh);
    connect(&m_router, &KavroRemotePreviewSource::changed, this, &KavroRecordingPreviewContent::refresh);
    refresh();
}

KavroRecordingPreviewContent::~KavroRecordingPreviewContent()
{
    // Once cancelled no delivery runs any more (they run under the store's
    // lock), so nothing posts to this view while it goes.
    if (m_subscription)
        m_subscription->cancel();
}

void KavroRecordingPreviewContent::setRemote(bool remote)
{
    m_remote = remote;
    refresh();
}

void KavroRecordingPreviewContent::setOrientation(KavroRecordingOrientation orientation)
{
    m_orientation = orientation;
    refresh();
}

void KavroRecordingPreviewContent::setMaximumHeight(double maximumHeight)
{
    m_maximumHeight = maximumHeight;
    if (m_image)
        m_image->setMaximumHeight(maximumHeight);
}

void KavroRecordingPreviewContent::follow(const std::shared_ptr<KavroCameraPreviewFrames>& frames)
{
    // A followed store that has since been destroyed also locks to null, so a null `frames` with a
    // live subscription falls through here and that subscription is cancelled.
    if (frames == m_followed.lock() && (frames || !m_subscription))
        return;
    if (m_subscription)
        m_subscription->cancel();
    m_subscription.reset();
    m_followed = frames;
    // A fresh counter at -1 per store means the new store's first delivery always posts a refresh,
    // since -1 matches neither 0 nor 1.
    m_storeHeld = std::make_shared<std::atomic<int>>(-1);
    if (!frames)
        return;
    // Called on the publishing thread with the store's lock held: only a
    // change between "a picture" and "none" is posted to the main thread.
    const std::shared_ptr<std::atomic<int>> held = m_storeHeld;
    // The callback only ever touches the store's own counter; `this` is used just as the target of
    // the queued call.
    m_subscription = frames->subscribe([this, held](const KavroCameraPreviewFrames::Delivery& delivery) {
        const int now = delivery.sample ? 1 : 0;
        // Example: deliveries with a picture, a picture, then none post on the first (-1 to 1),
        // skip the second (1 to 1), and post on the third (1 to 0).
        if (held->exchange(now) != now)
            QMetaObject::invokeMethod(this, &KavroRecordingPreviewContent::refresh, Qt::QueuedConnection);
    });
}

void KavroRecordingPreviewContent::refresh()
{
    // When not remote no store is followed, and `follow(nullptr)` drops any earlier subscription.
    std::shared_ptr<KavroCameraPreviewFrames> frames = m_remote ? m_router.previewFrames() : nullptr;
    follow(frames);
    // The picture is read from the store itself at this moment, not from the counter, which only
    // decides when to refresh.
    const bool hasSample = frames && frames->sample() != nullptr;
    const std::optional<QByteArray> jpeg = m_remote ? m_router.remotePreview() : std::nullopt;
    const Choice choice = chooseRecordingPreview(m_remote, hasSample, jpeg);
    present(choice);

    switch (choice) {
    case Choice::macPreview:
        // This computer's preview takes its orientation from the camera service, not from
        // `m_orientation`.
        if (m_mac->orientation() != m_camera.orientation())
            m_mac->setOrientation(m_camera.orientation());
        break;
    case Choice::h264:
        m_h264->setFrames(frames);
        break;
    case Choice::jpeg:
    case Choice::placeholder: {
        const std::optional<QByteArray> shown = choice == Choice::jpeg ? jpeg : std::nullopt;
        // Data is handed over only when the bytes change, so a publication that repeats the same
        // JPEG does not make the image load it again.
        if (shown != m_jpegShown) {
            m_jpegShown = shown;
            m_image->setData(shown);
        }
        m_image->setOrientation(m_orientation);
        break;
    }
    }
}

void KavroRecordingPreviewContent::present(KavroRecordingPreviewChoice choice)
{
    // Calling again with the same choice leaves the current view untouched.
    if (m_built && choice == m_choice)
        return;
    const bool imageFace = [](Choice c) { return c == Choice::jpeg || c == Choice::placeholder; }(choice);
    const bool hadImageFace = m_built && (m_choice == Choice::jpeg || m_choice == Choice::placeholder);
    m_built = true;
    m_choice = choice;
    // JPEG and placeholder share one `KavroCameraImage`, so moving between them keeps the view;
    // `refresh` then gives it new data or none.
    if (imageFace && hadImageFace)
        return;

    // The views of the other choices go: this computer's preview lets go of
    // the capture driver, the H.264 view of its store.
    delete m_mac;
    // At most one of the three is non-null; deleting a null pointer does nothing.
    delete m_h264;
    delete m_image;
    m_mac = nullptr;
    m_h264 = nullptr;
    m_image = nullptr;
    // Cleared so that `refresh` hands its bytes to the new image, which starts empty.
    m_jpegShown.reset();

    QWidget* view = nullptr;
    switch (choice) {
    case Choice::macPreview:
        view = m_mac = new KavroMacPreview(m_camera.local(), m_camera.orientation());
        break;
    case Choice::h264:
        view = m_h264 = new KavroH264PreviewView;
        break;
    case Choice::jpeg:
    case Choice::placeholder:
        view = m_image = new KavroCameraImage(std::nullopt, m_orientation, m_maximumHeight);
        break;
    }
    m_stack->addWidget(view);
    m_stack->setCurrentWidget(view);
}

} // namespace kavro
