/*
 * Builds the teleprompter settings panel: a glass card per setting, with its label and value text
 * over a horizontal slider, then a card with the mirror switch. Each slider's integer position
 * maps linearly onto the setting's range. Moving a slider writes the mapped value to the model:
 * the speed through setWordsPerMinute, the others through a changed copy of the state. The model's
 * changed signal runs refresh, which sets every slider, value text and the switch from the model
 * with their signals blocked, so a refresh never writes back.
 */
#include "coordination/ui/KavroPrompterControls.h"

#include "coordination/KavroPrompterModel.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroStyles.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace kavro {

namespace {

// The order of the cards; each enumerator's value also indexes m_sliders and m_values.
constexpr KavroPrompterControls::Slider kSliders[] = {
    KavroPrompterControls::Slider::wordsPerMinute, KavroPrompterControls::Slider::readingLine,
    KavroPrompterControls::Slider::textSize, KavroPrompterControls::Slider::lineSpacing,
    KavroPrompterControls::Slider::sideMargins,
};

// A whole number truncated toward zero ("-0" never shows).
QString whole(double value)
{
    // std::trunc keeps the sign, so -0.4 becomes -0.0; adding 0.0 gives +0.0, which prints as "0".
    return QString::number(std::trunc(value) + 0.0, 'f', 0);
}

// An on/off switch: a rounded track with a sliding knob, accent-filled when on.
class KavroSwitch final : public QAbstractButton {
public:
    explicit KavroSwitch(QWidget* parent = nullptr) : QAbstractButton(parent)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return { 38, 22 }; }

protected:
    // At the 38×22 size hint the track is 36×20 with radius 10, and the knob is 16 across, 2
    // inside the track at the left when off and at the right when on.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
        const qreal radius = track.height() / 2;
        QColor fill = isChecked() ? guidedAccent() : palette().color(QPalette::Mid);
        // Disabled, the fill drops to 40% opacity.
        if (!isEnabled())
            fill.setAlphaF(0.4f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(track, radius, radius);
        const qreal knob = track.height() - 4;
        const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
        if (hasFocus()) {
            painter.setPen(QPen(guidedAccent(), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), radius, radius);
        }
    }
};

// No word wrap, so a header keeps its title on one line.
QLabel* semiboldLabel(const QString& text)
{
    QLabel* label = kavroLabel(text, KavroTextStyle::subheadline);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setWordWrap(false);
    return label;
}

} // namespace

KavroPrompterControls::KavroPrompterControls(KavroPrompterModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("prompterControls"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);

    for (Slider which : kSliders) {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(0, 0, 0, 0);
        header->addWidget(semiboldLabel(label(which)));
        header->addStretch(1);
        auto* valueLabel = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
        valueLabel->setWordWrap(false);
        valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        header->addWidget(valueLabel);
        column->addLayout(header);
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setRange(0, kSliderSteps);
        // Integer division: an arrow key moves a hundredth of the steps and a page step a tenth.
        slider->setSingleStep(kSliderSteps / 100);
        slider->setPageStep(kSliderSteps / 10);
        slider->setAccessibleName(label(which));
        column->addWidget(slider);
        stack->addWidget(kavroGlassCard(content));

        m_sliders[std::size_t(which)] = slider;
        m_values[std::size_t(which)] = valueLabel;
        // The write reaches the model at once; its changed signal then runs refresh, which sets
        // the slider with signals blocked, so no loop forms.
        connect(slider, &QSlider::valueChanged, this,
                [this, which](int position) { write(which, value(which, position)); });
    }

    auto* mirrorRow = new QWidget;
    auto* row = new QHBoxLayout(mirrorRow);
    row->setContentsMargins(0, 0, 0, 0);
    auto* mirrorLabel = semiboldLabel(QStringLiteral("Mirror text"));
    auto* mirror = new KavroSwitch;
    mirror->setObjectName(QStringLiteral("mirrorSwitch"));
    mirror->setAccessibleName(QStringLiteral("Mirror text"));
    mirrorLabel->setBuddy(mirror);
    row->addWidget(mirrorLabel);
    row->addStretch(1);
    row->addWidget(mirror);
    stack->addWidget(kavroGlassCard(mirrorRow));
    m_mirror = mirror;
    // The switch writes only the mirror flag into a copy of the current state.
    connect(mirror, &QAbstractButton::toggled, this, [this](bool on) {
        TeleprompterState state = m_model.state();
        state.mirror = on;
        m_model.setState(state);
    });
    stack->addStretch(1);

    connect(&m_model, &KavroPrompterModel::changed, this, &KavroPrompterControls::refresh);
    refresh();
}

QString KavroPrompterControls::label(Slider slider)
{
    switch (slider) {
    case Slider::wordsPerMinute: return QStringLiteral("Words per minute");
    case Slider::readingLine: return QStringLiteral("Reading line");
    case Slider::textSize: return QStringLiteral("Text size");
    case Slider::lineSpacing: return QStringLiteral("Line spacing");
    case Slider::sideMargins: return QStringLiteral("Side margins");
    }
    return {};
}

double KavroPrompterControls::minimum(Slider slider)
{
    switch (slider) {
    case Slider::wordsPerMinute: return 30;
    // The reading line is a fraction of the height, shown as a percentage from the top.
    case Slider::readingLine: return 0.05;
    case Slider::textSize: return 18;
    case Slider::lineSpacing: return 0;
    case Slider::sideMargins: return 0;
    }
    return 0;
}

double KavroPrompterControls::maximum(Slider slider)
{
    switch (slider) {
    case Slider::wordsPerMinute: return 400;
    case Slider::readingLine: return 0.9;
    case Slider::textSize: return 180;
    case Slider::lineSpacing: return 1.5;
    case Slider::sideMargins: return 240;
    }
    return 1;
}

QString KavroPrompterControls::valueText(Slider slider, double value)
{
    switch (slider) {
    case Slider::wordsPerMinute: return whole(value) + QStringLiteral(" wpm");
    // A fraction times 100 falls just short of the whole number it names
    // (0.29 × 100 = 28.999…); the nudge keeps it on that number.
    case Slider::readingLine: return whole(value * 100 + 1e-9) + QStringLiteral("% from top");
    case Slider::textSize: return whole(value) + QStringLiteral(" pt");
    // Two decimals, as in "1.25×".
    case Slider::lineSpacing: return QString::asprintf("%.2f", value) + QStringLiteral("×");
    case Slider::sideMargins: return whole(value) + QStringLiteral(" pt");
    }
    return {};
}

int KavroPrompterControls::position(Slider slider, double value)
{
    // Example: text size 99 gives (99 − 18) / (180 − 18) = 0.5, half of kSliderSteps. A NaN value
    // gives a NaN fraction and position 0; values outside the range are clamped to the ends.
    const double fraction = (value - minimum(slider)) / (maximum(slider) - minimum(slider));
    if (std::isnan(fraction))
        return 0;
    return int(std::lround(std::clamp(fraction, 0.0, 1.0) * kSliderSteps));
}

double KavroPrompterControls::value(Slider slider, int position)
{
    // The position is clamped first, so 0 gives the minimum, kSliderSteps the maximum, and the
    // result stays inside the range.
    const double fraction = double(std::clamp(position, 0, kSliderSteps)) / kSliderSteps;
    return minimum(slider) + fraction * (maximum(slider) - minimum(slider));
}

double KavroPrompterControls::modelValue(Slider slider) const
{
    const TeleprompterState& state = m_model.state();
    switch (slider) {
    case Slider::wordsPerMinute: return m_model.wordsPerMinute();
    case Slider::readingLine: return state.readingLinePosition;
    case Slider::textSize: return state.fontSize;
    case Slider::lineSpacing: return state.lineSpacingScale;
    case Slider::sideMargins: return state.sideMargin;
    }
    return 0;
}

void KavroPrompterControls::write(Slider slider, double value)
{
    // The speed goes through the model's own setter; every other setting is written into a copy of
    // the state, which is then set back whole.
    if (slider == Slider::wordsPerMinute) {
        m_model.setWordsPerMinute(value);
        return;
    }
    TeleprompterState state = m_model.state();
    switch (slider) {
    // Present only so that the switch names every enumerator.
    case Slider::wordsPerMinute: break;
    case Slider::readingLine: state.readingLinePosition = value; break;
    case Slider::textSize: state.fontSize = value; break;
    case Slider::lineSpacing: state.lineSpacingScale = value; break;
    case Slider::sideMargins: state.sideMargin = value; break;
    }
    m_model.setState(state);
}

void KavroPrompterControls::refresh()
{
    for (Slider which : kSliders) {
        const double current = modelValue(which);
        QSlider* slider = m_sliders[std::size_t(which)];
        // Blocking valueChanged keeps setValue from writing the slider's rounded position back to
        // the model, which would move the setting off the value it holds.
        const QSignalBlocker block(slider);
        slider->setValue(position(which, current));
        // The text is made from the model's value, not from the slider's position, so it shows the
        // exact setting.
        m_values[std::size_t(which)]->setText(valueText(which, current));
    }
    const QSignalBlocker block(m_mirror);
    m_mirror->setChecked(m_model.state().mirror);
    m_mirror->update();
}

} // namespace kavro
