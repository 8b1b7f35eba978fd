#pragma once

#include <QtWidgets/QWidget>

#include <array>

class QAbstractButton;
class QLabel;
class QSlider;

namespace kavro {

class KavroPrompterModel;

// The teleprompter's appearance panel: a card each for the words per
// minute, reading line, text size, line spacing and side margins (a label,
// the current value and a slider), and one for mirroring. Every change writes
// its one field straight into the model (the words per minute through
// `setWordsPerMinute`, the others as a new state with that field replaced);
// the controls follow the model with their signals blocked, so a state that
// arrives from elsewhere is never written back. The slider ranges are the
// only limits.
class KavroPrompterControls : public QWidget {
    Q_OBJECT
public:
    enum class Slider { wordsPerMinute, readingLine, textSize, lineSpacing, sideMargins };
    static constexpr int kSliderCount = 5;
    // Slider positions 0...kSliderSteps map linearly onto a slider's range.
    static constexpr int kSliderSteps = 10000;

    explicit KavroPrompterControls(KavroPrompterModel& model, QWidget* parent = nullptr);

    static QString label(Slider slider);
    static double minimum(Slider slider);
    static double maximum(Slider slider);
    // The value as the card shows it: whole numbers truncated toward zero.
    static QString valueText(Slider slider, double value);
    static int position(Slider slider, double value);
    static double value(Slider slider, int position);

    // The model's current value for a slider.
    double modelValue(Slider slider) const;

    QSlider* slider(Slider slider) const { return m_sliders[std::size_t(slider)]; }
    QLabel* valueLabel(Slider slider) const { return m_values[std::size_t(slider)]; }
    QAbstractButton* mirrorSwitch() const { return m_mirror; }

private:
    void refresh();
    void write(Slider slider, double value);

    KavroPrompterModel& m_model;
    std::array<QSlider*, kSliderCount> m_sliders{};
    std::array<QLabel*, kSliderCount> m_values{};
    QAbstractButton* m_mirror = nullptr;
};

} // namespace kavro
