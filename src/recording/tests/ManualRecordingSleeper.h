#pragma once

#include "recording/KavroRecordingSleeper.h"

#include <QtCore/QList>

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

namespace kavro::testing {

// A point a coroutine waits at until the test opens it; the coroutine then
// runs on inside open(), so a test steps the queue deterministically.
class ManualGate {
public:
    bool isOpen() const { return m_open; }
    void open()
    {
        m_open = true;
        if (auto waiting = std::exchange(m_waiting, {}))
            waiting.resume();
    }

    struct Awaiter {
        std::shared_ptr<ManualGate> gate;
        bool await_ready() const { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> handle) { gate->m_waiting = handle; }
        void await_resume() const {}
    };

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiting;
};

// Sleeps that end only when the test says so. A loop paced by it ends only
// when its sleep does: a test releases the sleeper once the screens whose
// loops sleep on it are gone, or their coroutine frames are never freed.
class ManualRecordingSleeper final : public KavroRecordingSleeper {
public:
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override
    {
        m_history.append(duration);
        auto gate = std::make_shared<ManualGate>();
        m_pending.append(gate);
        // A named awaiter: g++ 12 destroys a temporary awaiter in a co_await
        // expression twice, which here released the gate one time too many.
        ManualGate::Awaiter awaiter {gate};
        co_await awaiter;
    }

    // Ends every sleep begun so far.
    void release()
    {
        for (const auto& gate : std::exchange(m_pending, {}))
            gate->open();
    }
    int pendingSleeps() const { return int(m_pending.size()); }
    const QList<std::chrono::milliseconds>& history() const { return m_history; }

private:
    QList<std::shared_ptr<ManualGate>> m_pending;
    QList<std::chrono::milliseconds> m_history;
};

} // namespace kavro::testing
