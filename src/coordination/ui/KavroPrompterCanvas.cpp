#include "coordination/ui/KavroPrompterCanvas.h"

#include "base/Async.h"
#include "base/Clock.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QPointer>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// 60 ticks a second from whole milliseconds.
constexpr int kTickIntervals[] = { 17, 17, 16 };

// Sizes that come from another device are bounded before anything is drawn
// at them, so a wild value cannot ask for a gigantic line image.
constexpr int kMaximumPixelSize = 1000;
constexpr double kMaximumSpacing = 4000;

double finiteOr(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}

// The script as one paragraph whose line ends break lines.
QString layoutText(QString script)
{
    script.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    script.replace(QLatin1Char('\n'), QChar::LineSeparator);
    script.replace(QLatin1Char('\r'), QChar::LineSeparator);
    script.replace(QChar::ParagraphSeparator, QChar::LineSeparator);
    return script;
}

QWidget* makePlaceholder(QWidget* parent)
{
    auto* placeholder = new QWidget(parent);
    placeholder->setObjectName(QStringLiteral("prompterPlaceholder"));
    placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(placeholder);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(16);
    column->addStretch(1);

    const QFont largeTitle = kavroFont(KavroTextStyle::largeTitle, placeholder->font());
    const int side = QFontMetrics(largeTitle).height();
    auto* symbol = new QLabel;
    symbol->setObjectName(QStringLiteral("prompterPlaceholderSymbol"));
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(kavroSymbolPixmap(QStringLiteral("text.viewfinder"), QSize(side, side), Qt::white,
                                        qGuiApp ? qGuiApp->devicePixelRatio() : 1.0));
    symbol->setAccessibleName(QStringLiteral("Waiting for your script"));
    column->addWidget(symbol);

    auto* title = kavroLabel(QStringLiteral("Waiting for your script"), KavroTextStyle::title2,
                             KavroTextTone::primary, true);
    auto* detail = kavroLabel(QStringLiteral("Select this device as the teleprompter from your control device."),
                              KavroTextStyle::body);
    const std::pair<QLabel*, QColor> texts[] = { { title, Qt::white }, { detail, QColor(142, 142, 147) } };
    for (const auto& [label, color] : texts) {
        label->setAlignment(Qt::AlignHCenter);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
        column->addWidget(label);
    }
    title->setObjectName(QStringLiteral("prompterPlaceholderTitle"));
    detail->setObjectName(QStringLiteral("prompterPlaceholderDetail"));
    column->addStretch(1);
    return placeholder;
}

// Turns a line image left to right in place; its used part moves with it.
template <typename LineImage>
void flip(LineImage& line)
{
    line.image.mirror(true, false);
    line.used.moveLeft(line.image.width() - line.used.x() - line.used.width());
    line.mirrored = !line.mirrored;
}

// A line image whose pages are in place: written once when made, so drawing
// into it later costs no page faults. Made on a worker, since fresh memory is
// slow to hand out here (about 5 ms a megabyte).
QImage blankLineImage(QSize size, qreal devicePixelRatio)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    return image;
}

const Clock& systemClock()
{
    static const SystemClock clock;
    return clock;
}

} // namespace

QColor KavroPrompterCanvas::readingLineColor()
{
    // The system yellow, as on a dark background.
    return QColor(255, 214, 10);
}

void KavroPrompterCanvas::cacheLargeGlyphs()
{
    // 180 points on a display of pixel ratio 2 is 360 pixels.
    if (qEnvironmentVariableIsEmpty("QT_MAX_CACHED_GLYPH_SIZE"))
        qputenv("QT_MAX_CACHED_GLYPH_SIZE", "400");
}

KavroPrompterCanvas::KavroPrompterCanvas(double displayScale, PlayheadCallback onPlayhead, QWidget* parent,
                                         const Clock* clock)
    : QWidget(parent)
    , m_scroll(displayScale, std::move(onPlayhead), clock ? *clock : systemClock())
{
    setObjectName(QStringLiteral("prompterCanvas"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(1, 1);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTickIntervals[0]);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        advanceInterval();
        tick();
    });
    m_prepareTimer.setSingleShot(true);
    m_prepareTimer.setInterval(0);
    connect(&m_prepareTimer, &QTimer::timeout, this, [this] {
        if (prepareNextLine())
            m_prepareTimer.start();
    });

    m_placeholder = makePlaceholder(this);
    m_placeholder->setGeometry(rect());
    m_placeholder->setVisible(!hasScript());
}

KavroPrompterCanvas::~KavroPrompterCanvas()
{
    // A layout still being made stops early.
    abandonLayout();
}

void KavroPrompterCanvas::setState(const TeleprompterState& state)
{
    m_state = state;
    m_placeholder->setVisible(!hasScript());
    // A hidden canvas lays out when it is shown.
    if (isVisible())
        requestLayout();
    else
        abandonLayout();
    m_scroll.setState(scrollState(m_state));
    update();
}

bool KavroPrompterCanvas::layoutIsCurrent() const
{
    return !hasScript() || (!m_pendingKey && m_layoutKey && m_layoutKey->text == m_state.script);
}

TeleprompterState KavroPrompterCanvas::scrollState(const TeleprompterState& state) const
{
    if (layoutIsCurrent())
        return state;
    TeleprompterState held = state;
    if (const std::optional<TeleprompterState>& followed = m_scroll.state()) {
        held.script = followed->script;
        held.seekToken = followed->seekToken;
        held.seekProgress = followed->seekProgress;
    } else {
        held.script.clear();
    }
    return held;
}

void KavroPrompterCanvas::tick()
{
    const double before = m_scroll.offset();
    m_scroll.tick();
    if (m_scroll.offset() != before && hasScript())
        update();
}

void KavroPrompterCanvas::advanceInterval()
{
    m_intervalPhase = (m_intervalPhase + 1) % int(std::size(kTickIntervals));
    m_timer.setInterval(kTickIntervals[m_intervalPhase]);
}

int KavroPrompterCanvas::lineCount() const
{
    return hasScript() ? int(m_lines.size()) : 0;
}

KavroPrompterCanvas::LayoutKey KavroPrompterCanvas::layoutKey() const
{
    const double scale = m_scroll.displayScale();
    const double fontSize = std::max(0.0, finiteOr(m_state.fontSize, 0));
    LayoutKey key;
    key.text = m_state.script;
    key.family = font().family();
    key.pixelSize = int(std::clamp(std::lround(fontSize * scale), 1L, long(kMaximumPixelSize)));
    key.spacing = std::clamp(finiteOr(fontSize * m_state.lineSpacingScale * scale, 0), 0.0, kMaximumSpacing);
    key.columnWidth = KavroPrompterScroll::columnWidth(width(), m_state.sideMargin, scale);
    key.scale = scale;
    return key;
}

void KavroPrompterCanvas::requestLayout()
{
    if (!hasScript()) {
        abandonLayout();
        // The column is gone, and with it its measurement.
        m_scroll.publishHeight(0);
        return;
    }
    LayoutKey key = layoutKey();
    if (m_pendingKey == key || (!m_pendingKey && m_layoutKey == key))
        return;
    if (m_layoutKey == key) {
        // Back to what is shown before the other layout arrived.
        abandonLayout();
        m_scroll.setState(scrollState(m_state));
        return;
    }
    const quint64 generation = ++m_layoutGeneration;
    m_currentGeneration->store(generation, std::memory_order_release);
    m_pendingKey = key;
    // Made here, so the worker's font shares nothing with the widget's.
    QFont font = textFont(key.pixelSize);
    awaitLayout(std::move(key), std::move(font), generation);
}

QFont KavroPrompterCanvas::textFont(int pixelSize) const
{
    QFont text = font();
    text.setPixelSize(pixelSize);
    text.setWeight(QFont::DemiBold);
    return text;
}

void KavroPrompterCanvas::abandonLayout()
{
    if (!m_pendingKey)
        return;
    m_pendingKey.reset();
    m_currentGeneration->store(++m_layoutGeneration, std::memory_order_release);
}

std::shared_ptr<KavroPrompterCanvas::LaidOut> KavroPrompterCanvas::layOut(const LayoutKey& key, QFont font,
                                                                          const std::atomic<quint64>& current,
                                                                          quint64 generation)
{
    const auto stale = [&] { return current.load(std::memory_order_acquire) != generation; };
    if (stale())
        return nullptr;
    auto result = std::make_shared<LaidOut>();
    result->layout = std::make_unique<QTextLayout>(layoutText(key.text), font);
    QTextLayout& layout = *result->layout;
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);

    double y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A resize makes a layout per step: one that is no longer wanted stops.
        if (line.lineNumber() % 32 == 0 && stale()) {
            layout.endLayout();
            return nullptr;
        }
        line.setLeadingIncluded(true);
        line.setLineWidth(key.columnWidth);
        line.setPosition(QPointF(0, y));
        result->lines.push_back({ line.naturalTextRect(), line.lineNumber() });
        result->tallest = std::max(result->tallest, line.height());
        result->height = y + line.height();
        y = result->height + key.spacing;
    }
    layout.endLayout();
    return result;
}

QCoro::Task<> KavroPrompterCanvas::awaitLayout(LayoutKey key, QFont font, quint64 generation)
{
    QPointer<KavroPrompterCanvas> self(this);
    std::shared_ptr<LaidOut> laidOut;
    try {
        // Named, not a temporary of the co_await (see docs/pitfalls.md).
        QCoro::Task<std::shared_ptr<LaidOut>> layingOut =
            runOnWorker([key, font = std::move(font), current = m_currentGeneration, generation] {
                return layOut(key, font, *current, generation);
            });
        laidOut = co_await std::move(layingOut);
    } catch (const CancellationError&) {
        laidOut = nullptr;
    }
    // A layout for a key that changed again since is dropped: a newer one is
    // on its way, or the one shown is wanted again.
    if (!self || generation != self->m_layoutGeneration || !self->m_pendingKey)
        co_return;
    if (!laidOut) {
        self->abandonLayout();
        co_return;
    }
    self->adoptLayout(std::move(key), std::move(*laidOut));
}

void KavroPrompterCanvas::adoptLayout(LayoutKey key, LaidOut laidOut)
{
    m_pendingKey.reset();
    m_layout = std::move(laidOut.layout);
    // Lines are drawn on this thread with this thread's font engines: Qt keeps
    // them per thread, and the worker's may be laying out the next script.
    // Setting the font again drops the engines the worker cached in the
    // layout and keeps the lines and their glyphs.
    m_layout->setFont(textFont(key.pixelSize));
    m_lines = std::move(laidOut.lines);
    m_layoutHeight = laidOut.height;
    m_linePadding = int(std::ceil(key.pixelSize * 0.25));
    m_lineBox = QSizeF(key.columnWidth + 2 * m_linePadding, laidOut.tallest + 2 * m_linePadding);
    // The old layout's images are drawn into again when they are large enough
    // and not much larger: a new script or a small change of size then needs
    // no fresh memory.
    for (LineImage& line : m_lineImages)
        m_spareImages.push_back(std::move(line.image));
    m_lineImages.clear();
    const QSize needed = lineImageSize();
    std::erase_if(m_spareImages, [&](const QImage& image) {
        return image.width() < needed.width() || image.height() < needed.height()
            || qint64(image.width()) * image.height() > 2 * qint64(needed.width()) * needed.height();
    });
    m_layoutKey = std::move(key);
    // A new script goes back to the top, and a seek that came with it jumps
    // into the new text: both with the new height.
    if (hasScript())
        m_scroll.setState(m_state, m_layoutHeight);
    update();
    scheduleLinePreparation();
}

double KavroPrompterCanvas::textTop() const
{
    const double readingLine = std::clamp(finiteOr(m_state.readingLinePosition, 0), 0.0, 1.0) * height();
    return readingLine - m_scroll.offset();
}

KavroPrompterCanvas::LineRange KavroPrompterCanvas::linesBetween(double top, double bottom) const
{
    // Line boxes leave out ink that reaches past them, so the search does not.
    const double origin = textTop();
    const double from = top - origin - m_linePadding;
    const double to = bottom - origin + m_linePadding;
    const auto first = std::lower_bound(m_lines.begin(), m_lines.end(), from,
                                        [](const Line& line, double y) { return line.rect.bottom() < y; });
    auto end = first;
    while (end != m_lines.end() && end->rect.top() <= to)
        ++end;
    return { std::size_t(first - m_lines.begin()), std::size_t(end - m_lines.begin()) };
}

KavroPrompterCanvas::LineRange KavroPrompterCanvas::wantedLines() const
{
    LineRange range = linesBetween(0, height());
    if (range.first == range.end)
        return range;
    // One line either side, so the line that scrolls in next is ready.
    if (range.first > 0)
        --range.first;
    range.end = std::min(range.end + 1, m_lines.size());
    return range;
}

void KavroPrompterCanvas::adoptPixelRatio(qreal devicePixelRatio)
{
    if (devicePixelRatio == m_lineImagesRatio)
        return;
    m_lineImages.clear();
    m_spareImages.clear();
    m_lineImagesRatio = devicePixelRatio;
}

std::optional<KavroPrompterCanvas::WantedLine> KavroPrompterCanvas::nextWantedLine() const
{
    const LineRange view = linesBetween(0, height());
    const LineRange wanted = wantedLines();
    // The reader looks at the reading line: the visible lines nearest it come
    // first, the lines beyond the view's edges last.
    std::optional<WantedLine> next;
    std::pair<bool, double> nextRank;
    for (std::size_t i = wanted.first; i < wanted.end; ++i) {
        const Line& line = m_lines[i];
        if (line.rect.width() <= 0 || m_lineImages.contains(line.index))
            continue;
        const std::pair<bool, double> rank{ i < view.first || i >= view.end,
                                            std::abs(line.rect.center().y() - m_scroll.offset()) };
        if (!next || rank < nextRank) {
            next = WantedLine{ &line, !rank.first };
            nextRank = rank;
        }
    }
    return next;
}

bool KavroPrompterCanvas::imagePoolIsShort() const
{
    return std::size_t(m_lineImages.size()) + m_spareImages.size() < imagePoolSize();
}

bool KavroPrompterCanvas::prepareNextLine()
{
    if (!hasScript() || m_lines.empty() || !m_layoutKey)
        return false;
    adoptPixelRatio(devicePixelRatioF());
    const std::optional<WantedLine> next = nextWantedLine();
    if (!next) {
        // Then images for a whole view of lines, so a seek never waits for
        // fresh memory: a new image costs more in page faults than the text
        // drawn into it.
        if (!imagePoolIsShort())
            return false;
        // A worker that was quick has delivered it already.
        requestLineImage();
        return !m_imageJobRunning;
    }
    // Lines that left the view give their images up before a new one is made.
    releaseLineImages(wantedLines());
    if (!makeLineImage(*next->line)) {
        requestLineImage();
        return !m_imageJobRunning;
    }
    if (next->visible)
        update();
    return true;
}

void KavroPrompterCanvas::requestLineImage()
{
    if (m_imageJobRunning)
        return;
    m_imageJobRunning = true;
    awaitLineImage(lineImageSize(), m_lineImagesRatio);
}

QCoro::Task<> KavroPrompterCanvas::awaitLineImage(QSize size, qreal devicePixelRatio)
{
    QPointer<KavroPrompterCanvas> self(this);
    QImage image;
    try {
        QCoro::Task<QImage> making =
            runOnWorker([size, devicePixelRatio] { return blankLineImage(size, devicePixelRatio); });
        image = co_await std::move(making);
    } catch (const CancellationError&) {
    }
    if (!self)
        co_return;
    self->m_imageJobRunning = false;
    // An image made for a layout or pixel ratio that changed meanwhile is
    // dropped; the next turn asks again.
    if (!image.isNull() && self->m_layoutKey && image.size() == self->lineImageSize()
        && image.devicePixelRatio() == self->m_lineImagesRatio)
        self->m_spareImages.push_back(std::move(image));
    self->scheduleLinePreparation();
}

void KavroPrompterCanvas::scheduleLinePreparation()
{
    if (m_prepareTimer.isActive() || !m_layoutKey)
        return;
    // Without a spare image a wanted line waits for the worker that makes one.
    const bool lineWaits = nextWantedLine().has_value();
    if ((lineWaits && !m_spareImages.empty()) || ((lineWaits || imagePoolIsShort()) && !m_imageJobRunning))
        m_prepareTimer.start();
}

std::size_t KavroPrompterCanvas::imagePoolSize() const
{
    // As many lines as the view shows at the layout's mean line pitch, and
    // the one beyond either edge.
    const double pitch = m_lines.size() > 1 ? (m_layoutHeight + m_layoutKey->spacing) / double(m_lines.size())
                                            : m_lineBox.height();
    if (!(pitch > 0))
        return 3;
    return std::min(m_lines.size(), std::size_t(std::ceil((height() + 2 * m_linePadding) / pitch)) + 3);
}

QSize KavroPrompterCanvas::lineImageSize() const
{
    return { int(std::ceil(m_lineBox.width() * m_lineImagesRatio)),
             int(std::ceil(m_lineBox.height() * m_lineImagesRatio)) };
}

bool KavroPrompterCanvas::makeLineImage(const Line& line)
{
    const qreal devicePixelRatio = m_lineImagesRatio;
    // Every line image of a layout has the size of its widest and tallest
    // line, so the images of lines that scrolled away are drawn into again.
    // Fresh ones come from a worker.
    if (m_spareImages.empty())
        return false;
    QImage image = std::move(m_spareImages.back());
    m_spareImages.pop_back();

    // The line's ink may reach past its box (accents, descenders of large
    // type): the image keeps a margin around it.
    const QRectF box = line.rect.adjusted(-m_linePadding, -m_linePadding, m_linePadding, m_linePadding);
    QRect used(0, 0, std::min(image.width(), int(std::ceil(box.width() * devicePixelRatio))),
               std::min(image.height(), int(std::ceil(box.height() * devicePixelRatio))));
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(used.size()) / devicePixelRatio), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(Qt::white);
        m_layout->lineAt(line.index).draw(&painter, -box.topLeft());
    }
    LineImage made{ std::move(image), used, false };
    if (m_state.mirror)
        flip(made);
    ++m_renderedLines;
    m_lineImages.insert(line.index, std::move(made));
    return true;
}

void KavroPrompterCanvas::releaseLineImages(LineRange range)
{
    for (auto it = m_lineImages.begin(); it != m_lineImages.end();) {
        if (it.key() < int(range.first) || it.key() >= int(range.end)) {
            m_spareImages.push_back(std::move(it->image));
            it = m_lineImages.erase(it);
        } else {
            ++it;
        }
    }
    // Enough spares for a whole view of new lines after a seek.
    const std::size_t pool = imagePoolSize();
    const std::size_t spares = pool > std::size_t(m_lineImages.size()) ? pool - std::size_t(m_lineImages.size()) : 0;
    if (m_spareImages.size() > spares)
        m_spareImages.resize(spares);
}

void KavroPrompterCanvas::paintText(QPainter& painter, const QRect& exposed)
{
    if (m_lines.empty())
        return;
    const double w = width();
    const double top = textTop();
    const double left = (w - m_layoutKey->columnWidth) / 2;
    const qreal ratio = devicePixelRatioF();
    const bool mirror = m_state.mirror;

    adoptPixelRatio(ratio);
    // Images of lines that left the view (keeping one line either side)
    // become the images of the lines that come in.
    releaseLineImages(wantedLines());
    const LineRange drawn = linesBetween(exposed.top(), exposed.top() + exposed.height());
    for (std::size_t i = drawn.first; i < drawn.end; ++i) {
        const Line& line = m_lines[i];
        auto found = m_lineImages.find(line.index);
        // A line without its image yet is left out of this frame.
        if (found == m_lineImages.end())
            continue;
        LineImage& image = *found;
        if (image.mirrored != mirror)
            flip(image);
        QPointF at(left + line.rect.x() - m_linePadding, top + line.rect.y() - m_linePadding);
        // Mirrored about the column's centre, which is the canvas's centre.
        if (mirror)
            at.setX(w - at.x() - image.used.width() / ratio);
        // A view of the used part, not a source rectangle: Qt blends a
        // whole image with its fastest blit, a part of one as a texture.
        QImage view(image.image.constBits() + qsizetype(image.used.y()) * image.image.bytesPerLine()
                        + qsizetype(image.used.x()) * 4,
                    image.used.width(), image.used.height(), image.image.bytesPerLine(), image.image.format());
        view.setDevicePixelRatio(ratio);
        painter.drawImage(at, view);
    }
    scheduleLinePreparation();
}

void KavroPrompterCanvas::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    if (!hasScript())
        return;
    requestLayout();
    paintText(painter, event->rect());
    const double readingLine = std::clamp(finiteOr(m_state.readingLinePosition, 0), 0.0, 1.0) * height();
    painter.fillRect(QRectF(0, readingLine, width(), kReadingLineHeight), readingLineColor());
}

void KavroPrompterCanvas::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_placeholder->setGeometry(rect());
    if (isVisible())
        requestLayout();
}

void KavroPrompterCanvas::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    requestLayout();
    m_intervalPhase = 0;
    m_timer.setInterval(kTickIntervals[0]);
    m_timer.start();
}

void KavroPrompterCanvas::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
    m_prepareTimer.stop();
}

void KavroPrompterCanvas::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange && isVisible())
        requestLayout();
}

void KavroPrompterCanvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_pressPosition = event->position();
    m_dragging = false;
}

void KavroPrompterCanvas::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressPosition)
        return;
    const QPointF translation = event->position() - *m_pressPosition;
    if (!m_dragging && std::hypot(translation.x(), translation.y()) < kDragThreshold)
        return;
    m_dragging = true;
    const double before = m_scroll.offset();
    m_scroll.dragChanged(translation.y());
    if (m_scroll.offset() != before)
        update();
}

void KavroPrompterCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_pressPosition)
        return;
    m_pressPosition.reset();
    if (std::exchange(m_dragging, false)) {
        m_scroll.dragEnded();
        update();
    }
}

} // namespace kavro
