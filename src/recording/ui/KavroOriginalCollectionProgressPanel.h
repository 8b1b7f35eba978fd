#pragma once

// The card that shows how the original of one take travels from the camera
// into the project: a header naming the current step, the four-step
// checklist (Camera, Transfer, Verify, Save), a progress bar with byte counts
// and the remaining time while the original's bytes arrive, a waiting line
// while there is nothing to count, and the sentence the collecting service
// attached to its progress. It only displays; it never starts, retries or
// cancels a collection.
//
// Its one piece of memory is the remaining-time estimate. While the panel is
// on screen the estimate is fed on every change of the progress and once a
// second by a ticker tied to the progress's operation, which reads the last
// progress the panel saw (not the one it started with), so a stalled transfer
// loses its remaining time by itself. Hiding the panel drops the estimate;
// a caller that shows newer progress calls setProgress, which keeps it.
// Main thread only.

#include "model/KavroOriginalCollectionProgress.h"
#include "model/KavroOriginalTransferEstimate.h"
#include "recording/KavroCapturePresentationPolicy.h"
#include "recording/KavroCollectionProgressText.h"
#include "recording/KavroRecordingActionState.h"
#include "recording/KavroRecordingSleeper.h"
#include "style/KavroGlassSurface.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;

namespace kavro {

class CancellationToken;
class Clock;

// Where the panel's time comes from: the uptime of `clock` (the system's
// monotonic clock when null; must outlive the panel) and the ticker's pauses
// from `sleeper` (a timer when null).
struct KavroCollectionProgressTicking {
    const Clock* clock = nullptr;
    std::shared_ptr<KavroRecordingSleeper> sleeper;
};

class KavroOriginalCollectionProgressPanel final : public KavroGlassSurface {
    Q_OBJECT
public:
    using Progress = KavroOriginalCollectionProgress;
    using Stage = KavroCapturePresentationPolicy::CollectionStage;
    using StepState = KavroCollectionProgressText::StepState;

    static constexpr std::chrono::milliseconds tickInterval{1000};

    // A caller without a progress record (or with one it wants shown in a
    // state of its own): both stored unchanged.
    KavroOriginalCollectionProgressPanel(std::optional<Progress> progress, KavroRecordingActionState state,
                                         QWidget* parent = nullptr, KavroCollectionProgressTicking ticking = {});
    // A caller holding a progress record: the state is the one that stands
    // for its phase (awaiting the commit reads as saving, failed as recover).
    explicit KavroOriginalCollectionProgressPanel(const Progress& progress, QWidget* parent = nullptr,
                                                  KavroCollectionProgressTicking ticking = {});
    ~KavroOriginalCollectionProgressPanel() override;

    // Newer values from the caller; the estimate stays.
    void setProgress(std::optional<Progress> progress, KavroRecordingActionState state);
    void setProgress(const Progress& progress);

    const std::optional<Progress>& progress() const { return m_progress; }
    KavroRecordingActionState state() const { return m_state; }
    const KavroOriginalTransferEstimate& estimate() const { return m_estimate; }
    const std::optional<Progress>& observedProgress() const { return m_observed; }

    // The progress is present and failed.
    bool isFailed() const;
    // The share received while transferring with a sound total; else nothing.
    std::optional<double> transferFraction() const;
    // The checklist step in progress; nothing outside the collecting states.
    std::optional<Stage> currentStage() const;

    // What is shown, for tests and accessibility.
    QString headerText() const;
    QString headerSymbol() const;
    StepState stepState(Stage stage) const;
    std::optional<QString> remainingText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class StepCell;
    class StepConnector;

    void build();
    void refresh();
    // The change handler: records the progress and feeds the estimate.
    void observe();
    void feed(const std::optional<Progress>& progress);
    void startTicker();
    void stopTicker();
    static QCoro::Task<void> tick(QPointer<KavroOriginalCollectionProgressPanel> panel, CancellationToken token,
                                  std::weak_ptr<KavroRecordingSleeper> sleeper);

    std::optional<Progress> m_progress;
    KavroRecordingActionState m_state;
    KavroOriginalTransferEstimate m_estimate;
    std::optional<Progress> m_observed;
    const Clock& m_clock;
    std::shared_ptr<KavroRecordingSleeper> m_sleeper;
    bool m_onScreen = false;
    std::optional<QUuid> m_tickerOperation;
    std::unique_ptr<CancellationToken> m_ticker;

    QLabel* m_headerSymbol = nullptr;
    QLabel* m_header = nullptr;
    QString m_headerSymbolName;
    QList<StepCell*> m_cells;
    QWidget* m_transferBlock = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_bytes = nullptr;
    QLabel* m_percent = nullptr;
    QLabel* m_remaining = nullptr;
    QWidget* m_waiting = nullptr;
    QLabel* m_waitingText = nullptr;
    QLabel* m_detail = nullptr;
};

} // namespace kavro
