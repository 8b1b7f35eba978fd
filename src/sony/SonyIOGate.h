#pragma once

#include "sony/SonyCameraError.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <coroutine>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kavro {

// The result of an operation that delivers no value.
struct SonyIONone {};

namespace detail {
// A QObject living in the calling thread, through which a suspended
// coroutine of that thread is resumed from its event loop.
QObject* sonyResumeContext();
} // namespace detail

// Connects callback-style completions to one suspended coroutine: whichever
// of several racing outcomes (completion, deadline, close, connection
// failure) arrives first is delivered, every later one is ignored.
//
// The waiting coroutine is resumed from its own thread's event loop, never
// from inside the callback that settles the gate, so a socket signal or a
// close() never runs the caller's code re-entrantly.
template <typename T>
class SonyIOGate {
public:
    using Outcome = std::variant<T, std::exception_ptr>;

    void resume(T value) { settle(Outcome(std::in_place_index<0>, std::move(value))); }
    void fail(std::exception_ptr error) { settle(Outcome(std::in_place_index<1>, std::move(error))); }
    void fail(const SonyCameraError& error) { fail(std::make_exception_ptr(error)); }
    void resumeWith(Outcome outcome) { settle(std::move(outcome)); }

    bool isSettled() const
    {
        std::lock_guard guard(m_lock);
        return m_outcome.has_value();
    }

    class Awaiter {
    public:
        explicit Awaiter(SonyIOGate& gate)
            : m_gate(gate)
        {
        }
        bool await_ready() const { return m_gate.isSettled(); }
        bool await_suspend(std::coroutine_handle<> handle)
        {
            std::lock_guard guard(m_gate.m_lock);
            if (m_gate.m_outcome)
                return false;
            m_gate.m_waiting = handle;
            m_gate.m_context = detail::sonyResumeContext();
            return true;
        }
        T await_resume()
        {
            std::lock_guard guard(m_gate.m_lock);
            Outcome& outcome = *m_gate.m_outcome;
            if (outcome.index() == 1)
                std::rethrow_exception(std::get<1>(outcome));
            return std::move(std::get<0>(outcome));
        }

    private:
        SonyIOGate& m_gate;
    };

    Awaiter operator co_await() { return Awaiter(*this); }

private:
    void settle(Outcome outcome)
    {
        std::coroutine_handle<> waiting;
        QPointer<QObject> context;
        {
            std::lock_guard guard(m_lock);
            if (m_outcome)
                return;
            m_outcome = std::move(outcome);
            waiting = std::exchange(m_waiting, {});
            context = m_context;
        }
        if (waiting && context)
            QMetaObject::invokeMethod(context, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }

    mutable std::mutex m_lock;
    std::optional<Outcome> m_outcome;
    std::coroutine_handle<> m_waiting;
    QPointer<QObject> m_context;
};

} // namespace kavro
