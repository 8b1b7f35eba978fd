// Publishing the script to the selected remote teleprompter.

#include "coordination/KavroLinkCoordinator.h"

namespace kavro {

// The publication itself is not built yet: the task ends at once, leaving the
// wish to publish (`m_publishAgain`) for the pass that will serve it.
QCoro::Task<void> KavroLinkCoordinator::runPublishTask(QUuid operationID)
{
    if (m_publishOperationID == operationID)
        m_publishRunning = false;
    co_return;
}

} // namespace kavro
