#pragma once

// The standard frame of a camera preview on the recording screens: the
// content laid out by KavroCameraPreviewLayout (the largest area of the
// aspect ratio within the width and the maximum height), on black, clipped to
// a rounded rectangle of radius 12 with continuous corners, centred in a
// frame that takes any width it is offered.
//
// The frame is as tall as the area for its width (height-for-width); when a
// parent gives it more height, the area stays centred.

#include "camera/KavroCameraPreviewLayout.h"

#include <QtWidgets/QWidget>

namespace kavro {

class KavroCameraPreviewWidgetLayout;

class KavroCameraPreviewFrame final : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 12;

    // Takes ownership of `content`.
    KavroCameraPreviewFrame(double aspectRatio, double maximumHeight, QWidget* content, QWidget* parent = nullptr);

    double aspectRatio() const;
    double maximumHeight() const;
    // A picture of another shape (a new orientation, another camera).
    void setAspectRatio(double aspectRatio);
    void setMaximumHeight(double maximumHeight);

    QWidget* content() const { return m_content; }
    // The black, rounded preview area, in the frame's coordinates.
    QRect previewRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Area;

    void setRule(KavroCameraPreviewLayout rule);
    void placeArea();

    Area* m_area = nullptr;
    KavroCameraPreviewWidgetLayout* m_layout = nullptr;
    QWidget* m_content = nullptr;
};

} // namespace kavro
