/*
 * Builds the auto-edit settings card: a three-way pause pacing picker, the run button, a follow-up
 * area, a note, and an "Advanced pacing" disclosure that holds three sliders for custom pacing.
 * Every control writes straight into KavroEditModel through its setters, and the panel keeps no
 * settings of its own. The model's changed signal drives sync(), which rewrites each widget from
 * the model, blocking signals where a write could loop back into a setter. The sliders move in
 * whole steps, and stepFor turns the model's seconds into those steps. While the model is busy,
 * every direct child except the run's follow-up is disabled.
 */
#include "editor/ui/KavroAutoEditSettingsPanel.h"

#include "editor/KavroEditModel.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroDisclosure.h"
#include "style/KavroStyles.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QFontDatabase>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// The sliders move on whole steps; these are the steps per unit.
constexpr double silenceSteps = 20;  // 0.05 s
// At 100 steps per second the padding slider's 0..50 covers 0.00–0.50 s; at 20 steps per second
// the silence slider's 1..100 covers 0.05–5.00 s.
constexpr double paddingSteps = 100; // 0.01 s

// A non-finite value maps to lowest. The scaled value is held to ±1e6 before lround so the
// conversion to long cannot overflow, and the result is then clamped to the slider's range. For
// example, 0.37 s at 20 steps is 7.4, which rounds to 7 within 1..100.
int stepFor(double value, double steps, int lowest, int highest)
{
    if (!std::isfinite(value))
        return lowest;
    return static_cast<int>(std::clamp<long>(std::lround(std::clamp(value * steps, -1.0e6, 1.0e6)), lowest, highest));
}

// Takes the system fixed-width font at the size of the given font, so the digits in the value
// labels keep one width as the values change.
QFont monospacedDigits(const QFont& like)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(like.pointSizeF());
    return font;
}

} // namespace

// Each of the three pacings has a case; any other value falls through to an empty string.
QString KavroAutoEditSettingsPanel::label(KavroPausePacing pacing)
{
    switch (pacing) {
    case KavroPausePacing::natural:
        return QStringLiteral("Natural");
    case KavroPausePacing::tight:
        return QStringLiteral("Tight");
    case KavroPausePacing::custom:
        return QStringLiteral("Custom");
    }
    return {};
}

// As with label(), an unlisted value returns an empty string.
QString KavroAutoEditSettingsPanel::description(KavroPausePacing pacing)
{
    switch (pacing) {
    case KavroPausePacing::natural:
        return QStringLiteral("More room to breathe; preserves shorter pauses.");
    case KavroPausePacing::tight:
        return QStringLiteral("A quicker pace with shorter pauses between words.");
    case KavroPausePacing::custom:
        return QStringLiteral("Adjust quiet audio, pause length, and room around words below.");
    }
    return {};
}

// "again" applies only when a document exists and has at least one section; a null document or an
// empty section list gives "Run auto edit".
QString KavroAutoEditSettingsPanel::runTitle(const KavroEditModel& model)
{
    const bool hasSections = model.timelineDocument() && !model.timelineDocument()->sections().isEmpty();
    return hasSections ? QStringLiteral("Run auto edit again") : QStringLiteral("Run auto edit");
}

// All three conditions must hold: the model is not busy, an analysis is present, and the model is
// initialized.
bool KavroAutoEditSettingsPanel::runEnabled(const KavroEditModel& model)
{
    return !model.isBusy() && model.analysis().has_value() && model.initialized();
}

QString KavroAutoEditSettingsPanel::thresholdText(int thresholdDB)
{
    // For example, -40 becomes "-40 dBFS".
    return QString::asprintf("%lld", static_cast<long long>(thresholdDB)) + QStringLiteral(" dBFS");
}

QString KavroAutoEditSettingsPanel::secondsText(double seconds)
{
    // Always two decimals, so 0.05 gives "0.05 s" and 0.37 gives "0.37 s".
    return QString::asprintf("%.2f s", seconds);
}

KavroAutoEditSettingsPanel::KavroAutoEditSettingsPanel(KavroEditModel& model, QWidget* parent)
    : KavroGlassSurface(18, std::nullopt, false, parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("autoEditSettings"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);

    layout->addWidget(kavroLabel(introText, KavroTextStyle::caption, KavroTextTone::secondary));

    auto* picker = new QWidget;
    picker->setObjectName(QStringLiteral("pausePacing"));
    picker->setAccessibleName(QStringLiteral("Pause pacing"));
    picker->setToolTip(QStringLiteral("Pause pacing"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    m_pacing = new QButtonGroup(this);
    m_pacing->setExclusive(true);
    for (const KavroPausePacing pacing : {KavroPausePacing::natural, KavroPausePacing::tight, KavroPausePacing::custom}) {
        auto* segment = new QPushButton(label(pacing));
        segment->setObjectName(QStringLiteral("pacing:") + rawValue(pacing));
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The button id and the m_segments index are both the pacing's integer value. sync()
        // relies on this to check the matching segment, and the idClicked handler relies on it to
        // cast the id back to a pacing.
        m_pacing->addButton(segment, static_cast<int>(pacing));
        m_segments[static_cast<std::size_t>(pacing)] = segment;
        segments->addWidget(segment);
    }
    // idClicked comes only from user clicks, so the setChecked calls in sync() never reach
    // setPausePacing.
    connect(m_pacing, &QButtonGroup::idClicked, this,
            [this](int id) { m_model.setPausePacing(static_cast<KavroPausePacing>(id)); });
    layout->addWidget(picker);

    m_description = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_description->setObjectName(QStringLiteral("pacingDescription"));
    m_description->setWordWrap(true);
    layout->addWidget(m_description);

    // The title is built once here and refreshed by each sync(), since it depends on whether the
    // document has sections.
    m_run = new GuidedPrimaryButton({runTitle(m_model), QStringLiteral("wand.and.stars")}, {guidedAccent()});
    m_run->setObjectName(QStringLiteral("runAutoEdit"));
    connect(m_run, &QAbstractButton::clicked, this, [this] { m_model.startAutoEdit(); });
    layout->addWidget(m_run);

    m_runFollowUp = new QWidget;
    m_runFollowUp->setObjectName(QStringLiteral("runFollowUp"));
    auto* followUp = new QVBoxLayout(m_runFollowUp);
    followUp->setContentsMargins(0, 0, 0, 0);
    followUp->setSpacing(8);
    // Shown by its owner while it holds something.
    m_runFollowUp->hide();
    layout->addWidget(m_runFollowUp);

    QLabel* note = kavroLabel(noteText, KavroTextStyle::caption2, KavroTextTone::secondary);
    note->setWordWrap(true);
    layout->addWidget(note);

    m_advanced = new KavroDisclosure(QStringLiteral("Advanced pacing"));
    m_advanced->setObjectName(QStringLiteral("advancedPacing"));
    // The disclosure only asks to expand. The model records the request, and sync() then opens or
    // closes the disclosure from settingsExpanded(), so the model owns that state.
    connect(m_advanced, &KavroDisclosure::expansionRequested, this,
            [this](bool expanded) { m_model.setSettingsExpanded(expanded); });
    auto* details = new QWidget;
    auto* detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->setSpacing(spacing);
    m_custom = new QWidget;
    m_custom->setObjectName(QStringLiteral("customPacing"));
    m_custom->setFont(kavroFont(KavroTextStyle::caption, font()));
    auto* customLayout = new QVBoxLayout(m_custom);
    customLayout->setContentsMargins(0, 0, 0, 0);
    customLayout->setSpacing(controlSpacing);
    m_threshold = addControl(m_custom, QStringLiteral("quietAudioLevel"), QStringLiteral("Quiet audio level"),
                             QStringLiteral("Quiet audio level in decibels"), m_thresholdValue);
    // Whole decibels from -60 to 0, passed to the model unchanged.
    m_threshold->setRange(-60, 0);
    connect(m_threshold, &QSlider::valueChanged, this,
            [this](int value) { m_model.setThresholdDecibels(static_cast<double>(value)); });
    m_minimumSilence = addControl(m_custom, QStringLiteral("shortestPause"), QStringLiteral("Shortest pause to trim"),
                                  QStringLiteral("Shortest pause to trim in seconds"), m_minimumSilenceValue);
    m_minimumSilence->setRange(1, 100);
    connect(m_minimumSilence, &QSlider::valueChanged, this,
            [this](int value) { m_model.setMinimumSilence(value / silenceSteps); });
    m_padding = addControl(m_custom, QStringLiteral("roomAroundWords"), QStringLiteral("Room around words"),
                           QStringLiteral("Room around words in seconds"), m_paddingValue);
    m_padding->setRange(0, 50);
    // Steps 0..50 become 0.00–0.50 s.
    connect(m_padding, &QSlider::valueChanged, this, [this](int value) { m_model.setClipPadding(value / paddingSteps); });
    detailsLayout->addWidget(m_custom);
    m_automatic = kavroLabel(automaticText, KavroTextStyle::caption2, KavroTextTone::secondary);
    m_automatic->setObjectName(QStringLiteral("automaticPacing"));
    m_automatic->setWordWrap(true);
    detailsLayout->addWidget(m_automatic);
    QLabel* protectedWords = kavroLabel(protectedText, KavroTextStyle::caption2, KavroTextTone::secondary);
    protectedWords->setWordWrap(true);
    detailsLayout->addWidget(protectedWords);
    m_advanced->setContent(details);
    layout->addWidget(m_advanced);

    // The connection is made first and sync() runs right after, so the widgets start out matching
    // the model and follow each later change.
    connect(&m_model, &KavroEditModel::changed, this, &KavroAutoEditSettingsPanel::sync);
    sync();
}

// Builds one control: a header row holding the title and a monospaced value label, with a slider
// under it. The label is returned through value so the caller can keep it for sync(). The control
// is appended to into's layout, so into must already have one. Single and page steps are both 1,
// so every key press moves one step.
QSlider* KavroAutoEditSettingsPanel::addControl(QWidget* into, const QString& objectName, const QString& title,
                                                const QString& accessible, QLabel*& value)
{
    auto* control = new QWidget;
    control->setObjectName(objectName);
    auto* column = new QVBoxLayout(control);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(title);
    header->addWidget(name);
    header->addStretch(1);
    value = new QLabel;
    value->setObjectName(objectName + QStringLiteral("Value"));
    value->setFont(monospacedDigits(into->font()));
    header->addWidget(value);
    column->addLayout(header);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(objectName + QStringLiteral("Slider"));
    slider->setAccessibleName(accessible);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setMinimumHeight(sliderMinimumHeight);
    column->addWidget(slider);
    into->layout()->addWidget(control);
    return slider;
}

void KavroAutoEditSettingsPanel::sync()
{
    const KavroPausePacing pacing = m_model.pausePacing();
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
        const QSignalBlocker block(m_segments[i]);
        // Blocked so these programmatic checks do not emit any button signals.
        m_segments[i]->setChecked(i == static_cast<std::size_t>(pacing));
    }
    m_description->setText(description(pacing));

    // Everything but the run's follow-up: the fallback shown there must stay
    // usable, and its progress readable, while the controls are locked.
    for (QWidget* control : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (control != m_runFollowUp)
            control->setEnabled(!m_model.isBusy());
    }
    m_run->setLabel({runTitle(m_model), QStringLiteral("wand.and.stars")});
    m_run->setEnabled(runEnabled(m_model));

    m_advanced->setExpanded(m_model.settingsExpanded());
    const bool custom = pacing == KavroPausePacing::custom;
    m_custom->setVisible(custom);
    m_automatic->setVisible(!custom);

    {
        const QSignalBlocker block(m_threshold);
        // The value is clamped to the slider range, but the label below still shows the model's
        // unclamped threshold.
        m_threshold->setValue(std::clamp(m_model.thresholdDB(), -60, 0));
    }
    {
        const QSignalBlocker block(m_minimumSilence);
        m_minimumSilence->setValue(stepFor(m_model.minimumSilence(), silenceSteps, 1, 100));
    }
    {
        const QSignalBlocker block(m_padding);
        m_padding->setValue(stepFor(m_model.clipPadding(), paddingSteps, 0, 50));
    }
    m_thresholdValue->setText(thresholdText(m_model.thresholdDB()));
    // The value text is painted orange for the current color scheme on every sync, so it follows
    // appearance changes.
    QPalette warning = m_thresholdValue->palette();
    warning.setColor(QPalette::WindowText, colors::orange(KavroAppearance::shared().colorScheme()));
    m_thresholdValue->setPalette(warning);
    m_minimumSilenceValue->setText(secondsText(m_model.minimumSilence()));
    m_paddingValue->setText(secondsText(m_model.clipPadding()));
}

} // namespace kavro
