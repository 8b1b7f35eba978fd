#pragma once

#include "app/KavroShellServices.h"
#include "model/KavroScript.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

class ProjectStore;

// The state of the root view: which tab is selected, the navigation path of
// the first tab, and keeping the store, router, coordinator and Watch bridge
// in step with the signed-in account.
class KavroRootModel : public QObject {
    Q_OBJECT
public:
    KavroRootModel(ProjectStore& projects, KavroShellServices services, QObject* parent = nullptr);

    bool signedIn() const { return m_services.account->sessionAccountID().has_value(); }
    int selectedTab() const { return m_selectedTab; }
    const QList<QUuid>& path() const { return m_path; }

    struct TabLabel {
        QString title;
        QString symbol;
    };
    TabLabel roleTabLabel() const;
    static TabLabel roleTabLabel(KavroDeviceRole role);

    // The root view was shown: synchronise once.
    void shown();
    // The window became active.
    void becameActive();
    void syncAccount();

    // The tab view's selection setter: dropped while recording or while the camera is busy.
    void selectTab(int tag);
    // Pops the first tab's path back to `depth` entries (the navigation back action).
    void popPath(int depth);
    void startProject(const KavroScript& script);
    void openProject(const QUuid& projectID);

    ProjectStore& projects() const { return m_projects; }
    const KavroShellServices& services() const { return m_services; }

signals:
    void changed();

private:
    void accountChanged();
    void coordinatorChanged();
    void activateWatchBridge();
    bool cameraBusy() const;

    ProjectStore& m_projects;
    KavroShellServices m_services;
    int m_selectedTab = 0;
    QList<QUuid> m_path;
    std::optional<QString> m_lastAccountID;
    KavroDeviceRole m_role;
    bool m_shown = false;
};

} // namespace kavro
