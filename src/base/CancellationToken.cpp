/*
 * Each token copy shares one heap-held atomic bool, so cancel() through any copy is seen by every
 * other.
 */
#include "base/CancellationToken.h"

namespace kavro {

CancellationError::CancellationError()
    : Error(QStringLiteral("The operation was cancelled."))
{
}

CancellationToken::CancellationToken()
    : m_cancelled(std::make_shared<std::atomic<bool>>(false))
{
}

void CancellationToken::cancel() const noexcept
{
    // Pairs with the acquire load in isCancelled().
    m_cancelled->store(true, std::memory_order_release);
}

bool CancellationToken::isCancelled() const noexcept
{
    return m_cancelled->load(std::memory_order_acquire);
}

void CancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancellationError();
}

} // namespace kavro
