#include "preview/KavroLinkConnection.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QThread>

namespace kavro {

KavroLinkThreadQueue::KavroLinkThreadQueue(QThread* thread) : m_anchor(new QObject)
{
    m_anchor->moveToThread(thread);
}

KavroLinkThreadQueue::~KavroLinkThreadQueue()
{
    // Tasks still queued for the anchor are discarded with it.
    QThread* thread = m_anchor->thread();
    if (thread == QThread::currentThread() || thread == nullptr || thread->isFinished())
        delete m_anchor;
    else
        m_anchor->deleteLater();
}

void KavroLinkThreadQueue::async(std::function<void()> task)
{
    // Queued calls on one object run in the order they were posted.
    QMetaObject::invokeMethod(m_anchor, std::move(task), Qt::QueuedConnection);
}

} // namespace kavro
