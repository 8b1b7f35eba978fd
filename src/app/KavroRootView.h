#pragma once

#include "app/KavroRootModel.h"

#include "style/KavroAlert.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QStackedWidget;
class QTabWidget;

namespace kavro {

class KavroNavigationStack;

// The root of the window: the sign-in screen while nobody is signed in, else
// the three tabs; the "Project storage" alert over both.
class KavroRootView : public QWidget {
    Q_OBJECT
public:
    KavroRootView(ProjectStore& projects, KavroShellServices services, QWidget* parent = nullptr);

    KavroRootModel& model() { return m_model; }
    bool showingSignIn() const;
    QTabWidget* tabs() const { return m_tabs; }
    KavroNavigationStack* firstTab() const { return m_firstTab; }
    KavroAlert* storageAlert() const { return m_alert; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void refreshFirstTab();
    void refreshAlert();

    ProjectStore& m_projects;
    KavroShellServices m_services;
    KavroRootModel m_model;
    QStackedWidget* m_stack;
    KavroNavigationStack* m_signIn;
    QTabWidget* m_tabs;
    KavroNavigationStack* m_firstTab;
    std::optional<KavroDeviceRole> m_firstTabRole;
    QPointer<KavroAlert> m_alert;
};

} // namespace kavro
