/*
 * Sizes a camera preview frame by height-for-width and keeps one black, rounded child, Area,
 * inside it. The content widget lives in Area under a KavroCameraPreviewWidgetLayout that holds
 * the aspect-ratio rule. The frame answers its own size queries from that layout. Every change of
 * size or rule ends in placeArea, which sets Area to the rounded size for the current width,
 * centred in the frame.
 */
#include "camera/ui/KavroCameraPreviewFrame.h"

#include "camera/ui/KavroCameraPreviewWidgetLayout.h"
#include "style/KavroStyles.h"

#include <QtGui/QPainter>
#include <QtGui/QRegion>
#include <QtWidgets/QSizePolicy>

namespace kavro {

// The black, rounded area that holds the content. The mask is what clips the
// content (child widgets paint on their own); the black fill is drawn
// smoothly inside it.
class KavroCameraPreviewFrame::Area final : public QWidget {
public:
    explicit Area(QWidget* parent) : QWidget(parent) {}

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()), cornerRadius);
        // A QRegion mask has no antialiasing, so children are clipped to a polygon approximation
        // of the curve. It is in absolute pixels and must be rebuilt on every resize.
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), cornerRadius), QColor(Qt::black));
    }
};

KavroCameraPreviewFrame::KavroCameraPreviewFrame(double aspectRatio, double maximumHeight, QWidget* content,
                                                 QWidget* parent)
    : QWidget(parent), m_content(content)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    m_area = new Area(this);
    // The layout is installed on Area, so it manages the content within Area's rectangle; the
    // frame has no layout of its own and places Area by hand.
    m_layout = new KavroCameraPreviewWidgetLayout(KavroCameraPreviewLayout(aspectRatio, maximumHeight), m_area);
    if (content)
        m_layout->addWidget(content);
    // Placed here once as well, so Area has its geometry before the first resize event arrives.
    placeArea();
}

double KavroCameraPreviewFrame::aspectRatio() const
{
    return m_layout->rule().aspectRatio();
}

double KavroCameraPreviewFrame::maximumHeight() const
{
    return m_layout->rule().maximumHeight();
}

void KavroCameraPreviewFrame::setAspectRatio(double aspectRatio)
{
    setRule(KavroCameraPreviewLayout(aspectRatio, maximumHeight()));
}

void KavroCameraPreviewFrame::setMaximumHeight(double maximumHeight)
{
    setRule(KavroCameraPreviewLayout(aspectRatio(), maximumHeight));
}

void KavroCameraPreviewFrame::setRule(KavroCameraPreviewLayout rule)
{
    m_layout->setRule(rule);
    // updateGeometry tells the parent layout that sizeHint and heightForWidth changed. placeArea
    // re-centres Area at once, since the frame's own size may stay the same and bring no resize
    // event.
    updateGeometry();
    placeArea();
}

QRect KavroCameraPreviewFrame::previewRect() const
{
    return m_area->geometry();
}

QSize KavroCameraPreviewFrame::sizeHint() const
{
    return m_layout->sizeHint();
}

QSize KavroCameraPreviewFrame::minimumSizeHint() const
{
    // Zero lets parent layouts shrink the frame freely in both directions.
    return QSize(0, 0);
}

bool KavroCameraPreviewFrame::hasHeightForWidth() const
{
    return true;
}

int KavroCameraPreviewFrame::heightForWidth(int width) const
{
    return m_layout->heightForWidth(width);
}

void KavroCameraPreviewFrame::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeArea();
}

void KavroCameraPreviewFrame::placeArea()
{
    // Example: a 400×300 frame whose rule gives 400×225 for width 400 gets a 400×225 Area, with
    // the spare 75 pixels of height split above and below it.
    m_area->setGeometry(KavroCameraPreviewLayout::centred(rect(), m_layout->sizeForWidth(width())));
}

} // namespace kavro
