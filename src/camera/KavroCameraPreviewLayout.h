#pragma once

// The framing of a camera preview: the largest area of a fixed aspect ratio
// that fits a width and a maximum height. The widgets in camera/ui apply it;
// the rule itself lives here so that it is the same wherever a preview is
// laid out.

#include <QtCore/QRect>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {

class KavroCameraPreviewLayout {
public:
    KavroCameraPreviewLayout(double aspectRatio, double maximumHeight)
        : m_aspectRatio(aspectRatio), m_maximumHeight(maximumHeight)
    {
    }

    // Width divided by height of the preview area.
    double aspectRatio() const { return m_aspectRatio; }
    // The tallest the preview area may be.
    double maximumHeight() const { return m_maximumHeight; }

    // The ratio of a picture of `width` by `height` pixels shown in the given
    // orientation: at least 1 for landscape and at most 1 for portrait,
    // whichever side is the longer; 16/9 or 9/16 when a side is not positive.
    static double aspectRatio(qint32 width, qint32 height, bool landscape);

    // The size answered for a proposed width (nothing: the width is left
    // open). The height follows from the width and never exceeds the maximum
    // height; 0 by 0 unless the width, the ratio and the maximum height are
    // all finite and positive.
    QSizeF sizeThatFits(std::optional<double> proposedWidth) const;

    // Where a child of `size` goes in `bounds`: its centre on theirs.
    static QRectF centred(const QRectF& bounds, const QSizeF& size);
    // The same in whole pixels: the size kept, an odd half pixel of room
    // going to the right and bottom.
    static QRect centred(const QRect& bounds, const QSize& size);

private:
    double m_aspectRatio;
    double m_maximumHeight;
};

} // namespace kavro
