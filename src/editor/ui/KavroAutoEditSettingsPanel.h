#pragma once

#include "model/KavroPausePacing.h"
#include "style/KavroGlassSurface.h"

#include <array>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QSlider;

namespace kavro {

class GuidedPrimaryButton;
class KavroDisclosure;
class KavroEditModel;

// The pacing and auto-edit settings of the editor screen, on a glass surface:
// the pause pacing, its description, "Run auto edit", and under "Advanced
// pacing" the three custom silence controls. Every control writes to the
// model, which saves; the panel only mirrors the model and its controls are
// disabled while it is busy. Right under "Run auto edit" it has a place where
// its owner shows how the run goes (the editor's progress and the last run's
// failure with its way forward), which stays enabled.
class KavroAutoEditSettingsPanel : public KavroGlassSurface {
    Q_OBJECT
public:
    static constexpr int padding = 12;
    static constexpr int spacing = 9;
    static constexpr int controlSpacing = 10;
    static constexpr int sliderMinimumHeight = 44;

    static inline const QString introText =
        QStringLiteral("Read the full original, choose script takes, then trim pauses.");
    static inline const QString noteText = QStringLiteral(
        "Changes apply when you run auto edit. Automatic choices may change; manual choices and trims are retained.");
    static inline const QString automaticText = QStringLiteral(
        "Background and speech levels are measured automatically. Switch to Custom to adjust quiet audio, pause "
        "length, and room around words.");
    static inline const QString protectedText = QStringLiteral(
        "Recognized words with reliable timing are protected. Words missed by transcription and uncertain "
        "boundaries still need review.");

    explicit KavroAutoEditSettingsPanel(KavroEditModel& model, QWidget* parent = nullptr);

    static QString label(KavroPausePacing pacing);
    static QString description(KavroPausePacing pacing);
    // The run button's title for the model's current review.
    static QString runTitle(const KavroEditModel& model);
    static bool runEnabled(const KavroEditModel& model);
    // The header values of the three controls.
    static QString thresholdText(int thresholdDB);
    static QString secondsText(double seconds);

    // The place under the run button (a vertical stack, no margins).
    QWidget* runFollowUp() const { return m_runFollowUp; }

private:
    void sync();
    QSlider* addControl(QWidget* into, const QString& objectName, const QString& title, const QString& accessible,
                        QLabel*& value);

    KavroEditModel& m_model;
    QButtonGroup* m_pacing = nullptr;
    std::array<QAbstractButton*, 3> m_segments{};
    QLabel* m_description = nullptr;
    GuidedPrimaryButton* m_run = nullptr;
    QWidget* m_runFollowUp = nullptr;
    KavroDisclosure* m_advanced = nullptr;
    QWidget* m_custom = nullptr;
    QLabel* m_automatic = nullptr;
    QSlider* m_threshold = nullptr;
    QSlider* m_minimumSilence = nullptr;
    QSlider* m_padding = nullptr;
    QLabel* m_thresholdValue = nullptr;
    QLabel* m_minimumSilenceValue = nullptr;
    QLabel* m_paddingValue = nullptr;
};

} // namespace kavro
