#include "app/KavroRootModel.h"

#include "projects/ProjectStore.h"

namespace kavro {

KavroRootModel::KavroRootModel(ProjectStore& projects, KavroShellServices services, QObject* parent)
    : QObject(parent)
    , m_projects(projects)
    , m_services(services)
    , m_lastAccountID(services.account->sessionAccountID())
    , m_role(services.coordinator->role())
{
    connect(m_services.account, &KavroShellAccount::changed, this, &KavroRootModel::accountChanged);
    connect(m_services.coordinator, &KavroShellCoordinator::changed, this, &KavroRootModel::coordinatorChanged);
}

void KavroRootModel::coordinatorChanged()
{
    // The pages pushed on the first tab belong to the role that pushed them
    // (a project's setup is the Control role's): a new role starts from its
    // own screen.
    const KavroDeviceRole role = m_services.coordinator->role();
    if (role != m_role) {
        m_role = role;
        m_path.clear();
    }
    emit changed();
}

KavroRootModel::TabLabel KavroRootModel::roleTabLabel(KavroDeviceRole role)
{
    switch (role) {
    case KavroDeviceRole::control:
        return {QStringLiteral("Projects"), QStringLiteral("rectangle.stack")};
    case KavroDeviceRole::teleprompter:
        return {rawValue(role), QStringLiteral("text.alignleft")};
    case KavroDeviceRole::camera:
        return {rawValue(role), QStringLiteral("video")};
    }
    return {QStringLiteral("Projects"), QStringLiteral("rectangle.stack")};
}

KavroRootModel::TabLabel KavroRootModel::roleTabLabel() const
{
    return roleTabLabel(m_services.coordinator->role());
}

void KavroRootModel::shown()
{
    m_shown = true;
    m_lastAccountID = m_services.account->sessionAccountID();
    syncAccount();
}

void KavroRootModel::syncAccount()
{
    m_projects.setAccount(m_services.account->sessionAccountID());
    m_services.cameraService->reloadForAccount();
    // The session is read again: switching the store may have taken time in a
    // later version, and what counts is the session now.
    if (m_services.account->sessionAccountID()) {
        m_services.cameraRouter->reloadForAccount();
        m_services.coordinator->syncAccount();
        activateWatchBridge();
    } else {
        m_services.watchBridge->deactivate();
        m_services.coordinator->stop();
    }
}

void KavroRootModel::accountChanged()
{
    const std::optional<QString> accountID = m_services.account->sessionAccountID();
    if (accountID == m_lastAccountID) {
        // Only other fields of the session changed (a renewed token): nothing to do.
        emit changed();
        return;
    }
    m_lastAccountID = accountID;
    if (!m_shown) {
        emit changed();
        return;
    }
    m_path.clear();
    emit changed();
    syncAccount();
}

void KavroRootModel::becameActive()
{
    if (!m_services.account->sessionAccountID())
        return;
    m_services.cameraService->reloadForAccount();
    m_services.cameraRouter->reloadForAccount();
    m_services.coordinator->syncAccount();
    activateWatchBridge();
}

void KavroRootModel::activateWatchBridge()
{
    // Synchronising the coordinator may have ended an expired session, and the
    // sign-out that follows has deactivated the bridge: it stays inactive.
    if (m_services.account->sessionAccountID())
        m_services.watchBridge->activate();
}

bool KavroRootModel::cameraBusy() const
{
    return m_services.coordinator->cameraIsBusy().value_or(false);
}

void KavroRootModel::selectTab(int tag)
{
    if (m_services.coordinator->recording())
        return;
    if (cameraBusy())
        return;
    if (tag == m_selectedTab)
        return;
    m_selectedTab = tag;
    emit changed();
}

void KavroRootModel::popPath(int depth)
{
    if (depth < 0 || depth >= m_path.size())
        return;
    m_path.resize(depth);
    emit changed();
}

void KavroRootModel::startProject(const KavroScript& script)
{
    QUuid projectID;
    try {
        projectID = m_projects.createProject(script.title, script.original);
    } catch (const Error& error) {
        m_projects.setError(error.message());
        return;
    }
    m_services.coordinator->setRole(KavroDeviceRole::control);
    m_selectedTab = 0;
    m_path = {projectID};
    emit changed();
}

void KavroRootModel::openProject(const QUuid& projectID)
{
    m_path.append(projectID);
    emit changed();
}

} // namespace kavro
