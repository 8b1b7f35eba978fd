/*
 * Builds the window's root and keeps it in step with KavroRootModel, where a stacked widget
 * switches between the sign-in stack and a three-tab view. Every model change runs refresh, which
 * picks the face, syncs the tab selection, rebuilds the first tab and updates the storage alert.
 * The first tab's root page follows the coordinator's device role, and its pushed pages mirror the
 * model's path of project IDs. Tab clicks and back navigation go to the model, which may refuse
 * them, and the view then restores the model's state.
 */
#include "app/KavroRootView.h"

#include "app/KavroHomeView.h"
#include "app/KavroNavigationStack.h"
#include "app/KavroShellServices.h"
#include "model/KavroCollectedOriginal.h"
#include "recording/KavroRecordingActionState.h"
#include "app/KavroProjectView.h"
#include "projects/ProjectStore.h"
#include "style/KavroAlert.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QShowEvent>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

KavroRootView::KavroRootView(ProjectStore& projects, KavroShellServices services, QWidget* parent)
    : QWidget(parent)
    , m_projects(projects)
    , m_services(services)
    , m_model(projects, services)
    , m_stack(new QStackedWidget)
    , m_signIn(new KavroNavigationStack)
    , m_tabs(new QTabWidget)
    , m_firstTab(new KavroNavigationStack)
{
    // Both layouts have zero margins, so the canvas background fills the whole window behind the
    // stack.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* canvas = new KavroCanvasBackground;
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    canvasLayout->addWidget(m_stack);
    layout->addWidget(canvas);

    m_signIn->setRoot(services.makeAccountView());
    m_stack->addWidget(m_signIn);

    m_tabs->setObjectName(QStringLiteral("rootTabs"));
    m_tabs->setDocumentMode(true);
    m_tabs->setTabPosition(QTabWidget::North);
    m_tabs->tabBar()->setExpanding(false);
    m_tabs->setStyleSheet(QStringLiteral("QTabWidget::tab-bar { alignment: center; }"));
    auto* scripts = new KavroNavigationStack;
    scripts->setRoot(services.makeScriptLibrary([this](const KavroScript& script) { m_model.startProject(script); }));
    auto* settings = new KavroNavigationStack;
    settings->setRoot(services.makeAccountView());
    // Tab 0 gets its title and icon later in refreshFirstTab, from the role, and indices 1 and 2
    // here match the setTabIcon calls below.
    m_tabs->addTab(m_firstTab, QString());
    m_tabs->addTab(scripts, QStringLiteral("Scripts"));
    m_tabs->addTab(settings, QStringLiteral("Settings"));
    const QColor symbolColor = palette().color(QPalette::WindowText);
    m_tabs->setTabIcon(1, kavroSymbol(QStringLiteral("text.book.closed"), symbolColor));
    m_tabs->setTabIcon(2, kavroSymbol(QStringLiteral("gearshape"), symbolColor));
    m_stack->addWidget(m_tabs);

    // The tab view's selection goes through the model, which may drop it.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        m_model.selectTab(index);
        // When the model drops the selection, for example while recording, the bar is set back to
        // the model's tab, and the blocker keeps that reset from re-entering this handler.
        if (m_tabs->currentIndex() != m_model.selectedTab()) {
            const QSignalBlocker block(m_tabs);
            m_tabs->setCurrentIndex(m_model.selectedTab());
        }
    });
    connect(m_firstTab, &KavroNavigationStack::backRequested, this, [this](int depth) { m_model.popPath(depth); });
    connect(&m_model, &KavroRootModel::changed, this, &KavroRootView::refresh);
    connect(&m_projects, &ProjectStore::changed, this, &KavroRootView::refreshAlert);
    // The application becoming active, not a window regaining focus: closing
    // an alert or a dialog over the window is no activation.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            m_model.becameActive();
    });
    // Runs once so the first face and tab match the model before any change signal arrives.
    refresh();
}

bool KavroRootView::showingSignIn() const
{
    return m_stack->currentWidget() == m_signIn;
}

void KavroRootView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only a show the application triggers tells the model; window-system shows such as restoring
    // a minimised window are spontaneous and skipped.
    if (!event->spontaneous())
        m_model.shown();
}

void KavroRootView::refresh()
{
    m_stack->setCurrentWidget(m_model.signedIn() ? static_cast<QWidget*>(m_tabs) : m_signIn);
    {
        // Blocked so setting the index does not route back through selectTab.
        const QSignalBlocker block(m_tabs);
        m_tabs->setCurrentIndex(m_model.selectedTab());
    }
    refreshFirstTab();
    refreshAlert();
}

void KavroRootView::refreshFirstTab()
{
    const KavroDeviceRole role = m_services.coordinator->role();
    const KavroRootModel::TabLabel label = m_model.roleTabLabel();
    m_tabs->setTabText(0, label.title);
    m_tabs->setTabIcon(0, kavroSymbol(label.symbol, palette().color(QPalette::WindowText)));
    // The root page is rebuilt only on a role change, so other refreshes keep it and its state.
    // m_firstTabRole starts empty, so the first call always builds one.
    if (m_firstTabRole != role) {
        m_firstTabRole = role;
        switch (role) {
        case KavroDeviceRole::control:
            m_firstTab->setRoot(new KavroHomeView(m_projects, m_services,
                                                  [this](const QUuid& id) { m_model.openProject(id); }));
            break;
        case KavroDeviceRole::teleprompter:
            m_firstTab->setRoot(m_services.makeTeleprompterView());
            break;
        case KavroDeviceRole::camera:
            m_firstTab->setRoot(m_services.makeCameraDeviceView());
            break;
        }
    }

    // Keep the pages of the path that are still on it, in order; build the new ones.
    const QList<KavroPage*> current = m_firstTab->pushed();
    QList<KavroPage*> pages;
    for (qsizetype i = 0; i < m_model.path().size(); ++i) {
        const QUuid id = m_model.path().at(i);
        // Pages are matched by position and project ID. Example: path [A, B] with pushed [A, C]
        // keeps the page for A and builds a new page for B, and a non-project page at a position
        // is always replaced.
        auto* existing = i < current.size() ? qobject_cast<KavroProjectView*>(current.at(i)) : nullptr;
        if (existing && existing->model().projectID() == id)
            pages.append(existing);
        else
            pages.append(new KavroProjectView(m_projects, m_services, id));
    }
    m_firstTab->setPushed(pages);
}

void KavroRootView::refreshAlert()
{
    const std::optional<QString>& error = m_projects.error();
    // At most one alert exists: a new error opens one, a changed error updates its text, and a
    // cleared error closes it.
    if (error && !m_alert) {
        auto* box = new KavroAlert(QStringLiteral("Project storage"), *error, this);
        box->setObjectName(QStringLiteral("projectStorageAlert"));
        box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Dismissing the alert clears the store's error, and the store's change then reaches
        // refreshAlert again.
        connect(box, &QDialog::finished, this, [this] { m_projects.setError(std::nullopt); });
        m_alert = box;
        box->open();
    } else if (error && m_alert) {
        m_alert->setMessage(*error);
    } else if (!error && m_alert) {
        // m_alert is cleared before closing, so a refreshAlert reached during close sees no alert
        // and does not close it again, while the local pointer still reaches the box.
        QPointer<KavroAlert> box = m_alert;
        m_alert = nullptr;
        box->close();
    }
}

} // namespace kavro
