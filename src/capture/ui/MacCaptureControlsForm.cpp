/*
 * Builds the camera-controls widget: a lens picker, a zoom block with a logarithmic slider, a
 * brightness block with a linear slider, a note, a progress line and an error label. All state
 * lives in the snapshot m_controls, the host's enabled flag, m_applying, m_validationError and the
 * two prepared values. Each change ends in refresh(), which redraws every widget from that state
 * with signals blocked, so a redraw never looks like user input. User actions go through send().
 * It checks the snapshot's accepts(), sets m_applying and starts runApply(), which awaits the
 * host's action and clears the flag if the form still exists. A changed snapshot and each
 * non-spontaneous show reset the prepared values from the snapshot.
 */
#include "capture/ui/MacCaptureControlsForm.h"

#include "coordination/KavroCameraLabels.h"
#include "model/CameraSlider.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QPointer>
#include <QtGui/QFontDatabase>
#include <QtGui/QShowEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace kavro {

namespace {

using Setting = VrelV2CaptureControlCommand::Setting;

// Spacing between the form's stacked items and inside each block's column.
constexpr int kItemSpacing = 16;
// Tighter spacing between a block's title row and its slider.
constexpr int kBlockSpacing = 5;

// A function-local static, built once on first use and shared by every refusal.
const QString& refusalSentence()
{
    static const QString sentence = QStringLiteral("The camera changed. Refresh and retry.");
    return sentence;
}

// Digits of equal width, so the value beside a slider does not shift the row
// while it changes: the system's fixed-pitch font at the label's size.
void useMonospacedDigits(QLabel* label)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Keeps the label's point size, so only the glyph widths change.
    font.setPointSizeF(label->font().pointSizeF());
    label->setFont(font);
}

// Maps a position in 0...1 to a slider step, rounding to the nearest: 0.4567 becomes 456.7, which
// becomes 457.
int sliderStep(double position)
{
    return static_cast<int>(std::lround(position * MacCaptureControlsForm::kSliderSteps));
}

void placeSlider(QSlider* slider, double position)
{
    // Blocking valueChanged stops the placement from re-running the block's handler, which would
    // recompute the prepared value from the rounded step.
    const QSignalBlocker quiet(slider);
    slider->setValue(sliderStep(position));
}

} // namespace

MacCaptureControlsForm::MacCaptureControlsForm(VrelV2CaptureControls controls, bool enabled, ApplyAction apply,
                                               QWidget* parent)
    : QWidget(parent)
    , m_controls(std::move(controls))
    , m_enabled(enabled)
    , m_apply(std::move(apply))
{
    setObjectName(QStringLiteral("captureControlsForm"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(kItemSpacing);

    auto* lensRow = new QHBoxLayout;
    lensRow->addWidget(kavroLabel(QStringLiteral("Choose lens"), KavroTextStyle::body));
    m_lens = new QComboBox;
    m_lens->setObjectName(QStringLiteral("lensPicker"));
    m_lens->setAccessibleName(QStringLiteral("Choose lens"));
    // Stretch factor 1 gives the picker the row's remaining width.
    lensRow->addWidget(m_lens, 1);
    stack->addLayout(lensRow);

    // Zoom is logarithmic and brightness linear; the member-function and member-data pointers let
    // one builder wire either block to its own range and prepared value.
    m_zoomBlock = makeBlock(QStringLiteral("Zoom"), QStringLiteral("Apply zoom"), true,
                            &MacCaptureControlsForm::zoomRange, &MacCaptureControlsForm::m_zoom);
    m_zoomBlock.widget->setObjectName(QStringLiteral("zoomBlock"));
    stack->addWidget(m_zoomBlock.widget);
    m_brightnessBlock = makeBlock(QStringLiteral("Brightness"), QStringLiteral("Apply brightness"), false,
                                  &MacCaptureControlsForm::brightnessRange, &MacCaptureControlsForm::m_brightness);
    m_brightnessBlock.widget->setObjectName(QStringLiteral("brightnessBlock"));
    stack->addWidget(m_brightnessBlock.widget);

    m_note = kavroLabel(QStringLiteral("Focus, shutter speed and white balance adjust automatically."),
                        KavroTextStyle::caption, KavroTextTone::secondary);
    stack->addWidget(m_note);

    m_progress = new QWidget;
    m_progress->setObjectName(QStringLiteral("progressLine"));
    auto* progressRow = new QHBoxLayout(m_progress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0); // indeterminate
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    progressRow->addWidget(spinner);
    progressRow->addWidget(kavroLabel(QStringLiteral("Updating camera…"), KavroTextStyle::body), 1);
    stack->addWidget(m_progress);

    m_error = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::error);
    m_error->setObjectName(QStringLiteral("validationError"));
    stack->addWidget(m_error);
    // The trailing stretch keeps the items packed at the top when the form is taller than they
    // need.
    stack->addStretch(1);

    // `activated` is the user's choice only; the snapshot's own selection is
    // set without it.
    connect(m_lens, &QComboBox::activated, this, [this](int index) {
        // Item data holds the device id that listLenses() stored.
        const QString id = m_lens->itemData(index).toString();
        // The picker goes on showing the snapshot's camera until the host
        // hands over the read-back of the change.
        send(Setting::selectDevice(id));
        // refresh() also disables the controls and shows the progress line when send() started a
        // command, or shows the error when the snapshot refused it.
        refresh();
    });
    // Sends whatever value is prepared at click time; with no slider move since the last snapshot,
    // that is the camera's reported value.
    connect(m_zoomBlock.button, &QPushButton::clicked, this, [this] { send(Setting::zoom(m_zoom)); });
    connect(m_brightnessBlock.button, &QPushButton::clicked, this, [this] { send(Setting::exposureBias(m_brightness)); });
    listLenses();
    refresh();
}

MacCaptureControlsForm::Block MacCaptureControlsForm::makeBlock(const QString& title, const QString& buttonText,
                                                                bool logarithmic,
                                                                SliderRange (MacCaptureControlsForm::*range)() const,
                                                                double MacCaptureControlsForm::*prepared)
{
    Block block;
    block.widget = new QWidget;
    auto* column = new QVBoxLayout(block.widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kItemSpacing);

    auto* sliderStack = new QVBoxLayout;
    sliderStack->setSpacing(kBlockSpacing);
    auto* row = new QHBoxLayout;
    row->addWidget(kavroLabel(title, KavroTextStyle::body));
    row->addStretch(1);
    block.value = kavroLabel(QString(), KavroTextStyle::body);
    block.value->setWordWrap(false);
    useMonospacedDigits(block.value);
    row->addWidget(block.value);
    sliderStack->addLayout(row);
    block.slider = new QSlider(Qt::Horizontal);
    // Steps 0...kSliderSteps stand for positions 0...1.
    block.slider->setRange(0, kSliderSteps);
    block.slider->setAccessibleName(title);
    sliderStack->addWidget(block.slider);
    column->addLayout(sliderStack);

    block.button = new QPushButton(buttonText);
    // Keeps the button from taking the default-button role, so Return does not trigger an apply.
    block.button->setAutoDefault(false);
    column->addWidget(block.button, 0, Qt::AlignLeft);

    // Moving the slider prepares a value; nothing is sent.
    connect(block.slider, &QSlider::valueChanged, this, [this, logarithmic, range, prepared](int step) {
        // The range is read on each move because the snapshot can change; with no range the move
        // is ignored.
        if (const SliderRange bounds = (this->*range)()) {
            // Step 500 gives position 0.5, which cameraSliderValue turns into a value in the range
            // using the block's scale.
            this->*prepared = cameraSliderValue(double(step) / kSliderSteps, logarithmic, bounds->first, bounds->second);
            // refresh() updates the value label and re-places the slider from the computed value
            // with signals blocked.
            refresh();
        }
    });
    return block;
}

void MacCaptureControlsForm::showBlock(const Block& block, const SliderRange& range, bool logarithmic, double prepared,
                                       const QString& text)
{
    // The same condition send() checks, so the controls are disabled exactly when a click would be
    // ignored.
    const bool usable = m_enabled && !m_applying;
    // A block whose range is missing or invalid is hidden, and its slider is not moved.
    block.widget->setVisible(range.has_value());
    if (range)
        placeSlider(block.slider, cameraSliderPosition(prepared, logarithmic, range->first, range->second));
    block.value->setText(text);
    block.slider->setEnabled(usable);
    block.button->setEnabled(usable);
}

MacCaptureControlsForm::SliderRange MacCaptureControlsForm::zoomRange() const
{
    const auto& range = m_controls.zoomRange;
    // Rejects a missing, non-finite or empty range: 1...1 and 2...1 both yield nothing.
    if (!range || !std::isfinite(range->minimum) || !std::isfinite(range->maximum) || !(range->maximum > range->minimum))
        return std::nullopt;
    return std::make_pair(range->minimum, range->maximum);
}

MacCaptureControlsForm::SliderRange MacCaptureControlsForm::brightnessRange() const
{
    // Brightness also needs an automatic exposure mode, which exposureBiasRange checks.
    return exposureBiasRange(m_controls);
}

void MacCaptureControlsForm::listLenses()
{
    // Keeps the clear and refill from emitting the picker's signals.
    const QSignalBlocker quiet(m_lens);
    m_lens->clear();
    for (const VrelV2CaptureControls::Device& device : std::as_const(m_controls.availableDevices)) {
        const auto [title, detail] = cameraLensLabel(device);
        // refresh() selects the entry by this id through findData.
        m_lens->addItem(title + QStringLiteral(" · ") + detail, device.id);
    }
}

void MacCaptureControlsForm::setControls(VrelV2CaptureControls controls)
{
    // Compared before the move; an equal snapshot keeps unsent slider moves and only redraws.
    const bool changed = !(controls == m_controls);
    m_controls = std::move(controls);
    // The list is rebuilt even for an equal snapshot, and refresh() reselects the current device.
    listLenses();
    if (changed)
        followSnapshot();
    else
        refresh();
}

void MacCaptureControlsForm::setHostEnabled(bool enabled)
{
    m_enabled = enabled;
    refresh();
}

void MacCaptureControlsForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown by the application (not the window system restoring it): the
    // prepared values start from what the camera reports.
    if (!event->spontaneous())
        followSnapshot();
}

void MacCaptureControlsForm::followSnapshot()
{
    // Both prepared values are overwritten, discarding any unsent slider position.
    m_brightness = m_controls.bias;
    m_zoom = m_controls.zoom;
    refresh();
}

void MacCaptureControlsForm::refresh()
{
    const bool usable = m_enabled && !m_applying;

    {
        const QSignalBlocker quiet(m_lens);
        // findData gives -1 when the snapshot's device is not listed, which leaves the picker with
        // no selection.
        m_lens->setCurrentIndex(m_lens->findData(m_controls.device.id));
    }
    // With fewer than two devices there is nothing to switch to.
    m_lens->setEnabled(usable && m_controls.availableDevices.size() >= 2);

    // For example, zoom 2 shows "2.00×" and bias 0.5 shows "+0.5 EV".
    showBlock(m_zoomBlock, zoomRange(), true, m_zoom, QString::asprintf("%.2f×", m_zoom));
    showBlock(m_brightnessBlock, brightnessRange(), false, m_brightness, QString::asprintf("%+.1f EV", m_brightness));

    m_progress->setVisible(m_applying);
    // The error stays through later snapshots and refreshes; only a send that passes the check
    // clears it.
    m_error->setText(m_validationError.value_or(QString()));
    m_error->setVisible(m_validationError.has_value());
}

void MacCaptureControlsForm::send(Setting setting)
{
    // Guarded here as well because send() is public.
    if (!m_enabled || m_applying)
        return;
    VrelV2CaptureControlCommand command{m_controls.device.id, std::move(setting)};
    // A refused command never sets m_applying, so the controls stay usable.
    if (!m_controls.accepts(command)) {
        m_validationError = refusalSentence();
        refresh();
        return;
    }
    // Set before the action starts, so refresh() disables everything and a second send() returns
    // early until runApply clears it.
    m_applying = true;
    m_validationError.reset();
    refresh();
    runApply(std::move(command));
}

QCoro::Task<void> MacCaptureControlsForm::runApply(VrelV2CaptureControlCommand command)
{
    // The QPointer is nulled if the form is destroyed during the await, which the check below
    // relies on.
    QPointer<MacCaptureControlsForm> self(this);
    // The action's own copy: its captures must outlive the form if the form
    // goes while the command is on its way.
    const ApplyAction apply = m_apply;
    try {
        QCoro::Task<void> applying = apply(std::move(command));
        co_await applying;
    } catch (...) {
        // The host reports its failures; nothing may reach the event loop.
    }
    // After the await the form may be gone, so no member is touched unless self is still set.
    if (!self)
        co_return;
    // Cleared whether the action finished or threw; the snapshot is left alone here.
    m_applying = false;
    refresh();
}

} // namespace kavro
