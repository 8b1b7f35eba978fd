#pragma once

#include "coordination/KavroPrompterScroll.h"
#include "protocol/TeleprompterState.h"

#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>
#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <atomic>
#include <memory>
#include <optional>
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
// size, spacing, width and scale and keeps the lines in and next to the view
// as ready images. The layout is made on a worker thread, and so are the
// blank line images (fresh memory is slow to hand out); until a new layout
// arrives the previous one stays on screen, and a new script and a seek that
// came with it reach the scroll rules only with the new layout's height.
// Line images are drawn between frames, one line per turn of the event loop
// (visible lines nearest the reading line first), never while painting: a
// frame only fills the black and places the images it has, so no change
// costs a frame more than the steady ones, and the lines appear over the
// next few frames.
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

    // Draws the image of the most wanted line that has none: the visible lines
    // nearest the reading line first, then the line beyond either edge of the
    // view. Blank images come from a worker: when none is spare, or there are
    // fewer than a whole view needs, it asks for one more. False when nothing
    // is left to do on this thread now. The canvas calls it between frames on
    // its own; tests and the benchmark call it directly.
    bool prepareNextLine();
    // A layout is being made on a worker.
    bool layingOut() const { return m_pendingKey.has_value(); }
    // A layout or a blank line image is being made on a worker.
    bool waitsForWorker() const { return layingOut() || m_imageJobRunning; }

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
    // What a worker makes of a layout key.
    struct LaidOut {
        std::unique_ptr<QTextLayout> layout;
        std::vector<Line> lines;
        double height = 0;
        double tallest = 0;
    };

    struct LineImage {
        QImage image;
        QRect used; // the part showing the line, in device pixels
        bool mirrored = false;
    };
    // Indices into m_lines: [first, end) meet the rectangle.
    struct LineRange {
        std::size_t first = 0;
        std::size_t end = 0;
    };

    void advanceInterval();
    bool hasScript() const { return !m_state.script.isEmpty(); }
    LayoutKey layoutKey() const;
    // Starts a layout on a worker when the key differs from the one shown and
    // the one being made.
    void requestLayout();
    // The script's font at `pixelSize`, a new one on every call.
    QFont textFont(int pixelSize) const;
    // Forgets the layout being made: its result is dropped when it arrives.
    void abandonLayout();
    // Runs on a worker; none when `generation` stopped being the current one.
    static std::shared_ptr<LaidOut> layOut(const LayoutKey& key, QFont font,
                                           const std::atomic<quint64>& current, quint64 generation);
    QCoro::Task<> awaitLayout(LayoutKey key, QFont font, quint64 generation);
    // Shows a layout that arrived and lets the scroll rules follow it.
    void adoptLayout(LayoutKey key, LaidOut laidOut);
    // The state the scroll rules follow: until the layout of the state's
    // script (and of any change of size) is shown, the script and the seek
    // they last had, so a seek that comes with a new script is applied with
    // the new script's height.
    TeleprompterState scrollState(const TeleprompterState& state) const;
    bool layoutIsCurrent() const;
    // Asks a worker for a blank line image of the current layout's size.
    void requestLineImage();
    QCoro::Task<> awaitLineImage(QSize size, qreal devicePixelRatio);
    // The text column's top in canvas coordinates.
    double textTop() const;
    // The lines meeting the canvas rows top...bottom.
    LineRange linesBetween(double top, double bottom) const;
    // The lines images are kept for: those in the view and one either side.
    LineRange wantedLines() const;
    struct WantedLine {
        const Line* line = nullptr;
        bool visible = false;
    };
    // The wanted line to draw next, none when all have their images.
    std::optional<WantedLine> nextWantedLine() const;
    bool imagePoolIsShort() const;
    // Images made for another pixel ratio are dropped.
    void adoptPixelRatio(qreal devicePixelRatio);
    // How many line images the canvas keeps, spares included.
    std::size_t imagePoolSize() const;
    // The size of a line image of the current layout, in device pixels.
    QSize lineImageSize() const;
    // False when no spare image is ready.
    bool makeLineImage(const Line& line);
    // Keeps the images of the lines in `range` and spares a few of the others.
    void releaseLineImages(LineRange range);
    // Starts the between-frames drawing when a wanted line has no image.
    void scheduleLinePreparation();
    void paintText(QPainter& painter, const QRect& exposed);

    TeleprompterState m_state;
    KavroPrompterScroll m_scroll;
    QTimer m_timer;
    // A zero-interval timer: one line image per turn of the event loop.
    QTimer m_prepareTimer;
    int m_intervalPhase = 0;
    QWidget* m_placeholder = nullptr;

    std::optional<LayoutKey> m_layoutKey;
    // The layout being made on a worker and its generation; workers read the
    // current generation to stop work that is no longer wanted.
    std::optional<LayoutKey> m_pendingKey;
    quint64 m_layoutGeneration = 0;
    std::shared_ptr<std::atomic<quint64>> m_currentGeneration = std::make_shared<std::atomic<quint64>>(0);
    bool m_imageJobRunning = false;
    std::unique_ptr<QTextLayout> m_layout;
    std::vector<Line> m_lines;
    double m_layoutHeight = 0;
    int m_linePadding = 0;
    QSizeF m_lineBox;
    // Rendered lines by index, all of one pixel ratio; each is flipped to the
    // state's mirroring when it is next drawn.
    QHash<int, LineImage> m_lineImages;
    std::vector<QImage> m_spareImages;
    qreal m_lineImagesRatio = 1;
    qint64 m_renderedLines = 0;

    std::optional<QPointF> m_pressPosition;
    bool m_dragging = false;
};

} // namespace kavro
