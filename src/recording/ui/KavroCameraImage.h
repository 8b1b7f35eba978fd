#pragma once

// One still preview picture (a JPEG frame) at its own proportions, in the
// standard preview frame; without a picture that decodes to a real size, a
// placeholder of the recording orientation's proportions (16/9 or 9/16).
// Bytes that do not decode are not reported: they only show the placeholder.

#include "model/KavroRecordingOrientation.h"

#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <optional>

namespace kavro {

class KavroCameraPreviewFrame;

class KavroCameraImage final : public QWidget {
    Q_OBJECT
public:
    KavroCameraImage(std::optional<QByteArray> data, KavroRecordingOrientation orientation, double maximumHeight,
                     QWidget* parent = nullptr);

    void setData(std::optional<QByteArray> data);
    void setOrientation(KavroRecordingOrientation orientation);
    void setMaximumHeight(double maximumHeight);

    // The picture shown, or a null image while the placeholder shows.
    const QImage& image() const { return m_image; }
    bool showsPlaceholder() const { return m_image.isNull(); }
    double aspectRatio() const;
    KavroCameraPreviewFrame* frame() const { return m_frame; }

private:
    class Picture;

    void refresh();

    KavroRecordingOrientation m_orientation;
    QImage m_image;
    KavroCameraPreviewFrame* m_frame = nullptr;
    Picture* m_picture = nullptr;
    QWidget* m_placeholder = nullptr;
};

} // namespace kavro
