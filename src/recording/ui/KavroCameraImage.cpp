/*
 * Shows one decoded still in a preview frame, using a stacked layout that switches between the
 * picture and a placeholder. `setData` and `setOrientation` both end in `refresh`, which sets the
 * frame's aspect ratio from the picture, or from the orientation when there is no picture, and
 * picks which page shows.
 */
#include "recording/ui/KavroCameraImage.h"

#include "camera/ui/KavroCameraPreviewFrame.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

// The picture stretched over the whole frame (the frame already has its
// proportions).
class KavroCameraImage::Picture final : public QWidget {
public:
    // Holds a reference to the owner's image rather than a copy, so after `setData` a repaint
    // draws the new picture; the owner must outlive this child.
    explicit Picture(const QImage& image) : m_image(image) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_image.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The image is drawn into the whole widget rectangle without keeping its proportions; the
        // frame's aspect ratio is what keeps it undistorted.
        painter.drawImage(QRectF(rect()), m_image);
    }

private:
    const QImage& m_image;
};

// The frame starts at 16/9; the closing `setData` call sets the real ratio and page straight away.
KavroCameraImage::KavroCameraImage(std::optional<QByteArray> data, KavroRecordingOrientation orientation,
                                   double maximumHeight, QWidget* parent)
    : QWidget(parent)
    , m_orientation(orientation)
{
    auto* content = new QWidget;
    auto* stack = new QStackedLayout(content);
    m_picture = new Picture(m_image);
    m_picture->setObjectName(QStringLiteral("cameraImagePicture"));
    stack->addWidget(m_picture);

    m_placeholder = new QWidget;
    m_placeholder->setObjectName(QStringLiteral("cameraImagePlaceholder"));
    auto* column = new QVBoxLayout(m_placeholder);
    column->addStretch(1);
    auto* symbol = new QLabel;
    symbol->setPixmap(kavroSymbolPixmap(QStringLiteral("camera"), QSize(32, 32), QColor(255, 255, 255, 150)));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);
    for (const auto& [text, style] : {std::pair {QStringLiteral("Camera preview"), KavroTextStyle::headline},
                                      std::pair {QStringLiteral("Connect and open the selected camera."),
                                                 KavroTextStyle::caption}}) {
        auto* label = kavroLabel(text, style);
        label->setAlignment(Qt::AlignCenter);
        // On the frame's black, whatever the scheme.
        QPalette palette = label->palette();
        // The headline is solid white and the caption is white at partial alpha, fixed whatever
        // the application's scheme.
        palette.setColor(QPalette::WindowText, style == KavroTextStyle::headline ? QColor(Qt::white)
                                                                                  : QColor(255, 255, 255, 170));
        label->setPalette(palette);
        column->addWidget(label);
    }
    column->addStretch(1);
    stack->addWidget(m_placeholder);

    m_frame = new KavroCameraPreviewFrame(16.0 / 9.0, maximumHeight, content);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame);
    setData(std::move(data));
}

// Empty bytes, no bytes, bytes that fail to decode and a decoded image with zero width or height
// all give a null image, and so the placeholder.
void KavroCameraImage::setData(std::optional<QByteArray> data)
{
    QImage decoded;
    if (data && !data->isEmpty())
        decoded = QImage::fromData(*data);
    m_image = decoded.width() > 0 && decoded.height() > 0 ? decoded : QImage();
    refresh();
}

void KavroCameraImage::setOrientation(KavroRecordingOrientation orientation)
{
    m_orientation = orientation;
    refresh();
}

void KavroCameraImage::setMaximumHeight(double maximumHeight)
{
    m_frame->setMaximumHeight(maximumHeight);
}

// A 1920×1080 picture gives about 1.778. Without a picture, landscape gives 16/9 and portrait
// gives 9/16 (0.5625).
double KavroCameraImage::aspectRatio() const
{
    if (!m_image.isNull())
        return double(m_image.width()) / double(m_image.height());
    return m_orientation == KavroRecordingOrientation::landscape ? 16.0 / 9.0 : 9.0 / 16.0;
}

void KavroCameraImage::refresh()
{
    m_frame->setAspectRatio(aspectRatio());
    // Reaches the stacked layout through the picture's parent, the content widget built in the
    // constructor, instead of keeping a pointer to the layout.
    auto* stack = static_cast<QStackedLayout*>(m_picture->parentWidget()->layout());
    stack->setCurrentWidget(showsPlaceholder() ? m_placeholder : static_cast<QWidget*>(m_picture));
    // Forces a repaint, because the picture widget cannot notice that the image it references has
    // changed.
    m_picture->update();
}

} // namespace kavro
