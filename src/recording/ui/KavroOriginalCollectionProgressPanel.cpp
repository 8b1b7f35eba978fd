/*
 * Draws the progress of collecting a recording's original: a header, a checklist of step cells, a
 * byte and percent bar with a time-left line, a waiting row with a spinner, and a detail line.
 * `setProgress` stores the progress and its action state, and `refresh` derives every widget from
 * them. A remaining-time estimate is fed only while the panel is on screen: a show resets the
 * estimate and starts a ticker coroutine, which feeds the last observed progress into the estimate
 * at each interval, and a hide stops the ticker and clears the estimate. Accessible values come
 * from a widget property that is read through a custom accessibility factory.
 */
#include "recording/ui/KavroOriginalCollectionProgressPanel.h"

#include "base/CancellationToken.h"
#include "base/Clock.h"
#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QPointer>
#include <QtGui/QAccessible>
#include <QtGui/QFontDatabase>
#include <QtGui/QHideEvent>
#include <QtGui/QShowEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <utility>
#include <cmath>

namespace kavro {

namespace {

using Text = KavroCollectionProgressText;

// The name of the dynamic property that holds a widget's spoken value; a widget gets the custom
// accessible interface only if it has this property.
constexpr auto kValueProperty = "kavroAccessibleValue";
constexpr qreal kBadgeSide = 25;
constexpr qreal kConnectorHeight = 2;

// Widgets whose spoken value is a text of ours (a checklist step's mark, the
// bar's "37 percent") rather than what Qt would read for them.
class ValueAccessible final : public QAccessibleWidget {
public:
    // The interface reports the property as its Value text and answers every other text query the
    // way a plain QAccessibleWidget does.
    ValueAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return widget()->property(kValueProperty).toString();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* valueAccessibleFactory(const QString&, QObject* object)
{
    // Returning null for any other object lets Qt fall back to its usual interface.
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || !widget->property(kValueProperty).isValid())
        return nullptr;
    // Progress bars keep the ProgressBar role; every other marked widget is announced as static
    // text.
    const auto role = qobject_cast<QProgressBar*>(widget) ? QAccessible::ProgressBar : QAccessible::StaticText;
    return new ValueAccessible(widget, role);
}

void setAccessibleValue(QWidget* widget, const QString& value)
{
    // An unchanged value is neither stored again nor announced again.
    if (widget->property(kValueProperty).toString() == value)
        return;
    widget->setProperty(kValueProperty, value);
    // A value change event is sent only when an accessibility client is active.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(widget, value);
        QAccessible::updateAccessibility(&event);
    }
}

// Marks a widget before anything asks for its accessible interface: Qt makes
// one per object and keeps it.
void markAccessibleValue(QWidget* widget)
{
    // The function-local static installs the factory once, on the first mark.
    static const bool installed = [] {
        QAccessible::installFactory(valueAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // Setting an empty string already makes the property valid, which is the test the factory
    // uses.
    widget->setProperty(kValueProperty, QString());
}

QColor secondaryColor(const QWidget* widget)
{
    return kavroToneColor(KavroTextTone::secondary, widget->palette(), KavroAppearance::shared().state());
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

QFont monospacedDigits(const QFont& like)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(like.pointSizeF());
    return font;
}

// A small indeterminate activity indicator: a ring with a turning arc.
class ActivityIndicator final : public QWidget {
public:
    ActivityIndicator()
    {
        setFixedSize(16, 16);
        setAccessibleName(QStringLiteral("In progress"));
    }

protected:
    // At 80 ms per tick and 30 degrees per step, the arc makes one full turn in 12 ticks, which is
    // 960 ms.
    void showEvent(QShowEvent*) override { m_timer = startTimer(80); }
    void hideEvent(QHideEvent*) override
    {
        // The timer is killed on hide, so a hidden indicator does not repaint.
        if (m_timer)
            killTimer(m_timer);
        m_timer = 0;
    }
    void timerEvent(QTimerEvent*) override
    {
        m_angle = (m_angle + 30) % 360;
        update();
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        const QColor color = secondaryColor(this);
        painter.setPen(QPen(withAlpha(color, 0.25), 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt measures arc angles in sixteenths of a degree; the start angle is negated so that a
        // growing `m_angle` turns the 100-degree arc clockwise.
        painter.drawArc(ring, -m_angle * 16, 100 * 16);
    }

private:
    int m_timer = 0;
    int m_angle = 0;
};

// This clock is used only when the ticking passed in has no clock.
const Clock& systemClock()
{
    static const SystemClock system;
    return system;
}

} // namespace

// One step of the checklist: the track (a connector, the badge, a connector)
// above the step's title, drawn in one piece so that the connectors of
// neighbouring cells meet.
class KavroOriginalCollectionProgressPanel::StepCell final : public QWidget {
public:
    explicit StepCell(Stage stage) : m_stage(stage)
    {
        setObjectName(QStringLiteral("collectionStep%1").arg(static_cast<int>(stage)));
        // The mark is set in the constructor, before anything can ask for this cell's accessible
        // interface.
        markAccessibleValue(this);
        setAccessibleName(KavroCapturePresentationPolicy::title(stage));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFont(kavroFont(KavroTextStyle::caption, font()));
    }

    Stage stage() const { return m_stage; }
    StepState state() const { return m_state; }
    void setState(StepState state)
    {
        m_state = state;
        setAccessibleValue(this, Text::accessibilityValue(state));
        update();
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(titleFont(1.0));
        // The preferred width is the wider of the badge plus 8 points (33) and the title at full
        // size; the height is the badge, a 4-point gap and one line of text.
        return {std::max(int(kBadgeSide) + 8, metrics.horizontalAdvance(title())),
                int(kBadgeSide) + 4 + metrics.height()};
    }
    QSize minimumSizeHint() const override
    {
        // The minimum assumes the title shrunk to 80 %, the smallest size `paintEvent` tries
        // before cutting it.
        return {int(kBadgeSide), int(kBadgeSide) + 4 + QFontMetrics(titleFont(0.8)).height()};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool active = m_state != StepState::pending;
        const QColor accent = guidedAccent();
        const QColor secondary = secondaryColor(this);
        const QColor primary = palette().color(QPalette::WindowText);

        // The track: the badge centred, a 2-point capsule on either side.
        const qreal centre = width() / 2.0;
        const QRectF badge(centre - kBadgeSide / 2, 0, kBadgeSide, kBadgeSide);
        const qreal midY = kBadgeSide / 2;
        // A step's connectors take the accent colour only once that step is complete.
        const QColor connector = m_state == StepState::complete ? accent : withAlpha(secondary, 0.2);
        painter.setPen(Qt::NoPen);
        const auto capsule = [&](qreal from, qreal to) {
            if (to - from <= 0)
                return;
            painter.setBrush(connector);
            painter.drawRoundedRect(QRectF(from, midY - kConnectorHeight / 2, to - from, kConnectorHeight),
                                    kConnectorHeight / 2, kConnectorHeight / 2);
        };
        // The track starts at the first badge and ends at the last.
        if (m_stage != Stage::camera)
            capsule(0, badge.left());
        if (m_stage != Stage::save)
            capsule(badge.right(), width());

        const qreal line = m_state == StepState::inProgress ? 2 : 1;
        // The circle is inset by half its stroke width so that the 2-point ring of a step in
        // progress stays inside the badge.
        const QRectF circle = badge.adjusted(line / 2, line / 2, -line / 2, -line / 2);
        if (active) {
            painter.setBrush(withAlpha(accent, 0.15));
            painter.setPen(QPen(accent, line));
        } else {
            painter.setBrush(withAlpha(secondary, 0.08));
            painter.setPen(QPen(withAlpha(secondary, 0.35), 1));
        }
        painter.drawEllipse(circle);

        const QColor content = active ? accent : secondary;
        if (m_state == StepState::complete) {
            const QPixmap check =
                kavroSymbolPixmap(QStringLiteral("checkmark"), QSize(11, 11), content, devicePixelRatioF());
            // The offsets of 5.5 centre the 11 × 11 check mark on the badge.
            painter.drawPixmap(QPointF(centre - 5.5, midY - 5.5), check);
        } else {
            QFont number = monospacedDigits(font());
            number.setBold(m_state == StepState::inProgress);
            painter.setFont(number);
            painter.setPen(content);
            // The badge number counts from 1, taken from the stage's enum value.
            painter.drawText(badge, Qt::AlignCenter, QString::number(static_cast<int>(m_stage) + 1));
        }

        // The title on one line, shrunk down to 80 % before it is cut.
        const QRectF titleArea(0, kBadgeSide + 4, width(), height() - kBadgeSide - 4);
        QFont font = titleFont(1.0);
        // This tries the scales 1.0, 0.95, 0.9, 0.85 and 0.8; the small tolerance keeps 0.8 in the
        // loop despite rounding in the repeated subtraction.
        for (double scale = 1.0; scale >= 0.8 - 1e-9; scale -= 0.05) {
            font = titleFont(scale);
            if (QFontMetrics(font).horizontalAdvance(title()) <= width())
                break;
        }
        painter.setFont(font);
        painter.setPen(active ? primary : secondary);
        // If the title is still too wide at 80 %, it is cut with an ellipsis at the right.
        const QString shown = QFontMetrics(font).elidedText(title(), Qt::ElideRight, width());
        painter.drawText(titleArea, Qt::AlignHCenter | Qt::AlignTop, shown);
    }

private:
    QString title() const { return KavroCapturePresentationPolicy::title(m_stage); }
    QFont titleFont(double scale) const
    {
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * scale);
        // The weight depends on the state, so the sizes measured here agree with the font that
        // `paintEvent` draws.
        f.setWeight(m_state == StepState::inProgress ? QFont::DemiBold : QFont::Normal);
        return f;
    }

    Stage m_stage;
    StepState m_state = StepState::pending;
};

KavroOriginalCollectionProgressPanel::KavroOriginalCollectionProgressPanel(std::optional<Progress> progress,
                                                                           KavroRecordingActionState state,
                                                                           QWidget* parent,
                                                                           KavroCollectionProgressTicking ticking)
    : KavroGlassSurface(14, std::nullopt, false, parent)
    , m_progress(std::move(progress))
    , m_state(state)
    , m_clock(ticking.clock ? *ticking.clock : systemClock())
    , m_sleeper(ticking.sleeper ? std::move(ticking.sleeper) : std::make_shared<KavroRecordingTimerSleeper>())
{
    build();
    refresh();
}

KavroOriginalCollectionProgressPanel::KavroOriginalCollectionProgressPanel(const Progress& progress, QWidget* parent,
                                                                           KavroCollectionProgressTicking ticking)
    : KavroOriginalCollectionProgressPanel(progress, recordingActionState(progress.phase), parent, std::move(ticking))
{
}

KavroOriginalCollectionProgressPanel::~KavroOriginalCollectionProgressPanel()
{
    // Cancels any running ticker so that the coroutine stops at its next check.
    stopTicker();
}

void KavroOriginalCollectionProgressPanel::build()
{
    setObjectName(QStringLiteral("originalCollectionProgress"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    m_headerSymbol = new QLabel;
    m_headerSymbol->setObjectName(QStringLiteral("collectionHeaderSymbol"));
    m_header = kavroLabel(QString(), KavroTextStyle::headline);
    m_header->setObjectName(QStringLiteral("collectionHeader"));
    header->addWidget(m_headerSymbol, 0, Qt::AlignVCenter);
    header->addWidget(m_header, 1);
    column->addLayout(header);

    auto* checklist = new QHBoxLayout;
    checklist->setSpacing(4);
    for (Stage stage : KavroCapturePresentationPolicy::allCollectionStages()) {
        auto* cell = new StepCell(stage);
        m_cells.append(cell);
        checklist->addWidget(cell, 1, Qt::AlignVCenter);
    }
    column->addLayout(checklist);

    m_transferBlock = new QWidget;
    auto* transfer = new QVBoxLayout(m_transferBlock);
    transfer->setContentsMargins(0, 0, 0, 0);
    transfer->setSpacing(4);
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("collectionBar"));
    markAccessibleValue(m_bar);
    m_bar->setAccessibleName(QStringLiteral("Original received"));
    // The bar runs from 0 to 1000, the same scale `refresh` uses when it floors the fraction.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    transfer->addWidget(m_bar);
    auto* bytesRow = new QHBoxLayout;
    m_bytes = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_bytes->setObjectName(QStringLiteral("collectionBytes"));
    m_percent = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_percent->setObjectName(QStringLiteral("collectionPercent"));
    m_percent->setWordWrap(false);
    m_percent->setFont(monospacedDigits(m_percent->font()));
    bytesRow->addWidget(m_bytes, 0, Qt::AlignVCenter);
    bytesRow->addStretch(1);
    bytesRow->addWidget(m_percent, 0, Qt::AlignVCenter);
    transfer->addLayout(bytesRow);
    m_remaining = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_remaining->setObjectName(QStringLiteral("collectionRemaining"));
    transfer->addWidget(m_remaining);
    column->addWidget(m_transferBlock);

    m_waiting = new QWidget;
    m_waiting->setObjectName(QStringLiteral("collectionWaiting"));
    auto* waiting = new QHBoxLayout(m_waiting);
    waiting->setContentsMargins(0, 0, 0, 0);
    waiting->setSpacing(8);
    waiting->addWidget(new ActivityIndicator, 0, Qt::AlignVCenter);
    m_waitingText = kavroLabel(QString(), KavroTextStyle::subheadline, KavroTextTone::secondary);
    m_waitingText->setObjectName(QStringLiteral("collectionWaitingText"));
    waiting->addWidget(m_waitingText, 1, Qt::AlignVCenter);
    column->addWidget(m_waiting);

    // The collecting service's sentence can come from another device.
    m_detail = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_detail->setObjectName(QStringLiteral("collectionDetail"));
    column->addWidget(m_detail);

    // An appearance change redraws the labels and the symbol in the colours of the new appearance.
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, [this] { refresh(); });
}

bool KavroOriginalCollectionProgressPanel::isFailed() const
{
    return m_progress && m_progress->phase == Progress::Phase::failed;
}

std::optional<double> KavroOriginalCollectionProgressPanel::transferFraction() const
{
    return m_progress ? m_progress->transferFraction() : std::nullopt;
}

std::optional<KavroOriginalCollectionProgressPanel::Stage> KavroOriginalCollectionProgressPanel::currentStage() const
{
    return KavroCapturePresentationPolicy::collectionStage(m_state);
}

QString KavroOriginalCollectionProgressPanel::headerText() const
{
    // A failed phase overrides the state's title and icon with the recovery message and a warning
    // symbol.
    return isFailed() ? QStringLiteral("The original needs recovery.") : KavroCapturePresentationPolicy::title(m_state);
}

QString KavroOriginalCollectionProgressPanel::headerSymbol() const
{
    return isFailed() ? QStringLiteral("exclamationmark.triangle") : KavroCapturePresentationPolicy::icon(m_state);
}

KavroOriginalCollectionProgressPanel::StepState KavroOriginalCollectionProgressPanel::stepState(Stage stage) const
{
    return Text::stepState(stage, currentStage());
}

std::optional<QString> KavroOriginalCollectionProgressPanel::remainingText() const
{
    return Text::remainingLine(m_estimate.remainingSeconds);
}

void KavroOriginalCollectionProgressPanel::refresh()
{
    m_header->setText(headerText());
    m_headerSymbolName = headerSymbol();
    const QColor primary = palette().color(QPalette::WindowText);
    m_headerSymbol->setPixmap(kavroSymbolPixmap(m_headerSymbolName, QSize(18, 18), primary, devicePixelRatioF()));
    // The symbol's accessible name is cleared so that it is not announced in addition to the
    // header text.
    m_headerSymbol->setAccessibleName(QString());

    for (StepCell* cell : std::as_const(m_cells))
        cell->setState(stepState(cell->stage()));

    const std::optional<double> fraction = transferFraction();
    m_transferBlock->setVisible(fraction.has_value());
    if (fraction) {
        // The fraction is floored to thousandths, so 0.3749 shows as 374 of 1000.
        m_bar->setValue(static_cast<int>(std::floor(*fraction * 1000)));
        setAccessibleValue(m_bar, Text::percentAccessibilityValue(*fraction));
        // A fraction needs a known total, so both counts are always there.
        m_bytes->setText(Text::byteRow(m_progress->receivedBytes, m_progress->totalBytes.value_or(0)));
        m_percent->setText(Text::percentText(*fraction));
        const std::optional<QString> remaining = remainingText();
        m_remaining->setVisible(remaining.has_value());
        m_remaining->setText(remaining.value_or(QString()));
    }
    // The waiting row appears only when there is no transfer fraction and the phase is not failed.
    m_waiting->setVisible(!fraction && !isFailed());
    m_waitingText->setText(KavroCapturePresentationPolicy::detail(m_state).value_or(
        QStringLiteral("Waiting for the original\u2026")));

    const QString detail = m_progress ? m_progress->detail.value_or(QString()) : QString();
    m_detail->setVisible(!detail.isEmpty());
    m_detail->setText(detail);
    QPalette palette = m_detail->palette();
    // The detail line turns to the error tone when the phase has failed, and the secondary tone
    // otherwise.
    palette.setColor(QPalette::WindowText,
                     kavroToneColor(isFailed() ? KavroTextTone::error : KavroTextTone::secondary, this->palette(),
                                    KavroAppearance::shared().state()));
    m_detail->setPalette(palette);
}

void KavroOriginalCollectionProgressPanel::setProgress(std::optional<Progress> progress,
                                                       KavroRecordingActionState state)
{
    const bool changed = progress != m_progress;
    m_progress = std::move(progress);
    m_state = state;
    // While the panel is off screen the progress is only stored; the next show starts the estimate
    // over.
    if (m_onScreen) {
        // Only a progress that differs is fed into the estimate, so an equal repeat adds no
        // sample.
        if (changed)
            observe();
        const std::optional<QUuid> operation =
            m_progress ? std::optional<QUuid>(m_progress->operationID) : std::nullopt;
        // A new operation ID, or a switch to having none, restarts the ticker for the new
        // transfer.
        if (operation != m_tickerOperation)
            startTicker();
    }
    refresh();
}

void KavroOriginalCollectionProgressPanel::setProgress(const Progress& progress)
{
    setProgress(progress, recordingActionState(progress.phase));
}

void KavroOriginalCollectionProgressPanel::observe()
{
    // `m_observed` is the value that the ticker feeds again on each tick.
    m_observed = m_progress;
    feed(m_observed);
}

void KavroOriginalCollectionProgressPanel::feed(const std::optional<Progress>& progress)
{
    // Each sample is timed with the clock's uptime.
    m_estimate.update(progress, m_clock.uptime());
    const std::optional<QString> remaining = remainingText();
    // A full refresh runs only when the time-left line would change its visibility or its text, so
    // ticks that leave it as it is update no other widget.
    if (m_remaining->isVisibleTo(this) != remaining.has_value() || m_remaining->text() != remaining.value_or(QString()))
        refresh();
}

void KavroOriginalCollectionProgressPanel::startTicker()
{
    // Stopping first cancels any earlier loop, so at most one ticker per panel is left running.
    stopTicker();
    m_tickerOperation = m_progress ? std::optional<QUuid>(m_progress->operationID) : std::nullopt;
    m_ticker = std::make_unique<CancellationToken>();
    // The coroutine gets the panel through a QPointer and the sleeper weakly, so a destroyed panel
    // ends the loop at its next check.
    tick(QPointer<KavroOriginalCollectionProgressPanel>(this), *m_ticker, m_sleeper);
}

void KavroOriginalCollectionProgressPanel::stopTicker()
{
    if (m_ticker)
        m_ticker->cancel();
    m_ticker.reset();
    m_tickerOperation.reset();
}

QCoro::Task<void> KavroOriginalCollectionProgressPanel::tick(QPointer<KavroOriginalCollectionProgressPanel> panel,
                                                             CancellationToken token,
                                                             std::weak_ptr<KavroRecordingSleeper> sleeper)
{
    for (;;) {
        // Checked before every feed, so a cancelled token or a destroyed panel stops the loop
        // before the panel is touched.
        if (token.isCancelled() || !panel)
            co_return;
        // The last progress the change handler saw, never a copy of the
        // one this ticker started with.
        panel->feed(panel->m_observed);
        // The panel's own sleeper ends the pause when it goes with the panel.
        std::optional<QCoro::Task<void>> pause = pauseOn(sleeper, tickInterval);
        // When no pause can be made, the loop ends.
        if (!pause)
            co_return;
        try {
            // An exception from the pause is swallowed and the loop goes around again, where the
            // checks above decide whether it ends.
            co_await *pause;
        } catch (...) {
            // Only cancellation ends the loop.
        }
    }
}

void KavroOriginalCollectionProgressPanel::showEvent(QShowEvent* event)
{
    KavroGlassSurface::showEvent(event);
    // A second show without a hide in between is ignored, so the ticker and the estimate are not
    // restarted.
    if (m_onScreen)
        return;
    m_onScreen = true;
    // The estimate and the observed progress are cleared so that each showing begins its estimate
    // from a fresh sample.
    m_estimate = {};
    m_observed.reset();
    observe();
    startTicker();
    refresh();
}

void KavroOriginalCollectionProgressPanel::hideEvent(QHideEvent* event)
{
    KavroGlassSurface::hideEvent(event);
    // Spontaneous hides, such as a minimised window, keep the ticker and the estimate running.
    if (event->spontaneous() || !m_onScreen)
        return;
    m_onScreen = false;
    stopTicker();
    m_estimate = {};
    m_observed.reset();
}

void KavroOriginalCollectionProgressPanel::changeEvent(QEvent* event)
{
    KavroGlassSurface::changeEvent(event);
    // A palette change recomputes the colours that `refresh` takes from the palette, including the
    // pixmap of the header symbol.
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

} // namespace kavro
