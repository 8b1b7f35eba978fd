#include "base/SerialQueue.h"

namespace kavro {

SerialQueue::SerialQueue(QString name)
    : m_name(std::move(name))
    , m_closed(std::make_shared<std::atomic<bool>>(false))
{
    m_pool.setObjectName(m_name);
    // One thread that never retires: the items run in order, on the same thread.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
}

SerialQueue::~SerialQueue()
{
    shutdown();
}

void SerialQueue::shutdown()
{
    m_closed->store(true, std::memory_order_release);
    m_pool.waitForDone();
}

} // namespace kavro
