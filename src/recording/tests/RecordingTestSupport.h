/*
 * Provides a camera for command-queue tests that answers only when the test says so. operation()
 * hands out a callable that records each command as a Call and suspends on that call's own
 * ManualGate. succeed() and fail() settle the oldest unsettled call: they store its outcome and
 * open its gate. The suspended apply() then resumes inside open(), and either returns the
 * read-back or throws Error with the sentence. The call list sits behind a shared pointer held by
 * the camera and by every callable given out.
 */
#pragma once

#include "base/Error.h"
#include "protocol/VrelV2CaptureControls.h"
#include "recording/KavroCameraHUDCommandQueue.h"
#include "recording/KavroRecordingSleeper.h"
#include "recording/tests/ManualRecordingSleeper.h"

#include <QtCore/QList>

#include <coroutine>
#include <memory>
#include <optional>
#include <variant>

namespace kavro::testing {

// A camera whose answers the test gives one by one: every command applied
// waits until the test lets it succeed (with a read-back) or fail.
class FakeControlsCamera {
public:
    struct Call {
        VrelV2CaptureControlCommand command;
        // Empty while the call waits; settle() sets it exactly once, before opening the gate.
        std::optional<std::variant<VrelV2CaptureControls, QString>> outcome;
        std::shared_ptr<ManualGate> gate = std::make_shared<ManualGate>();
    };

    KavroCameraHUDCommandQueue::ApplyOperation operation()
    {
        auto calls = m_calls;
        // The lambda holds its own copy of the shared list pointer, so every command it applies
        // lands in this camera's list.
        return [calls](VrelV2CaptureControlCommand command) { return apply(calls, std::move(command)); };
    }

    const QList<std::shared_ptr<Call>>& calls() const { return *m_calls; }
    QList<VrelV2CaptureControlCommand> commands() const
    {
        QList<VrelV2CaptureControlCommand> result;
        for (const auto& call : *m_calls)
            result.append(call->command);
        return result;
    }
    // Settles the oldest call still waiting.
    void succeed(const VrelV2CaptureControls& readBack) { settle(readBack); }
    void fail(const QString& sentence) { settle(sentence); }
    int waiting() const
    {
        int count = 0;
        for (const auto& call : *m_calls)
            count += !call->outcome;
        return count;
    }

private:
    static QCoro::Task<VrelV2CaptureControls> apply(std::shared_ptr<QList<std::shared_ptr<Call>>> calls,
                                                    VrelV2CaptureControlCommand command)
    {
        auto call = std::make_shared<Call>();
        call->command = std::move(command);
        calls->append(call);
        ManualGate::Awaiter awaiter {call->gate}; // named, as in sleep()
        co_await awaiter;
        // The gate opens only after settle() has stored an outcome, so dereferencing it here
        // always finds a value.
        if (const auto* sentence = std::get_if<QString>(&*call->outcome))
            throw Error(*sentence);
        VrelV2CaptureControls readBack = std::get<VrelV2CaptureControls>(*call->outcome);
        co_return readBack;
    }

    void settle(std::variant<VrelV2CaptureControls, QString> outcome)
    {
        // Calls are appended in the order they arrive, so the first one without an outcome is the
        // oldest waiting. If no call is waiting, the outcome is dropped.
        for (const auto& call : *m_calls) {
            if (!call->outcome) {
                call->outcome = std::move(outcome);
                // open() resumes the suspended apply() straight away, so the command has returned
                // or thrown before succeed() or fail() returns.
                call->gate->open();
                return;
            }
        }
    }

    std::shared_ptr<QList<std::shared_ptr<Call>>> m_calls = std::make_shared<QList<std::shared_ptr<Call>>>();
};

} // namespace kavro::testing
