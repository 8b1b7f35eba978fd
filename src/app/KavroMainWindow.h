#pragma once

#include <QtWidgets/QMainWindow>

class QAction;

namespace kavro {

class KavroAppearance;

// The application's one window, "Kavro Vrel", with its "File" menu (Quit,
// Ctrl+Q) and "View" menu.
class KavroMainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 780;
    static constexpr int defaultHeight = 840;
    static constexpr int minimumWidth = 480;
    static constexpr int minimumHeight = 640;

    // Shows `root` as the window's content (the window takes ownership). With
    // an appearance, the "View" menu offers its two accessibility settings.
    explicit KavroMainWindow(QWidget* root = nullptr, KavroAppearance* appearance = nullptr,
                             QWidget* parent = nullptr);

    QAction* quitAction() const { return m_quit; }
    QAction* reduceTransparencyAction() const { return m_reduceTransparency; }
    QAction* increaseContrastAction() const { return m_increaseContrast; }
    QAction* reduceMotionAction() const { return m_reduceMotion; }

    // Brings the window in front of the others: shown, not minimised, active.
    void bringForward();

private:
    void refreshViewMenu();

    KavroAppearance* m_appearance;
    QAction* m_quit = nullptr;
    QAction* m_reduceTransparency = nullptr;
    QAction* m_increaseContrast = nullptr;
    QAction* m_reduceMotion = nullptr;
};

} // namespace kavro
