/*
 * Lays out and paints one section's transcript words in a vertically scrolling area, and shows a
 * short word-timing label beside it. setPhrase stores the phrase and decides whether the view
 * should scroll to the current word; relayout then measures every token with the word font, lets
 * KavroTranscriptWordFlow place the words at the viewport width, and sets the scroll range from
 * the resulting height, and paintEvent draws from those cached rectangles. Resize, show and font
 * changes rerun relayout, and a pending follow waits until the view is visible so that it centres
 * against real geometry. heightForWidth reruns the layout at the width asked for and clamps the
 * result to the range set by setHeightRange.
 */
#include "review/ui/KavroTranscriptPhraseView.h"

#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {

namespace {

// Padding around each word's text: 2 points left and right, 1 above and below.
constexpr qreal kPadX = 2;
constexpr qreal kPadY = 1;
// Corner radius of the progress fill behind a word, used for both axes.
constexpr qreal kFillRadius = 3;
// The flow's width when none is known yet.
constexpr qreal kDefaultWidth = 320;

// The empty-state text uses the subheadline style at its own weight, while wordFont adds medium
// weight; layOut and paintEvent both call this, so the measured height matches what is drawn.
QFont emptyFont(const QFont& base)
{
    return kavroFont(KavroTextStyle::subheadline, base);
}

QColor secondaryColor(const QPalette& palette)
{
    return kavroToneColor(KavroTextTone::secondary, palette, KavroAppearance::shared().state());
}

// Clamps to 0..QWIDGETSIZE_MAX before rounding up, so negative or huge measurements never reach
// the int cast; e.g. 17.2 becomes 18 and -3 becomes 0.
int ceilToInt(qreal value)
{
    return static_cast<int>(std::ceil(std::clamp<qreal>(value, 0, QWIDGETSIZE_MAX)));
}

} // namespace

KavroTranscriptPhraseView::KavroTranscriptPhraseView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The viewport is not filled and the widget is translucent, so whatever lies behind the view
    // shows between the words.
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Height-for-width lets a parent layout ask how tall the wrapped words are at a given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // One element for assistive technology: the words are read as one text.
    setAccessibleName(m_phrase.accessibilityLabel());
    // Appearance changes only repaint, because colours are looked up in paintEvent and the layout
    // does not depend on them.
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, viewport(), qOverload<>(&QWidget::update));
}

QFont KavroTranscriptPhraseView::wordFont() const
{
    QFont font = kavroFont(KavroTextStyle::subheadline, this->font());
    font.setWeight(QFont::Medium);
    return font;
}

void KavroTranscriptPhraseView::setPhrase(const KavroTranscriptPhrase& phrase, std::optional<qint64> identity)
{
    // The first call always counts as a new section because m_hasIdentity starts false, even when
    // identity is nullopt and so equals the default m_identity; a new section forgets its current
    // token, scrolls to the top and asks for a follow.
    if (!m_hasIdentity || identity != m_identity) {
        m_hasIdentity = true;
        m_identity = identity;
        m_current.reset();
        m_followPending = true;
        verticalScrollBar()->setValue(0);
    }
    m_phrase = phrase;
    setAccessibleName(m_phrase.accessibilityLabel());
    // For the same section a follow is requested only when the current token changes, so repeated
    // updates with the same word leave the scroll position alone.
    const auto current = m_phrase.currentTokenID();
    if (current != m_current) {
        m_current = current;
        m_followPending = true;
    }
    // Relayout comes before the follow so scrollToCurrent works with the new phrase's rectangles
    // and scroll range.
    relayout();
    followIfPending();
    viewport()->update();
}

void KavroTranscriptPhraseView::setHeightRange(qreal minimum, qreal maximum)
{
    // A negative minimum becomes 0 and a maximum below the minimum is raised to it, so the
    // std::clamp in heightForWidth always gets a lower bound no greater than its upper bound.
    m_minimumHeight = std::max<qreal>(minimum, 0);
    m_maximumHeight = std::max(maximum, m_minimumHeight);
    updateGeometry();
}

KavroTranscriptPhraseView::Layout KavroTranscriptPhraseView::layOut(qreal width) const
{
    Layout layout;
    // An empty phrase has no word rectangles; its height is that of emptyText wrapped in the empty
    // font inside a practically unbounded rectangle, at a width of at least 1.
    if (m_phrase.tokens.isEmpty()) {
        const QFontMetricsF metrics(emptyFont(font()));
        const QRectF bounds = metrics.boundingRect(QRectF(0, 0, std::max<qreal>(width, 1), 1e9),
                                                   Qt::AlignLeft | Qt::TextWordWrap, m_phrase.emptyText());
        layout.height = bounds.height();
        return layout;
    }
    const QFontMetricsF metrics(wordFont());
    QList<QSizeF> sizes;
    sizes.reserve(m_phrase.tokens.size());
    for (const auto& token : m_phrase.tokens)
        sizes.append({metrics.horizontalAdvance(token.text) + 2 * kPadX, metrics.height() + 2 * kPadY});
    const auto arrangement = KavroTranscriptWordFlow{}.arrange(sizes, width);
    layout.words.reserve(sizes.size());
    for (qsizetype i = 0; i < sizes.size(); ++i)
        layout.words.append(QRectF(arrangement.origins[i], QSizeF(arrangement.proposedWidths[i], sizes[i].height())));
    layout.height = arrangement.size.height();
    return layout;
}

void KavroTranscriptPhraseView::relayout()
{
    // Lays out at the viewport width, or at kDefaultWidth while the viewport has no width yet.
    const Layout layout = layOut(viewport()->width() > 0 ? viewport()->width() : kDefaultWidth);
    m_wordRects = layout.words;
    m_contentHeight = layout.height;
    QScrollBar* bar = verticalScrollBar();
    // Page step is one viewport and single step one line, each at least 1; the maximum is content
    // height minus viewport height, never below 0, e.g. 250 of content in a 100-high viewport
    // scrolls 0..150.
    bar->setPageStep(std::max(viewport()->height(), 1));
    bar->setSingleStep(std::max(1, ceilToInt(QFontMetricsF(wordFont()).height())));
    bar->setRange(0, std::max(0, ceilToInt(m_contentHeight) - viewport()->height()));
    updateGeometry();
}

void KavroTranscriptPhraseView::followIfPending()
{
    // A hidden view keeps the follow pending for showEvent or resizeEvent; once visible the
    // request is consumed even when nothing scrolls because there is no current word or the phrase
    // does not follow its source.
    if (!m_followPending || !isVisible())
        return;
    m_followPending = false;
    if (m_current && m_phrase.followsSource)
        scrollToCurrent();
}

void KavroTranscriptPhraseView::scrollToCurrent()
{
    // The loop stops at the shorter of tokens and rectangles; if the current token is not found
    // the scroll position stays as it was.
    for (qsizetype i = 0; i < m_phrase.tokens.size() && i < m_wordRects.size(); ++i) {
        if (m_current && m_phrase.tokens[i].id == *m_current) {
            // The word's centre to the centre of the visible area, at once.
            const qreal top = m_wordRects[i].center().y() - viewport()->height() / 2.0;
            verticalScrollBar()->setValue(std::clamp(static_cast<int>(std::lround(top)), 0,
                                                     verticalScrollBar()->maximum()));
            return;
        }
    }
}

int KavroTranscriptPhraseView::heightForWidth(int width) const
{
    // Lays out afresh at the asked width (at least 1) rather than using the cached rectangles,
    // since a layout may ask about widths other than the current one; content taller than the
    // maximum is capped and scrolls.
    const qreal content = layOut(std::max(width, 1)).height;
    return ceilToInt(std::clamp(content, m_minimumHeight, m_maximumHeight));
}

QSize KavroTranscriptPhraseView::sizeHint() const
{
    // The hint asks for the default width and the height the words need there.
    const int width = static_cast<int>(kDefaultWidth);
    return {width, heightForWidth(width)};
}

QSize KavroTranscriptPhraseView::minimumSizeHint() const
{
    // At least about four average characters wide and the minimum of the height range tall.
    return {ceilToInt(QFontMetricsF(wordFont()).averageCharWidth() * 4), ceilToInt(m_minimumHeight)};
}

void KavroTranscriptPhraseView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
    followIfPending();
}

void KavroTranscriptPhraseView::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    relayout();
    followIfPending();
}

void KavroTranscriptPhraseView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    // A font change alters every measurement, so the rectangles and scroll range are rebuilt; no
    // follow is requested here.
    if (event->type() == QEvent::FontChange) {
        relayout();
        viewport()->update();
    }
}

void KavroTranscriptPhraseView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    // Shifting by the scroll value lets rectangles stored in content coordinates be drawn
    // directly.
    painter.translate(0, -verticalScrollBar()->value());
    const QColor primary = palette().color(QPalette::WindowText);
    const QColor secondary = secondaryColor(palette());

    if (m_phrase.tokens.isEmpty()) {
        painter.setFont(emptyFont(font()));
        painter.setPen(secondary);
        // The empty text is drawn in an area at least as tall as the viewport, aligned to its top
        // left.
        painter.drawText(QRectF(0, 0, viewport()->width(), std::max<qreal>(m_contentHeight, viewport()->height())),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_phrase.emptyText());
        return;
    }

    const KavroColorScheme scheme = KavroAppearance::shared().colorScheme();
    const QFont font = wordFont();
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    for (qsizetype i = 0; i < m_phrase.tokens.size() && i < m_wordRects.size(); ++i) {
        const auto& token = m_phrase.tokens[i];
        const QRectF word = m_wordRects[i];
        const bool estimated = token.timing == KavroTimedTranscript::Timing::estimated;
        const double progress = m_phrase.progress(token);
        // The fill covers the leading fraction of the box given by progress, e.g. 0.5 on a 44-wide
        // box fills 22; orange marks estimated timing, cyan recognized timing, with alpha from
        // fillOpacity.
        if (progress > 0) {
            QColor fill = estimated ? colors::orange(scheme) : colors::cyan(scheme);
            fill.setAlphaF(static_cast<float>(m_phrase.fillOpacity(token)));
            QPainterPath path;
            path.addRoundedRect(QRectF(word.topLeft(), QSizeF(word.width() * progress, word.height())),
                                kFillRadius, kFillRadius);
            painter.fillPath(path, fill);
        }
        // A word wider than the line is offered the line and shortened.
        const qreal textWidth = std::max<qreal>(word.width() - 2 * kPadX, 0);
        const QString text = metrics.elidedText(token.text, Qt::ElideRight, textWidth);
        // Baseline sits inside the padding: left plus kPadX, top plus kPadY plus the ascent.
        const QPointF baseline(word.left() + kPadX, word.top() + kPadY + metrics.ascent());
        painter.setPen(m_phrase.isLit(token) ? primary : secondary);
        painter.drawText(baseline, text);
        if (estimated) {
            // Estimated words get an orange underline at least 1 below the baseline and at least 1
            // thick, spanning only the drawn (possibly elided) text.
            const qreal y = baseline.y() + std::max<qreal>(metrics.underlinePos(), 1);
            painter.setPen(QPen(colors::orange(scheme), std::max<qreal>(metrics.lineWidth(), 1)));
            painter.drawLine(QPointF(baseline.x(), y), QPointF(baseline.x() + metrics.horizontalAdvance(text), y));
        }
    }
}

KavroWordTimingLabelView::KavroWordTimingLabelView(QWidget* parent)
    : QWidget(parent)
{
    // The label uses the caption2 style on top of the inherited font.
    setFont(kavroFont(KavroTextStyle::caption2, font()));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Starts with the label wordTimingLabel returns for nullopt and 0, so the view has text before
    // the first setLabel.
    setLabel(KavroReviewTranscript::wordTimingLabel(std::nullopt, 0));
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, qOverload<>(&QWidget::update));
}

void KavroWordTimingLabelView::setLabel(const KavroReviewTranscript::WordTimingLabel& label)
{
    // Geometry is refreshed only when the text changes, since sizeHint depends only on the text
    // and font; a changed warning flag or hint just needs a repaint.
    const bool resized = label.text != m_label.text;
    m_label = label;
    setAccessibleName(m_label.text);
    setAccessibleDescription(m_label.hint);
    setToolTip(m_label.hint);
    if (resized)
        updateGeometry();
    update();
}

QColor KavroWordTimingLabelView::textColor() const
{
    return m_label.warning ? colors::orange(KavroAppearance::shared().colorScheme()) : secondaryColor(palette());
}

QSize KavroWordTimingLabelView::sizeHint() const
{
    const QFontMetricsF metrics(font());
    return {ceilToInt(metrics.horizontalAdvance(m_label.text)), ceilToInt(metrics.height())};
}

QSize KavroWordTimingLabelView::minimumSizeHint() const
{
    const QFontMetricsF metrics(font());
    // The label may shrink to the width of "Word…", or to its full text when that is shorter, so
    // it can show a short elided form.
    return {std::min(sizeHint().width(), ceilToInt(metrics.horizontalAdvance(QStringLiteral("Word…")))),
            ceilToInt(metrics.height())};
}

void KavroWordTimingLabelView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QFontMetricsF metrics(font());
    painter.setPen(textColor());
    // Text is elided at the right to the current width and centred vertically.
    painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(m_label.text, Qt::ElideRight, width()));
}

} // namespace kavro
