#pragma once

// Cooperative cancellation. Coroutines cannot be cancelled from outside, so an
// operation that can be cancelled takes a token and checks it at the points
// where stopping is safe.

#include "base/Error.h"

#include <atomic>
#include <memory>

namespace kavro {

// Thrown by CancellationToken::throwIfCancelled().
class CancellationError : public Error {
public:
    CancellationError();
};

// A shared flag: copies of a token share it, so the side that cancels and the
// work that checks each hold their own copy (capture it by value). All members
// may be used from any thread.
class CancellationToken {
public:
    CancellationToken();
    // Copies share the flag. A "moved-from" token stays usable: moving copies.
    CancellationToken(const CancellationToken&) = default;
    CancellationToken& operator=(const CancellationToken&) = default;

    // Requests cancellation; later checks of every copy see it. Idempotent.
    void cancel() const noexcept;
    bool isCancelled() const noexcept;
    // Throws CancellationError when cancellation was requested.
    void throwIfCancelled() const;

private:
    std::shared_ptr<std::atomic<bool>> m_cancelled;
};

} // namespace kavro
