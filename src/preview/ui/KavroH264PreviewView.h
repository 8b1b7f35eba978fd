#pragma once

#include "preview/KavroCameraPreviewFrames.h"
#include "preview/KavroH264PreviewRenderRelay.h"

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <memory>
#include <mutex>

namespace kavro {

// A remote camera's live preview: follows one frame store and shows its
// newest picture on the presentation clock, the whole picture scaled to fit
// on black. No picture means a black, empty view. The picture is converted
// off the main thread; the main thread only receives the last converted
// image and paints it.
class KavroH264PreviewView : public QWidget {
    Q_OBJECT
public:
    static const QString accessibleNameText; // "Live camera preview"

    explicit KavroH264PreviewView(QWidget* parent = nullptr);
    ~KavroH264PreviewView() override;

    // Follows `frames` (nothing changes for the store already followed); the
    // store's current picture is shown without waiting for the next one.
    void setFrames(const std::shared_ptr<KavroCameraPreviewFrames>& frames);

    // The picture on screen; null when blank.
    const QImage& image() const { return m_image; }

signals:
    // After each picture (or blank) has been taken over from the presentation queue.
    void imageChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Where the presentation queue leaves the last converted picture for the
    // main thread; a hand-over is posted only when none is outstanding.
    struct HandOver {
        std::mutex mutex;
        std::shared_ptr<const RGB32Picture> picture;
        bool posted = false;
        QPointer<KavroH264PreviewView> view; // main thread only
    };

    void takeHandedOver();

    std::shared_ptr<HandOver> m_handOver;
    std::shared_ptr<KavroH264PreviewRenderRelay> m_relay;
    KavroH264PreviewSubscription m_subscription;
    std::shared_ptr<const RGB32Picture> m_picture; // the pixels m_image shows
    QImage m_image;
};

} // namespace kavro
