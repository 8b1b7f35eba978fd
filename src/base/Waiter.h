#pragma once

// A result one coroutine awaits and another party supplies: resolved exactly
// once, with a value or an error, before or after the coroutine awaits it.
// Later resolutions are refused, so a reply, a time-out and a tear-down that
// race each other cannot resume the awaiting coroutine twice.
//
// Single-threaded: resolve and await on the same thread. The awaiting
// coroutine resumes inside the resolving call.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kavro {

template <typename T>
class Waiter {
public:
    // Shared by the owner that resolves it and the coroutine that awaits it,
    // so either may be gone first.
    static std::shared_ptr<Waiter> make() { return std::shared_ptr<Waiter>(new Waiter()); }

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool isDone() const noexcept { return m_done; }

    // False, and nothing changes, when already resolved.
    bool resolve(T value)
    {
        if (m_done)
            return false;
        m_value.emplace(std::move(value));
        finish();
        return true;
    }
    bool fail(std::exception_ptr error)
    {
        if (m_done)
            return false;
        m_error = std::move(error);
        finish();
        return true;
    }
    template <typename E>
    bool fail(E error)
    {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    // `co_await Waiter<T>::wait(waiter)` gives the value or throws the error.
    class Awaitable {
    public:
        explicit Awaitable(std::shared_ptr<Waiter> waiter)
            : m_waiter(std::move(waiter))
        {
        }
        bool await_ready() const noexcept { return m_waiter->m_done; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { m_waiter->m_handle = handle; }
        T await_resume()
        {
            if (m_waiter->m_error)
                std::rethrow_exception(m_waiter->m_error);
            return std::move(*m_waiter->m_value);
        }

    private:
        std::shared_ptr<Waiter> m_waiter;
    };
    static Awaitable wait(std::shared_ptr<Waiter> waiter) { return Awaitable(std::move(waiter)); }

private:
    Waiter() = default;

    void finish()
    {
        m_done = true;
        if (auto handle = std::exchange(m_handle, nullptr))
            handle.resume();
    }

    std::coroutine_handle<> m_handle;
    std::optional<T> m_value;
    std::exception_ptr m_error;
    bool m_done = false;
};

} // namespace kavro
