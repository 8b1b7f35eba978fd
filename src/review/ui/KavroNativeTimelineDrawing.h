#pragma once

// Paints the vertical review timeline from its controller's state: the
// background and ruler column, the sections with their numbers, cut marks and
// keep toggles, each section's words in rows lit as the playhead passes, the
// audio level bars, the time ruler, the playhead and the selected section's
// trim handles. Everything is drawn in visible-area coordinates (y = 0 at the
// top of what is shown) and only what is visible is drawn. Main thread only.

#include "review/KavroTimelineNativeController.h"
#include "style/KavroAppearance.h"

#include <QtGui/QColor>
#include <QtGui/QFont>

class QPainter;

namespace kavro {

// The timeline's colours for one appearance. Dark is the timeline's own dark
// look; light keeps the same roles on a light ground; increased contrast
// strengthens outlines, muted text, ticks and the words of cut sections.
struct KavroNativeTimelinePalette {
    QColor accent;             // kept audio, selection, playhead, trim lines, progress of recognized kept words
    QColor cutAccent;          // cut labels, progress of cut or estimated words
    QColor mutedText;          // ruler labels, labels of kept sections, untimed kept text, levels of cut audio
    QColor handleFill;
    QColor background;
    QColor rulerColumn;
    QColor keptFill;           // alpha applied by selection
    qreal keptFillAlphaSelected = 0.95;
    qreal keptFillAlpha = 0.42;
    QColor cutFillSelected;
    QColor cutFill;
    QColor keptOutline;
    QColor cutOutline;
    qreal outlineWidth = 0.75;
    QColor toggleCutFill;
    QColor toggleOutline;
    QColor checkMark;
    QColor keptSpan;           // word span bars, with their alpha
    QColor cutSpan;
    QColor keptWord;
    QColor cutWord;
    QColor cutUntimedText;
    QColor keptHighlight;      // the current row, with its alpha
    QColor cutHighlight;
    QColor rulerTick;
    QColor handleOutline;
    QColor handleText;

    static KavroNativeTimelinePalette forAppearance(const KavroAppearanceState& appearance);
};

// The four sizes the timeline's text uses, of one family.
struct KavroNativeTimelineFonts {
    QFont word;     // 13: the words of the transcript rows
    QFont handle;   // 12: trim handle labels
    QFont label;    // 9: section labels and ruler labels
    QFont check;    // 15: the keep toggle's check mark

    // Sizes are in the same unit as the timeline's geometry (device-independent
    // pixels), so a word fits its 18-pixel row whatever the screen's dots per inch.
    static KavroNativeTimelineFonts from(const QFont& base);
    // From the desktop's general font, made once for the process.
    static const KavroNativeTimelineFonts& system();
};

class KavroNativeTimelineDrawing {
public:
    static constexpr double rowJoinGap = 0.32;          // seconds between words of one row
    static constexpr qreal rowJoinSpan = 22;            // points from the row's first word
    static constexpr qreal rowMergeSpan = 17;           // a last row shorter than this joins the one before
    static constexpr qreal rowMinimumSpan = 15;         // a timed row shorter than this is not drawn
    static constexpr qreal wordSpacing = 4;
    static constexpr qreal levelBarsX = 43;
    static constexpr qreal untimedTextMaximumHeight = 90;

    explicit KavroNativeTimelineDrawing(KavroNativeTimelineFonts fonts = KavroNativeTimelineFonts::system(),
                                        KavroNativeTimelinePalette palette =
                                            KavroNativeTimelinePalette::forAppearance({}));

    const KavroNativeTimelineFonts& fonts() const { return m_fonts; }
    const KavroNativeTimelinePalette& palette() const { return m_palette; }
    void setPalette(const KavroNativeTimelinePalette& palette) { m_palette = palette; }

    // Lays out one section's tokens (time order) into rows of words measured in
    // the word font: a word joins the last row when both it and the row's last
    // word are timed, it starts less than 0.32 s after the row's latest end,
    // less than 22 points below the row's first start, and the row still fits
    // the width; a short last row joins the row before under the same gap and
    // width rules.
    static QList<KavroNativeTranscriptRow> layoutTranscriptRows(const QFont& wordFont,
                                                                const QList<KavroTimedTranscript::Token>& tokens,
                                                                qreal width, double pixelsPerSecond);
    // The layout the controller caches, in this drawing's word font.
    KavroTimelineNativeController::RowLayout rowLayout() const;

    // Draws the whole visible area (`controller.width()` × `controller.height()`);
    // nothing without a configuration.
    void draw(QPainter& painter, KavroTimelineNativeController& controller) const;

    void drawSectionTranscript(QPainter& painter, KavroTimelineNativeController& controller, qint64 sectionID,
                               bool keep, const QRectF& rect) const;
    void drawLevels(QPainter& painter, const KavroTimelineNativeController& controller) const;
    void drawRuler(QPainter& painter, const KavroTimelineNativeController& controller) const;

    // The handle's text: "≡  Start 1:05.250".
    static QString handleLabel(KavroClipTrimming::Boundary boundary, double sourceTime);
    // The ruler's tick spacing in seconds for a zoom.
    static double tickSpacing(double pixelsPerSecond);

private:
    void drawBoxedText(QPainter& painter, const QString& text, const QFont& font, const QColor& color,
                       const QRectF& box) const;
    void drawWrappedText(QPainter& painter, const QString& text, const QColor& color, const QRectF& box) const;

    KavroNativeTimelineFonts m_fonts;
    KavroNativeTimelinePalette m_palette;
};

} // namespace kavro
