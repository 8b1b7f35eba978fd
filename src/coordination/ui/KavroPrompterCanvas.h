#pragma once

#include "coordination/KavroPrompterScroll.h"
#include "protocol/TeleprompterState.h"

#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <memory>
#include <vector>

class QTextLayout;

namespace kavro {

class Clock;

// The teleprompter: the script in white semibold type on black, centred in a
// column between the side margins, a 2-point yellow reading line, optional
// mirroring of the text (the line stays), scrolling at the state's speed 60
// times a second while the state says it plays, draggable by hand, and
// reporting its playhead. A script without characters shows a waiting
// placeholder instead.
//
// Font size, line spacing, side margins and speed are multiplied by the
// display scale; reported heights are divided by it. The scroll rules are
// KavroPrompterScroll's; this widget lays the script out once per text,
// size, spacing, width and scale, keeps each laid-out line it has shown as a
// ready image, and per frame only fills the black and places the visible
// lines, so a long script scrolls at the cost of its visible part.
class KavroPrompterCanvas : public QWidget {
    Q_OBJECT
public:
    using PlayheadCallback = KavroPrompterScroll::PlayheadCallback;

    // The reading line's colour and height.
    static QColor readingLineColor();
    static constexpr double kReadingLineHeight = 2;
    // The drag starts once the pointer has moved this far from the press.
    static constexpr double kDragThreshold = 10;

    // Qt draws glyphs larger than 64 pixels as outlines, at a few
    // milliseconds a line; a teleprompter shows them at up to 180 points.
    // Raises the size of glyphs Qt keeps as ready images, unless the
    // environment sets it. Only takes effect before the process first draws
    // text, so the program calls it before creating its application object.
    static void cacheLargeGlyphs();

    // `clock` (not owned; the system clock when none) must outlive the canvas.
    KavroPrompterCanvas(double displayScale, PlayheadCallback onPlayhead, QWidget* parent = nullptr,
                        const Clock* clock = nullptr);
    ~KavroPrompterCanvas() override;

    // The state to draw, given on every change.
    void setState(const TeleprompterState& state);
    const TeleprompterState& state() const { return m_state; }
    double displayScale() const { return m_scroll.displayScale(); }
    const KavroPrompterScroll& scroll() const { return m_scroll; }

    // One timer event: advances the scroll, reports when due and repaints
    // when the text moved. The running timer calls it; tests and the
    // benchmark call it directly.
    void tick();
    bool timerRunning() const { return m_timer.isActive(); }

    // The laid-out script's line count and height (scaled points); 0 before
    // the first layout or while the placeholder shows.
    int lineCount() const;
    double laidOutHeight() const { return m_layoutHeight; }
    // Line images made since the canvas was created (a measure of the cache).
    qint64 renderedLineCount() const { return m_renderedLines; }

    QSize sizeHint() const override { return { 640, 400 }; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    struct LayoutKey {
        QString text;
        QString family;
        int pixelSize = 0;
        double spacing = 0;
        double columnWidth = 0;
        double scale = 0;
        bool operator==(const LayoutKey&) const = default;
    };
    struct Line {
        QRectF rect; // the line's ink box in column coordinates, alignment included
        int index = 0;
    };

    struct LineImage {
        QImage image;
        QRect used; // the part showing the line, in device pixels
    };

    void advanceInterval();
    bool hasScript() const { return !m_state.script.isEmpty(); }
    LayoutKey layoutKey() const;
    // Lays the script out again when its key changed and publishes the height.
    void updateLayout();
    const LineImage& lineImage(const Line& line, bool mirror, qreal devicePixelRatio);
    // Keeps the images of lines first...last and spares a few of the others.
    void releaseLineImages(int first, int last);
    void paintText(QPainter& painter, const QRect& exposed);

    TeleprompterState m_state;
    KavroPrompterScroll m_scroll;
    QTimer m_timer;
    int m_intervalPhase = 0;
    QWidget* m_placeholder = nullptr;

    std::optional<LayoutKey> m_layoutKey;
    std::unique_ptr<QTextLayout> m_layout;
    std::vector<Line> m_lines;
    double m_layoutHeight = 0;
    int m_linePadding = 0;
    QSizeF m_lineBox;
    // Rendered lines by index; all of one mirroring and pixel ratio.
    QHash<int, LineImage> m_lineImages;
    std::vector<QImage> m_spareImages;
    bool m_lineImagesMirrored = false;
    qreal m_lineImagesRatio = 1;
    qint64 m_renderedLines = 0;

    std::optional<QPointF> m_pressPosition;
    bool m_dragging = false;
};

} // namespace kavro
