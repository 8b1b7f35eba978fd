#pragma once

#include "base/CancellationToken.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"
#include "recording/KavroCameraAdjustment.h"
#include "recording/KavroRecordingSleeper.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace kavro {

// Sits between the camera overlay's controls and the camera. Each change is
// checked against the camera's latest known controls (the snapshot), only the
// newest change per setting is kept, and the changes are sent one at a time,
// in the order their settings were first touched, through the apply operation
// the overlay passes; after each change the snapshot becomes what the camera
// read back. A slider can so produce values far faster than the camera
// answers without flooding it: at most one command per setting per round
// trip, always carrying the newest value.
//
// One drain task sends; it first waits `gatheringDelay` so that a burst of
// slider movements collapses into one send. `reset()` (and a `sync` to another
// source or device) starts a new generation: a drain of an older generation
// ends at its next check and its results are discarded.
//
// Main thread only. Publishes with `changed()`.
class KavroCameraHUDCommandQueue final : public QObject {
    Q_OBJECT
public:
    // Has the camera carry out one command and returns its controls as read
    // back afterwards; fails with an error whose message is a complete
    // sentence for the user.
    using ApplyOperation = std::function<QCoro::Task<VrelV2CaptureControls>(VrelV2CaptureControlCommand)>;

    // What waits to be sent for one key: a complete command (lens choice,
    // zoom), or a slider value turned into a command when it is sent.
    struct Intent {
        struct Adjustment {
            KavroCameraAdjustment adjustment = KavroCameraAdjustment::exposureBias;
            double value = 0;
            bool operator==(const Adjustment&) const = default;
        };
        std::variant<VrelV2CaptureControlCommand, Adjustment> value;
        bool operator==(const Intent&) const = default;
    };

    static constexpr std::chrono::milliseconds gatheringDelay {65};
    static QString unsupportedValueMessage() { return QStringLiteral("This camera does not support that value."); }
    static QString cameraChangedMessage() { return QStringLiteral("The camera changed. Retry this setting."); }

    // Without a sleeper the queue sleeps on a Qt timer.
    explicit KavroCameraHUDCommandQueue(std::shared_ptr<KavroRecordingSleeper> sleeper = {},
                                        QObject* parent = nullptr);
    ~KavroCameraHUDCommandQueue() override;

    // True from the start of a drain until it finishes or the queue is reset.
    bool applying() const { return m_applying; }
    // The last failure of a change, as a sentence; cleared by the next
    // successful apply, the next start of a drain, or a reset.
    const std::optional<QString>& error() const { return m_error; }
    // The newest intent per waiting key, and the waiting keys in the order
    // each was first enqueued (the same set of keys).
    const QHash<QString, Intent>& pending() const { return m_pending; }
    const QStringList& order() const { return m_order; }
    // Whether a drain task is running for the current generation.
    bool hasTask() const { return m_task.has_value(); }
    const QString& sourceID() const { return m_sourceID; }
    const QUuid& generation() const { return m_generation; }
    const std::optional<VrelV2CaptureControls>& snapshot() const { return m_snapshot; }

    // Tells the queue which camera source it serves and that camera's
    // controls now. Another source, or another device identity (a snapshot
    // that comes or goes counts), resets the queue first; the snapshot then
    // becomes `controls` in every case.
    void sync(std::optional<VrelV2CaptureControls> controls, const QString& sourceID);
    // New generation; drops the drain task and everything waiting, clears
    // `applying` and `error`.
    void reset();

    // Queues a complete command under its setting's key, when the snapshot
    // accepts it; otherwise only sets `error` to unsupportedValueMessage().
    void enqueue(const VrelV2CaptureControlCommand& command, ApplyOperation apply);
    // Queues a slider value under the adjustment's raw value, when the
    // command it would send now is accepted by the snapshot; otherwise only
    // sets `error` to unsupportedValueMessage().
    void enqueue(KavroCameraAdjustment adjustment, double value, ApplyOperation apply);

    // The key of a command: one per camera setting, shared with the
    // adjustment that drives the same setting ("focus" for a lens position).
    static QString key(const VrelV2CaptureControlCommand& command);
    // The command an adjustment sends against `snapshot`: ISO keeps the
    // snapshot's duration, shutter its ISO, temperature its tint, tint its
    // temperature (5000 K when the snapshot has none).
    static VrelV2CaptureControlCommand command(KavroCameraAdjustment adjustment, double value,
                                               const VrelV2CaptureControls& snapshot);

signals:
    void changed();

private:
    void enqueue(const QString& key, Intent intent, ApplyOperation apply);
    void finishDrain(const QUuid& generation);
    bool isCurrent(const QUuid& generation, const CancellationToken& cancellation) const;

    // The drain task: holds the queue weakly and everything else by value.
    static QCoro::Task<void> drain(QPointer<KavroCameraHUDCommandQueue> queue, QUuid generation,
                                   CancellationToken cancellation, ApplyOperation apply,
                                   std::shared_ptr<KavroRecordingSleeper> sleeper);

    std::shared_ptr<KavroRecordingSleeper> m_sleeper;
    bool m_applying = false;
    std::optional<QString> m_error;
    QHash<QString, Intent> m_pending;
    QStringList m_order;
    // The running drain, by its cancellation token; cancelled at a reset.
    std::optional<CancellationToken> m_task;
    QString m_sourceID;
    QUuid m_generation = QUuid::createUuid();
    std::optional<VrelV2CaptureControls> m_snapshot;
};

} // namespace kavro
