/*
 * Collects camera setting changes from the overlay and sends them to the camera one at a time.
 * Each enqueue is first checked against the snapshot of the camera's controls, then stored under
 * one key per setting, so a later value replaces a waiting one. A single drain coroutine waits the
 * gathering delay, then takes keys in first-touched order and turns each intent into a command
 * against the latest snapshot. It calls the apply operation and stores what the camera reads back
 * as the new snapshot. A generation UUID and a cancellation token let `reset` and `sync` strand a
 * running drain: it checks both after each wait and drops its results.
 */
#include "recording/KavroCameraHUDCommandQueue.h"

#include "base/Error.h"

namespace kavro {

using Setting = VrelV2CaptureControlCommand::Setting;

KavroCameraHUDCommandQueue::KavroCameraHUDCommandQueue(std::shared_ptr<KavroRecordingSleeper> sleeper,
                                                       QObject* parent)
    : QObject(parent)
    , m_sleeper(sleeper ? std::move(sleeper) : std::make_shared<KavroRecordingTimerSleeper>())
{
}

// The drain holds the queue only through a QPointer, so after destruction it finds a null queue
// and stops without touching members.
KavroCameraHUDCommandQueue::~KavroCameraHUDCommandQueue()
{
    if (m_task)
        m_task->cancel();
}

// The adjustments `exposureBias` and `focus` have raw values equal to the keys returned for
// `exposureBias` and `lensPosition`, so a slider value and a full command for those settings
// replace each other while waiting.
QString KavroCameraHUDCommandQueue::key(const VrelV2CaptureControlCommand& command)
{
    switch (command.setting.kind()) {
    case Setting::Case::selectDevice:
        return QStringLiteral("device");
    case Setting::Case::exposureMode:
        return QStringLiteral("exposureMode");
    case Setting::Case::exposure:
        return QStringLiteral("exposure");
    case Setting::Case::exposureBias:
        return QStringLiteral("exposureBias");
    case Setting::Case::focusMode:
        return QStringLiteral("focusMode");
    case Setting::Case::lensPosition:
        return QStringLiteral("focus");
    case Setting::Case::whiteBalanceMode:
        return QStringLiteral("whiteBalanceMode");
    case Setting::Case::whiteBalance:
        return QStringLiteral("whiteBalance");
    case Setting::Case::zoom:
        return QStringLiteral("zoom");
    }
    // Reached only for a `kind()` value outside the listed cases.
    return QString();
}

// Fills in the half of a paired setting that the slider does not move from the snapshot; for
// example, a tint of 10 against a snapshot with temperature 4200 gives white balance (4200, 10).
VrelV2CaptureControlCommand KavroCameraHUDCommandQueue::command(KavroCameraAdjustment adjustment, double value,
                                                                const VrelV2CaptureControls& snapshot)
{
    VrelV2CaptureControlCommand result;
    result.deviceID = snapshot.device.id;
    switch (adjustment) {
    case KavroCameraAdjustment::exposureBias:
        result.setting = Setting::exposureBias(value);
        break;
    case KavroCameraAdjustment::iso:
        result.setting = Setting::exposure(value, snapshot.duration);
        break;
    case KavroCameraAdjustment::shutter:
        result.setting = Setting::exposure(snapshot.iso, value);
        break;
    case KavroCameraAdjustment::temperature:
        result.setting = Setting::whiteBalance(value, snapshot.tint);
        break;
    case KavroCameraAdjustment::tint:
        // A camera that reports no temperature gets a neutral daylight one.
        result.setting = Setting::whiteBalance(snapshot.temperature > 0 ? snapshot.temperature : 5000, value);
        break;
    case KavroCameraAdjustment::focus:
        result.setting = Setting::lensPosition(value);
        break;
    }
    return result;
}

void KavroCameraHUDCommandQueue::sync(std::optional<VrelV2CaptureControls> controls, const QString& sourceID)
{
    const auto deviceOf = [](const std::optional<VrelV2CaptureControls>& c) {
        return c ? std::optional<QString>(c->device.id) : std::nullopt;
    };
    // Comparing optional device IDs treats nullopt against any ID as a change, so a snapshot that
    // appears or disappears also resets the queue.
    if (sourceID != m_sourceID || deviceOf(m_snapshot) != deviceOf(controls)) {
        reset();
        m_sourceID = sourceID;
    }
    // Stored after any reset, so the reset never discards the controls just received.
    m_snapshot = std::move(controls);
    emit changed();
}

void KavroCameraHUDCommandQueue::reset()
{
    // A new generation alone is enough to make a running drain fail `isCurrent` at its next check,
    // whatever becomes of its token.
    m_generation = QUuid::createUuid();
    if (m_task)
        m_task->cancel();
    // Clearing the task lets the next enqueue start a fresh drain instead of waiting for the
    // stranded one.
    m_task.reset();
    m_pending.clear();
    m_order.clear();
    m_applying = false;
    m_error.reset();
    emit changed();
}

void KavroCameraHUDCommandQueue::enqueue(const VrelV2CaptureControlCommand& command, ApplyOperation apply)
{
    if (!m_snapshot || !m_snapshot->accepts(command)) {
        m_error = unsupportedValueMessage();
        emit changed();
        return;
    }
    // Only the snapshot check happens here; the same check is made again in the drain, because the
    // snapshot may change while the command waits.
    enqueue(key(command), Intent {command}, std::move(apply));
}

void KavroCameraHUDCommandQueue::enqueue(KavroCameraAdjustment adjustment, double value, ApplyOperation apply)
{
    // Checked against the snapshot of now; what is sent is built again when
    // it is sent.
    if (!m_snapshot || !m_snapshot->accepts(command(adjustment, value, *m_snapshot))) {
        m_error = unsupportedValueMessage();
        emit changed();
        return;
    }
    enqueue(rawValue(adjustment), Intent {Intent::Adjustment {adjustment, value}}, std::move(apply));
}

void KavroCameraHUDCommandQueue::enqueue(const QString& key, Intent intent, ApplyOperation apply)
{
    // A key keeps its first place while it waits; a key whose command is
    // already in flight is no longer waiting and goes to the end again.
    if (!m_pending.contains(key))
        m_order.append(key);
    // Replaces any waiting intent for the key, so only the newest value of a setting is ever sent.
    m_pending.insert(key, std::move(intent));
    // A running drain re-reads `m_order` on each pass of its loop, so it picks up this key without
    // a second task.
    if (m_task) {
        emit changed();
        return;
    }
    // The returned coroutine is not kept; the queue tracks the drain only through this token in
    // `m_task` and the generation passed in.
    const CancellationToken cancellation;
    m_task = cancellation;
    m_applying = true;
    m_error.reset();
    drain(QPointer<KavroCameraHUDCommandQueue>(this), m_generation, cancellation, std::move(apply), m_sleeper);
    emit changed();
}

bool KavroCameraHUDCommandQueue::isCurrent(const QUuid& generation, const CancellationToken& cancellation) const
{
    return !cancellation.isCancelled() && m_generation == generation;
}

void KavroCameraHUDCommandQueue::finishDrain(const QUuid& generation)
{
    // A drain of an older generation must not clear the task or the `applying` flag of the drain
    // that replaced it.
    if (m_generation != generation)
        return;
    m_task.reset();
    m_applying = false;
    emit changed();
}

QCoro::Task<void> KavroCameraHUDCommandQueue::drain(QPointer<KavroCameraHUDCommandQueue> queue, QUuid generation,
                                                    CancellationToken cancellation, ApplyOperation apply,
                                                    std::shared_ptr<KavroRecordingSleeper> sleeper)
{
    try {
        QCoro::Task<void> gathering = sleeper->sleep(gatheringDelay);
        co_await std::move(gathering);
    } catch (...) {
        // A pause cut short is no failure: the checks below decide.
    }
    // A reset during the pause has already cleared `m_task` and `applying`, so this returns
    // without `finishDrain`.
    if (!queue || !queue->isCurrent(generation, cancellation))
        co_return;

    while (queue && !queue->m_order.isEmpty()) {
        if (!queue->isCurrent(generation, cancellation))
            break;
        const QString key = queue->m_order.takeFirst();
        const auto found = queue->m_pending.constFind(key);
        // Skips a key that is in the order but has no waiting intent.
        if (found == queue->m_pending.cend())
            continue;
        // Copied and erased before the send, so a new value for this key enqueued during the await
        // goes to the end of the order and is sent again.
        const Intent intent = *found;
        queue->m_pending.erase(found);
        // With no snapshot there is nothing to build or check against, so the intent is dropped
        // without an error.
        if (!queue->m_snapshot) {
            emit queue->changed();
            continue;
        }
        // Built now, from the controls the camera confirmed last.
        VrelV2CaptureControlCommand command;
        if (const auto* queued = std::get_if<VrelV2CaptureControlCommand>(&intent.value))
            command = *queued;
        else {
            const auto& adjustment = std::get<Intent::Adjustment>(intent.value);
            command = KavroCameraHUDCommandQueue::command(adjustment.adjustment, adjustment.value, *queue->m_snapshot);
        }
        // The snapshot may have changed since enqueue; a command it no longer accepts is dropped
        // with a message asking the user to retry.
        if (!queue->m_snapshot->accepts(command)) {
            queue->m_error = cameraChangedMessage();
            emit queue->changed();
            continue;
        }
        // Listeners see the shorter pending list before the command is sent.
        emit queue->changed();
        // Whoever follows the queue may have reset it just now.
        if (!queue || !queue->isCurrent(generation, cancellation))
            co_return;

        std::optional<VrelV2CaptureControls> readBack;
        std::optional<QString> failure;
        try {
            QCoro::Task<VrelV2CaptureControls> applying = apply(command);
            readBack = co_await std::move(applying);
        } catch (const Error& error) {
            failure = error.message();
        } catch (const std::exception& error) {
            failure = QString::fromLocal8Bit(error.what());
        } catch (...) {
            failure = QStringLiteral("The camera could not apply this setting.");
        }
        // The queue may have been destroyed while the camera answered.
        if (!queue)
            co_return;
        // The read-back belongs to a stranded drain, so it is dropped; `finishDrain` does nothing
        // here unless the generation still matches.
        if (!queue->isCurrent(generation, cancellation)) {
            queue->finishDrain(generation);
            co_return;
        }
        if (readBack) {
            // The next waiting adjustment is then built from what the camera confirmed, not from
            // the value the queue asked for.
            queue->m_snapshot = std::move(readBack);
            queue->m_error.reset();
        } else {
            // A failure leaves the snapshot as it was and goes on with the next key.
            queue->m_error = failure;
        }
        emit queue->changed();
    }
    // Reached when the order is empty or after a `break`; `finishDrain` ignores an older
    // generation.
    if (queue)
        queue->finishDrain(generation);
}

} // namespace kavro
