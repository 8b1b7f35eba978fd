/*
 * Builds the main window around an optional root widget, with a File menu whose Quit closes every
 * window and, when an appearance is given, a View menu of three checkable settings. The check
 * marks follow the appearance rather than the clicks: each click writes one setting, and the
 * appearance's changed signal reruns refreshViewMenu, which reads every value back.
 */
#include "app/KavroMainWindow.h"

#include "style/KavroAppearance.h"

#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

namespace kavro {

KavroMainWindow::KavroMainWindow(QWidget* root, KavroAppearance* appearance, QWidget* parent)
    : QMainWindow(parent)
    , m_appearance(appearance)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Kavro Vrel"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);

    if (root)
        setCentralWidget(root);

    // Quit ends the run as closing the last window does: every window closes
    // (the control pad and any dialog too), then the application ends.
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    m_quit = file->addAction(QStringLiteral("&Quit"));
    m_quit->setObjectName(QStringLiteral("quit"));
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Application-wide, so Ctrl+Q works while any window of the application has focus.
    m_quit->setShortcutContext(Qt::ApplicationShortcut);
    // QuitRole lets the platform move the action into its own application menu where it has one.
    m_quit->setMenuRole(QAction::QuitRole);
    connect(m_quit, &QAction::triggered, this, [] { QApplication::closeAllWindows(); });

    if (m_appearance) {
        QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
        view->setObjectName(QStringLiteral("viewMenu"));
        m_reduceTransparency = view->addAction(QStringLiteral("Reduce transparency"));
        m_reduceTransparency->setObjectName(QStringLiteral("reduceTransparency"));
        m_reduceTransparency->setCheckable(true);
        m_increaseContrast = view->addAction(QStringLiteral("Increase contrast"));
        m_increaseContrast->setObjectName(QStringLiteral("increaseContrast"));
        m_increaseContrast->setCheckable(true);
        m_reduceMotion = view->addAction(QStringLiteral("Reduce motion"));
        m_reduceMotion->setObjectName(QStringLiteral("reduceMotion"));
        m_reduceMotion->setCheckable(true);
        // With the appearance as context, these connections end when the appearance is destroyed.
        connect(m_reduceTransparency, &QAction::triggered, m_appearance,
                [this](bool on) { m_appearance->setReduceTransparency(on); });
        connect(m_increaseContrast, &QAction::triggered, m_appearance,
                [this](bool on) { m_appearance->setIncreasedContrast(on); });
        connect(m_reduceMotion, &QAction::triggered, m_appearance,
                [this](bool on) { m_appearance->setReduceMotion(on); });
        // refreshViewMenu reads m_appearance and the three actions, so it is connected and called
        // only in this branch.
        connect(m_appearance, &KavroAppearance::changed, this, &KavroMainWindow::refreshViewMenu);
        refreshViewMenu();
    }
}

void KavroMainWindow::refreshViewMenu()
{
    m_reduceTransparency->setChecked(m_appearance->reduceTransparency());
    m_increaseContrast->setChecked(m_appearance->increasedContrast());
    m_reduceMotion->setChecked(m_appearance->reduceMotion());
    // While the desktop asks for high contrast, it decides.
    const bool desktopDecides = m_appearance->desktopIncreasesContrast();
    // The action is greyed out in that case, and its tooltip says why; the stored setting stays as
    // it is.
    m_increaseContrast->setEnabled(!desktopDecides);
    m_increaseContrast->setToolTip(desktopDecides ? QStringLiteral("The desktop asks for high contrast.") : QString());
}

void KavroMainWindow::bringForward()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

} // namespace kavro
