/*
 * Paints the vertical review timeline onto a QPainter from the state a
 * KavroTimelineNativeController holds: its configuration, display document, viewport, transcript
 * rows and trim handles. A palette built per appearance and a set of four font sizes are fixed
 * when the drawing object is made. layoutTranscriptRows groups one section's tokens into rows of
 * pre-typeset words, and rowLayout hands that function to the controller, which returns the rows
 * through transcriptRows. draw paints the background and section boxes first, each followed by its
 * transcript, then the level bars and ruler, then the playhead, and the trim handles last, so each
 * later layer sits on top of the earlier ones.
 */
#include "review/ui/KavroNativeTimelineDrawing.h"

#include "model/DurationLabels.h"

#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {

namespace {

using Token = KavroTimedTranscript::Token;
using Timing = KavroTimedTranscript::Timing;

// An opaque grey by default; the value and alpha are channel fractions from 0 to 1.
QColor gray(qreal value, qreal alpha = 1)
{
    return QColor::fromRgbF(static_cast<float>(value), static_cast<float>(value), static_cast<float>(value),
                            static_cast<float>(alpha));
}

// An opaque colour from red, green and blue fractions from 0 to 1.
QColor rgb(qreal r, qreal g, qreal b)
{
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b));
}

// Takes the colour by value, so the caller's colour keeps its alpha and only the returned copy
// changes.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// One word typeset once, on a single left-to-right line: a right-to-left word
// keeps its own order inside the line but is not pushed to the far end of it.
std::shared_ptr<const QTextLayout> typesetWord(const QString& text, const QFont& font)
{
    // The layout is shared, so copying a row shares its typeset words rather than shaping them
    // again.
    auto layout = std::make_shared<QTextLayout>(text, font);
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout->setTextOption(option);
    // Keeps the full layout information after drawing, so repeated frames reuse the shaped word.
    layout->setCacheEnabled(true);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    if (line.isValid())
        line.setLineWidth(std::numeric_limits<int>::max() / 1024);
    layout->endLayout();
    return layout;
}

qreal typographicWidth(const QTextLayout& layout)
{
    // The width of the glyphs, not of the very wide line; 0 when no line was created.
    return layout.lineCount() > 0 ? layout.lineAt(0).naturalTextWidth() : 0;
}

double largestEnd(const QList<Token>& tokens)
{
    // Starts at minus infinity, so for an empty list any start minus this result is plus infinity
    // and every "gap less than" test fails.
    double end = -std::numeric_limits<double>::infinity();
    for (const Token& token : tokens)
        end = std::max(end, token.sourceEnd);
    return end;
}

// Total width of a row's words, used by the fit tests of the row layout.
qreal sum(const QList<qreal>& values)
{
    qreal total = 0;
    for (qreal value : values)
        total += value;
    return total;
}

// How far the playhead has gone through a word, 0...1; 0 when the word's
// section does not sound in the current mode or the word has no usable span.
double progressOf(const Token& token, bool sounds, double sourceTime)
{
    // The negated comparison also rejects NaN times; equal start and end would otherwise divide by
    // zero.
    if (!sounds || token.timing == Timing::unavailable || !std::isfinite(sourceTime)
        || !(token.sourceStart < token.sourceEnd))
        return 0;
    // Example: a word from 2.0 s to 2.5 s with the playhead at 2.2 s gives 0.2 / 0.5 = 0.4.
    const double p = (sourceTime - token.sourceStart) / (token.sourceEnd - token.sourceStart);
    return std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0;
}

} // namespace

// Colours --------------------------------------------------------------------

KavroNativeTimelinePalette KavroNativeTimelinePalette::forAppearance(const KavroAppearanceState& appearance)
{
    const bool contrast = appearance.increasedContrast;
    KavroNativeTimelinePalette p;
    // Any scheme other than dark gets the light palette.
    if (appearance.colorScheme == KavroColorScheme::dark) {
        p.accent = rgb(0.19, 0.83, 0.94);
        p.cutAccent = rgb(1, 0.57, 0.16);
        p.mutedText = gray(contrast ? 0.72 : 0.54);
        p.handleFill = gray(0.97);
        p.background = gray(0.055);
        p.rulerColumn = gray(0.035);
        p.keptFill = rgb(0.1, 0.28, 0.31);
        p.cutFillSelected = gray(0.2);
        p.cutFill = gray(0.12);
        p.keptOutline = gray(contrast ? 0.55 : 0.31);
        p.cutOutline = gray(contrast ? 0.48 : 0.25);
        p.toggleCutFill = gray(0.18);
        p.toggleOutline = gray(contrast ? 0.8 : 0.62);
        p.checkMark = gray(0.02);
        p.keptSpan = gray(0.43, contrast ? 0.9 : 0.55);
        p.cutSpan = gray(0.27, contrast ? 0.9 : 0.55);
        p.keptWord = gray(contrast ? 0.92 : 0.78);
        p.cutWord = gray(contrast ? 0.66 : 0.47);
        p.cutUntimedText = gray(contrast ? 0.62 : 0.4);
        p.rulerTick = gray(contrast ? 0.6 : 0.35);
        p.handleOutline = gray(0.12);
    } else {
        // The same roles on a light ground: darker accents so that progress
        // text stays readable on white, fills that tint rather than darken.
        p.accent = rgb(0.0, 0.5, 0.64);
        p.cutAccent = rgb(0.8, 0.38, 0.0);
        p.mutedText = gray(contrast ? 0.25 : 0.42);
        p.handleFill = gray(1);
        p.background = gray(0.975);
        p.rulerColumn = gray(0.93);
        p.keptFill = rgb(0.76, 0.91, 0.94);
        p.cutFillSelected = gray(0.84);
        p.cutFill = gray(0.91);
        p.keptOutline = gray(contrast ? 0.4 : 0.68);
        p.cutOutline = gray(contrast ? 0.45 : 0.74);
        p.toggleCutFill = gray(0.86);
        p.toggleOutline = gray(contrast ? 0.25 : 0.45);
        p.checkMark = gray(1);
        p.keptSpan = gray(0.55, contrast ? 0.9 : 0.55);
        p.cutSpan = gray(0.72, contrast ? 0.9 : 0.55);
        p.keptWord = gray(contrast ? 0.02 : 0.15);
        p.cutWord = gray(contrast ? 0.3 : 0.5);
        p.cutUntimedText = gray(contrast ? 0.35 : 0.55);
        p.rulerTick = gray(contrast ? 0.4 : 0.68);
        p.handleOutline = gray(contrast ? 0.12 : 0.35);
    }
    // Applied after either branch, so the outline width follows contrast in both schemes and
    // replaces the struct's default.
    p.outlineWidth = contrast ? 1 : 0.75;
    // Row highlights come from the scheme's accent, 10% opaque on kept rows and 4% on cut rows.
    p.keptHighlight = withAlpha(p.accent, 0.1);
    p.cutHighlight = withAlpha(p.accent, 0.04);
    // Near-black in both schemes, since the handle fill is near white in both.
    p.handleText = gray(0.02);
    return p;
}

// Fonts ----------------------------------------------------------------------

KavroNativeTimelineFonts KavroNativeTimelineFonts::from(const QFont& base)
{
    // Copies the base font, keeping its family and other attributes, and replaces only the size,
    // in pixels.
    const auto sized = [&](int pixels) {
        QFont font = base;
        font.setPixelSize(pixels);
        return font;
    };
    // Order follows the struct members: word 13, handle 12, label 9, check 15.
    return {sized(13), sized(12), sized(9), sized(15)};
}

const KavroNativeTimelineFonts& KavroNativeTimelineFonts::system()
{
    // A function-local static, built on the first call only; later changes to the desktop font are
    // not picked up.
    static const KavroNativeTimelineFonts fonts = from(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    return fonts;
}

KavroNativeTimelineDrawing::KavroNativeTimelineDrawing(KavroNativeTimelineFonts fonts,
                                                       KavroNativeTimelinePalette palette)
    : m_fonts(std::move(fonts))
    , m_palette(std::move(palette))
{
}

// Row layout -----------------------------------------------------------------

QList<KavroNativeTranscriptRow> KavroNativeTimelineDrawing::layoutTranscriptRows(const QFont& wordFont,
                                                                                const QList<Token>& tokens,
                                                                                qreal width, double pixelsPerSecond)
{
    // The negated comparisons also reject NaN; a zero or invalid width or zoom yields no rows at
    // all.
    if (!(width > 0) || !(pixelsPerSecond > 0))
        return {};
    QList<KavroNativeTranscriptRow> rows;
    for (const Token& token : tokens) {
        // Each word is typeset once here, and drawing reuses this layout.
        std::shared_ptr<const QTextLayout> line = typesetWord(token.text, wordFont);
        const qreal w = typographicWidth(*line);
        bool joins = false;
        if (!rows.isEmpty()) {
            const KavroNativeTranscriptRow& last = rows.last();
            // Only the row's last word is checked for timing. Example at 40 px/s: row starts at
            // 10.0 s and ends at 10.3 s, the word starts at 10.5 s: gap 0.2 < 0.32 and offset 0.5
            // × 40 = 20 < 22. With widths 30 and 25 already in the row, a 20 px word needs 20 + 4
            // × 2 + 55 = 83 px of width.
            joins = token.timing != Timing::unavailable && last.tokens.last().timing != Timing::unavailable
                && token.sourceStart - largestEnd(last.tokens) < rowJoinGap
                && (token.sourceStart - last.tokens.first().sourceStart) * pixelsPerSecond < rowJoinSpan
                && width >= w + wordSpacing * last.tokens.size() + sum(last.widths);
        }
        // An untimed token never joins, so each one starts its own row, and a timed word after it
        // starts a fresh row too.
        if (!joins)
            rows.append(KavroNativeTranscriptRow{});
        rows.last().tokens.append(token);
        rows.last().lines.append(std::move(line));
        rows.last().widths.append(w);
    }

    // Only the final row is considered, and only when it is timed. Example at 40 px/s: a last row
    // spanning 0.3 s is 12 px tall, under 17, so it merges if its gap and combined width also
    // pass; the width test counts one spacing between every pair of words.
    if (rows.size() >= 2 && rows.last().tokens.first().timing != Timing::unavailable) {
        const KavroNativeTranscriptRow& last = rows.last();
        KavroNativeTranscriptRow& before = rows[rows.size() - 2];
        const double lastStart = last.tokens.first().sourceStart;
        if ((largestEnd(last.tokens) - lastStart) * pixelsPerSecond < rowMergeSpan
            && lastStart - largestEnd(before.tokens) < rowJoinGap
            && width >= wordSpacing * (before.tokens.size() + last.tokens.size() - 1) + sum(before.widths)
                    + sum(last.widths)) {
            before.tokens.append(last.tokens);
            before.lines.append(last.lines);
            before.widths.append(last.widths);
            rows.removeLast();
        }
    }
    return rows;
}

KavroTimelineNativeController::RowLayout KavroNativeTimelineDrawing::rowLayout() const
{
    // Captures a copy of the word font, so the returned function does not refer to this drawing
    // object.
    return [font = m_fonts.word](const QList<Token>& tokens, qreal width, double pixelsPerSecond) {
        return layoutTranscriptRows(font, tokens, width, pixelsPerSecond);
    };
}

// Labels ---------------------------------------------------------------------

QString KavroNativeTimelineDrawing::handleLabel(KavroClipTrimming::Boundary boundary, double sourceTime)
{
    // Only the start boundary reads "Start"; every other boundary value reads "End".
    return QStringLiteral("\u2261  ")
        + (boundary == KavroClipTrimming::Boundary::start ? QStringLiteral("Start") : QStringLiteral("End"))
        + QLatin1Char(' ') + formatMinutesSecondsMillis(sourceTime);
}

double KavroNativeTimelineDrawing::tickSpacing(double pixelsPerSecond)
{
    // Ticks stay readable: at 120 px/s one second is at least 120 px; at 24 px/s two seconds are
    // at least 48 px; below that ticks are ten seconds apart.
    if (pixelsPerSecond >= 120)
        return 1;
    if (pixelsPerSecond >= 24)
        return 2;
    return 10;
}

void KavroNativeTimelineDrawing::drawBoxedText(QPainter& painter, const QString& text, const QFont& font,
                                               const QColor& color, const QRectF& box) const
{
    // Save and restore keep the clip, font and pen from leaking into later drawing.
    painter.save();
    painter.setClipRect(box, Qt::IntersectClip);
    painter.setFont(font);
    painter.setPen(color);
    // Text wraps inside the box and the clip cuts off whatever overflows it, instead of spilling
    // onto neighbours.
    painter.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    painter.restore();
}

void KavroNativeTimelineDrawing::drawWrappedText(QPainter& painter, const QString& text, const QColor& color,
                                                 const QRectF& box) const
{
    // The negated tests also reject NaN sizes; nothing is drawn for an empty box.
    if (!(box.width() > 0) || !(box.height() > 0))
        return;
    // Only the lines that fit the box are laid out, however long the text.
    QTextLayout layout(text, m_fonts.word);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    // The last line laid out may reach past the box's bottom; the clip below trims it.
    while (y < box.height()) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(box.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    painter.save();
    painter.setClipRect(box, Qt::IntersectClip);
    painter.setPen(color);
    // Lines were positioned from the layout's origin, so drawing at the box's top-left places the
    // first line at its top.
    layout.draw(&painter, box.topLeft());
    painter.restore();
}

// Frame ----------------------------------------------------------------------

void KavroNativeTimelineDrawing::draw(QPainter& painter, KavroTimelineNativeController& controller) const
{
    const std::optional<KavroNativeTimelineConfiguration>& configuration = controller.configuration();
    // Without a configuration or document nothing is drawn, not even the background.
    if (!configuration || !controller.displayDocument())
        return;
    const qreal width = controller.width();
    const qreal height = controller.height();
    const KavroTimelineViewport viewport = controller.currentViewport();
    const double pixelsPerSecond = viewport.pixelsPerSecond;

    // Everything below is bracketed by this save and the final restore, so render hints, pens and
    // brushes do not outlast the call.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.fillRect(QRectF(0, 0, width, height), m_palette.background);
    // The ruler column covers the left strip of the background before any section is drawn.
    painter.fillRect(QRectF(0, 0, controller.rulerWidth(), height), m_palette.rulerColumn);

    // A copy: the transcript queries below may rebuild the controller's caches.
    const QList<KavroTimelineDocument::Section> sections = controller.displayDocument()->sections();
    const std::optional<qint64> selectedID = controller.selectedID();
    // Counted before the visibility test, so a section's label is its position in the document,
    // whether or not earlier ones are shown.
    int number = 0;
    for (const KavroTimelineDocument::Section& section : sections) {
        ++number;
        const std::optional<QRectF> rect = controller.sectionRect(section.start, section.end);
        // The negated tests also skip rects with NaN edges; sections wholly above or below the
        // view are skipped.
        if (!rect || !(rect->bottom() >= 0) || !(rect->top() <= height))
            continue;
        const bool selected = selectedID == section.id;
        // Only the visible part is filled and stroked, so a section thousands
        // of pixels tall costs no more than one the size of the view.
        const QRectF shown = rect->intersected(QRectF(rect->left(), -8, rect->width(), height + 16));
        QColor fill = section.keep ? m_palette.keptFill : (selected ? m_palette.cutFillSelected : m_palette.cutFill);
        // Only kept fills change alpha with selection (0.95 selected, 0.42 otherwise); cut fills
        // use their colours as they are.
        if (section.keep)
            fill.setAlphaF(static_cast<float>(selected ? m_palette.keptFillAlphaSelected : m_palette.keptFillAlpha));
        painter.fillRect(shown, fill);
        painter.setBrush(Qt::NoBrush);
        if (selected)
            painter.setPen(QPen(m_palette.accent, 2));
        else
            painter.setPen(
                QPen(section.keep ? m_palette.keptOutline : m_palette.cutOutline, m_palette.outlineWidth));
        // Inset by half a pixel so the stroke lies on pixel centres inside the filled area.
        painter.drawRect(shown.adjusted(0.5, 0.5, -0.5, -0.5));

        // Labels and the keep toggle appear only at the controller's minimum zoom and section
        // height.
        if (pixelsPerSecond >= KavroTimelineNativeController::keepToggleMinimumZoom
            && rect->height() >= KavroTimelineNativeController::keepToggleMinimumHeight) {
            const QString label = QString::number(number) + (section.keep ? QString() : QStringLiteral(" CUT"));
            // The label box is 36 × 22 px, ending 6 px from the right edge, just below the toggle.
            drawBoxedText(painter, label, m_fonts.label, section.keep ? m_palette.mutedText : m_palette.cutAccent,
                          QRectF(rect->right() - 42, rect->top() + 29, 36, 22));
            // The toggle is 20 px square, 7 px in from the right and 6 px down from the top.
            const QRectF toggle(rect->right() - 27, rect->top() + 6, 20, 20);
            painter.setPen(QPen(m_palette.toggleOutline, 1));
            painter.setBrush(section.keep ? m_palette.accent : m_palette.toggleCutFill);
            painter.drawRoundedRect(toggle.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
            painter.setBrush(Qt::NoBrush);
            if (section.keep) {
                painter.save();
                painter.setFont(m_fonts.check);
                painter.setPen(m_palette.checkMark);
                painter.drawText(toggle, Qt::AlignCenter, QStringLiteral("\u2713"));
                painter.restore();
            }
        }
        // Drawn right after this section's box, so its words sit above the fill and beneath later
        // sections.
        drawSectionTranscript(painter, controller, section.id, section.keep, *rect);
    }

    // Levels and ruler come after every section, so they paint over the section fills.
    drawLevels(painter, controller);
    drawRuler(painter, controller);

    // The playhead is drawn only when the viewport maps its time to a row within the view: a line
    // across the full width and a 6 px dot centred on the ruler column's edge.
    if (const std::optional<double> y = viewport.offset(configuration->sourceTime); y && *y >= 0 && *y <= height) {
        painter.setPen(QPen(m_palette.accent, 1.5));
        painter.drawLine(QPointF(0, *y), QPointF(width, *y));
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_palette.accent);
        painter.drawEllipse(QRectF(controller.rulerWidth() - 3, *y - 3, 6, 6));
        painter.setBrush(Qt::NoBrush);
    }

    // Trim handles exist on screen only while a section is selected.
    if (selectedID) {
        for (const KavroNativeTrimHandle& handle : controller.trimHandles()) {
            const QRectF& box = handle.rect;
            if (!(box.bottom() >= 0) || !(box.top() <= height))
                continue;
            painter.setPen(QPen(m_palette.accent, 1));
            painter.drawLine(QPointF(4, handle.boundaryY), QPointF(width - 8, handle.boundaryY));
            // A vertical connector joins the handle box to its boundary line only when the box
            // lies wholly below or above that line.
            if (box.top() > handle.boundaryY)
                painter.drawLine(QPointF(box.center().x(), box.top()), QPointF(box.center().x(), handle.boundaryY));
            else if (box.bottom() < handle.boundaryY)
                painter.drawLine(QPointF(box.center().x(), box.bottom()),
                                 QPointF(box.center().x(), handle.boundaryY));
            painter.setBrush(m_palette.handleFill);
            painter.setPen(QPen(m_palette.handleOutline, 1));
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
            painter.setBrush(Qt::NoBrush);
            // The label is inset 9 px horizontally and 7 px vertically inside the rounded box.
            drawBoxedText(painter, handleLabel(handle.boundary, handle.sourceTime), m_fonts.handle,
                          m_palette.handleText, box.adjusted(9, 7, -9, -7));
        }
    }
    painter.restore();
}

// Section transcript ---------------------------------------------------------

void KavroNativeTimelineDrawing::drawSectionTranscript(QPainter& painter, KavroTimelineNativeController& controller,
                                                       qint64 sectionID, bool keep, const QRectF& rect) const
{
    const KavroReviewTranscriptCache* transcript = controller.timedTranscript();
    // With no transcript or configuration the section keeps only its box.
    if (!transcript || !controller.configuration())
        return;
    const auto found = transcript->tokensBySection.constFind(sectionID);
    if (found == transcript->tokensBySection.cend() || found->isEmpty())
        return;
    // Copied rather than referenced, like the sections in draw, so the list stays intact across
    // the transcriptRows call below.
    const QList<Token> tokens = *found;
    const KavroNativeTimelineConfiguration& configuration = *controller.configuration();
    const KavroTimelineViewport viewport = controller.currentViewport();
    const qreal height = controller.height();
    // A cut section counts as sounding only when playback includes cut audio.
    const bool sounds = keep || configuration.includesCutAudio;
    const double sourceTime = configuration.sourceTime;
    // Only recognized words of kept sections progress in the accent; every other timed word uses
    // the cut accent.
    const auto progressColor = [&](const Token& token) {
        return keep && token.timing == Timing::recognized ? m_palette.accent : m_palette.cutAccent;
    };

    painter.save();
    // Words are clipped 1 px inside the section's outline and to the view plus an 8 px margin,
    // like the shown rect in draw.
    painter.setClipRect(rect.adjusted(1, 1, -1, -1).intersected(QRectF(rect.left(), -8, rect.width(), height + 16)),
                        Qt::IntersectClip);

    const QColor span = keep ? m_palette.keptSpan : m_palette.cutSpan;
    for (const Token& token : tokens) {
        // Untimed tokens have no span to mark.
        if (token.timing == Timing::unavailable)
            continue;
        const std::optional<double> top = viewport.offset(token.sourceStart);
        const std::optional<double> bottom = viewport.offset(token.sourceEnd);
        if (!top || !bottom || !(*bottom >= 0) || !(*top <= height))
            continue;
        // A 3 px bar 4 px in from the left edge, at least 1 px tall so very short words still
        // show.
        painter.fillRect(QRectF(rect.left() + 4, *top, 3, std::max(*bottom - *top, 1.0)), span);
        // Example: a word from 2.0 s to 2.5 s at 40 px/s spans 20 px; with the playhead at 2.2 s,
        // p = 0.4 fills the top 8 px.
        const double p = progressOf(token, sounds, sourceTime);
        if (p > 0)
            painter.fillRect(QRectF(rect.left() + 4, *top, 3, std::max(p * (*bottom - *top), 0.0)),
                             progressColor(token));
    }

    // Words are written only at the zoom that also shows the labels and toggle.
    if (viewport.pixelsPerSecond >= KavroTimelineNativeController::keepToggleMinimumZoom) {
        // Leaves the 13 px left inset plus room for the label and toggle at the right; never
        // negative.
        const qreal textWidth = std::max<qreal>(rect.width() - 54, 0);
        const QList<KavroNativeTranscriptRow> rows = controller.transcriptRows(sectionID, textWidth);
        for (const KavroNativeTranscriptRow& row : rows) {
            if (row.tokens.isEmpty())
                continue;
            const std::optional<double> rowTop = viewport.offset(row.tokens.first().sourceStart);
            const std::optional<double> rowBottom = viewport.offset(largestEnd(row.tokens));
            if (!rowTop || !rowBottom || !(*rowBottom >= 0) || !(*rowTop <= height))
                continue;

            // An untimed row has no time position, so its text is wrapped into a box at the
            // section's top, at most 90 px tall.
            if (row.tokens.first().timing == Timing::unavailable) {
                QStringList texts;
                for (const Token& token : row.tokens)
                    texts.append(token.text);
                drawWrappedText(painter, texts.join(QLatin1Char(' ')),
                                keep ? m_palette.mutedText : m_palette.cutUntimedText,
                                QRectF(rect.left() + 13, std::max<qreal>(rect.top() + 5, 0), textWidth,
                                       std::min<qreal>(rect.height() - 10, untimedTextMaximumHeight)));
                continue;
            }
            // The negated test also skips NaN spans; a timed row covering under 15 px gets no 18
            // px box.
            if (!(*rowBottom - *rowTop >= rowMinimumSpan))
                continue;
            // The box is 18 px tall, centred on the row's span from first start to latest end.
            const QRectF box(rect.left() + 13, (*rowTop + *rowBottom) / 2 - 9, textWidth, 18);

            if (sounds && std::isfinite(sourceTime)) {
                // Spans are half-open: a word ending exactly at the playhead no longer makes its
                // row current.
                const bool current = std::any_of(row.tokens.cbegin(), row.tokens.cend(), [&](const Token& token) {
                    return token.timing != Timing::unavailable && token.sourceStart < token.sourceEnd
                        && token.sourceStart <= sourceTime && sourceTime < token.sourceEnd;
                });
                if (current) {
                    QPainterPath highlight;
                    highlight.addRoundedRect(box.adjusted(-3, -1, 3, 1), 4, 4);
                    painter.fillPath(highlight, keep ? m_palette.keptHighlight : m_palette.cutHighlight);
                }
            }

            // The baseline is 13 px below the box top, within the 18 px row.
            const qreal baseline = box.top() + 13;
            qreal x = box.left();
            for (qsizetype i = 0; i < row.tokens.size(); ++i) {
                // A missing width counts as 0, and a missing layout falls back to plain text.
                const qreal wordWidth = i < row.widths.size() ? row.widths[i] : 0;
                // Room left before the box's right edge, capped at the word width plus one.
                // Example: box right 200, x 190, word 30 px gives 10 px; at zero the rest of the
                // row is past the box, so the loop stops.
                const qreal visible = std::min(std::max<qreal>(box.right() - x, 0), wordWidth + 1);
                if (!(visible > 0))
                    break;
                const QTextLayout* line = i < row.lines.size() ? row.lines[i].get() : nullptr;
                // Draws the word clipped to clipWidth from x; the second call paints the progress
                // colour over the first, revealing it from the left.
                const auto drawWord = [&](const QColor& color, qreal clipWidth) {
                    painter.save();
                    painter.setClipRect(QRectF(x, box.top(), clipWidth, 18), Qt::IntersectClip);
                    painter.setPen(color);
                    if (line && line->lineCount() > 0) {
                        // Offsetting by the line's ascent puts the typeset baseline on the row's
                        // baseline.
                        line->draw(&painter, QPointF(x, baseline - line->lineAt(0).ascent()));
                    } else {
                        painter.setFont(m_fonts.word);
                        painter.drawText(QPointF(x, baseline), row.tokens[i].text);
                    }
                    painter.restore();
                };
                drawWord(keep ? m_palette.keptWord : m_palette.cutWord, visible);
                const double p = progressOf(row.tokens[i], sounds, sourceTime);
                if (p > 0)
                    drawWord(progressColor(row.tokens[i]), std::min<qreal>(visible, p * wordWidth));
                // Advances by the full width even for a clipped word; the next visibility test
                // then ends the row.
                x += wordWidth + wordSpacing;
            }
        }
    }
    painter.restore();
}

// Level bars -----------------------------------------------------------------

void KavroNativeTimelineDrawing::drawLevels(QPainter& painter, const KavroTimelineNativeController& controller) const
{
    const std::optional<KavroNativeTimelineConfiguration>& configuration = controller.configuration();
    const KavroTimelineDocument* document = controller.displayDocument();
    // Without silence analysis there are no bars.
    if (!configuration || !document || !configuration->analysis)
        return;
    const PhoneSilenceAnalysis& analysis = *configuration->analysis;
    if (!std::isfinite(analysis.fps) || !(analysis.fps > 0) || analysis.levels.isEmpty())
        return;
    const KavroTimelineViewport viewport = controller.currentViewport();
    const double pixelsPerSecond = viewport.pixelsPerSecond;
    if (!std::isfinite(pixelsPerSecond) || !(pixelsPerSecond > 0) || !std::isfinite(viewport.sourceOffset))
        return;
    // A level of 60 or more draws a bar 37 px long on a narrow view and 61 px on a wide one.
    const qreal longest = controller.isNarrow() ? 37 : 61;
    const qsizetype count = analysis.levels.size();
    const double duration = document->sourceDuration();
    const QList<KavroTimelineDocument::Section>& sections = document->sections();
    // Rows go down in time, so the section under a row is found by walking on
    // from the one under the row above.
    qsizetype sectionIndex = 0;
    // One bar row per pixel of height, rounded up so a partial bottom pixel is covered.
    const int rows = static_cast<int>(std::ceil(controller.height()));
    for (int i = 0; i < rows; ++i) {
        // Each pixel row covers source time t0 up to t1. Example at 40 px/s from offset 10: row 4
        // covers 10.1 s to 10.125 s.
        const double t0 = viewport.sourceOffset + i / pixelsPerSecond;
        const double t1 = viewport.sourceOffset + (i + 1) / pixelsPerSecond;
        if (!(t0 >= 0) || !std::isfinite(t1) || !(t0 < duration))
            continue;
        // Frames from floor(t0 × fps) up to ceil(t1 × fps), exclusive. Example at 100 fps: 10.1 s
        // to 10.125 s reads frames 1010 to 1012; j1 is at least j0 + 1 (capped at count), so deep
        // zoom still reads one frame per row.
        const double first = std::clamp(std::floor(t0 * analysis.fps), 0.0, static_cast<double>(count));
        const qsizetype j0 = static_cast<qsizetype>(first);
        const double after = std::min(std::ceil(t1 * analysis.fps), static_cast<double>(count));
        const qsizetype j1 = std::max(static_cast<qsizetype>(std::max(after, 0.0)), std::min(j0 + 1, count));
        float level = 0;
        for (qsizetype j = j0; j < j1; ++j) {
            const float value = analysis.levels[j];
            // The row takes the loudest finite frame; a row with nothing above 0 is skipped.
            if (std::isfinite(value) && value > level)
                level = value;
        }
        if (!(level > 0))
            continue;
        // Relies on sections being in ascending time order; the index only moves forward.
        while (sectionIndex < sections.size() && sections[sectionIndex].end <= t0)
            ++sectionIndex;
        // Time between sections counts as not kept and draws muted.
        const bool kept = sectionIndex < sections.size() && sections[sectionIndex].start <= t0
            && t0 < sections[sectionIndex].end && sections[sectionIndex].keep;
        // Levels are capped at 60. Example on a wide view: level 30 gives 30 × 61 / 60 = 30.5 px;
        // each bar is 1 px tall.
        painter.fillRect(QRectF(levelBarsX, i, std::min<qreal>(level, 60) * longest / 60, 1),
                         kept ? m_palette.accent : m_palette.mutedText);
    }
}

// Ruler ----------------------------------------------------------------------

void KavroNativeTimelineDrawing::drawRuler(QPainter& painter, const KavroTimelineNativeController& controller) const
{
    const KavroTimelineDocument* document = controller.displayDocument();
    if (!document)
        return;
    const KavroTimelineViewport viewport = controller.currentViewport();
    const double pixelsPerSecond = viewport.pixelsPerSecond;
    if (!std::isfinite(pixelsPerSecond) || !(pixelsPerSecond > 0) || !std::isfinite(viewport.sourceOffset))
        return;
    const qreal height = controller.height();
    const double spacing = tickSpacing(pixelsPerSecond);
    const double first = std::max(viewport.sourceOffset, 0.0);
    // The last visible time, capped at the source's end.
    const double last = std::min(viewport.sourceOffset + height / pixelsPerSecond, document->sourceDuration());
    if (!(first <= last))
        return;
    const qreal tickEnd = controller.isNarrow() ? 84 : 108;
    // Counted, not stepped until past the end: at a far offset adding the
    // spacing might not change the time at all.
    const double firstTick = std::floor(first / spacing);
    // Example: offset 12.3 s, height 600, 24 px/s gives spacing 2, first tick index 6, last time
    // 37.3 s, so 18 − 6 + 1 = 13 ticks from 12 s to 36 s. The tiny addend keeps a tick falling
    // exactly on the last time; the count is capped at height + 2.
    const double ticks = std::min(std::floor((last + 0.0000001) / spacing) - firstTick + 1, height + 2);
    for (double n = 0; n < ticks; ++n) {
        const double time = (firstTick + n) * spacing;
        const qreal y = (time - viewport.sourceOffset) * pixelsPerSecond;
        // The first tick can fall above the view, as 12 s does in the example, and is skipped.
        if (y < 0 || y > height)
            continue;
        painter.setPen(QPen(m_palette.rulerTick, 0.5));
        // The tick runs from x 39 to 84 px narrow or 108 px wide; its label sits in the 36 px box
        // to the left.
        painter.drawLine(QPointF(39, y), QPointF(tickEnd, y));
        drawBoxedText(painter, formatMinutesSeconds(time), m_fonts.label, m_palette.mutedText,
                      QRectF(2, y - 7, 36, 14));
    }
}

} // namespace kavro
