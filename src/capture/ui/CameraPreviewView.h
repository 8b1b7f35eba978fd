#pragma once

// The on-screen camera preview of the recording screens: the capture
// session's pictures turned into the orientation the view was attached with
// and fitted into the view with their proportions kept, on black.
//
// Attach target() to the capture driver; the driver holds it weakly, so a
// view that is destroyed drops out of the session by itself.

#include "capture/CapturePreviewTarget.h"

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <memory>

namespace kavro {

class CameraPreviewView final : public QWidget {
    Q_OBJECT
public:
    explicit CameraPreviewView(QWidget* parent = nullptr);
    ~CameraPreviewView() override;

    // What the driver attaches; pictures reach it on the camera's thread.
    std::shared_ptr<CapturePreviewTarget> target() const;

    // The last picture as shown (already turned), or a null image.
    QImage currentImage() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Relay;
    void takeFrame();

    std::shared_ptr<Relay> m_relay;
    QImage m_image;
};

} // namespace kavro
