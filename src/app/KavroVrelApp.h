#pragma once

#include <QtCore/QObject>

#include <memory>

namespace kavro {

class KavroMainWindow;

// The composition root: creates the long-lived objects of the run and the one
// main window.
class KavroVrelApp : public QObject {
    Q_OBJECT
public:
    explicit KavroVrelApp(QObject* parent = nullptr);
    ~KavroVrelApp() override;

    // Sets the application's identity on the running QApplication.
    static void configureApplication();

    KavroMainWindow* mainWindow() const { return m_window.get(); }
    void show();

private:
    std::unique_ptr<KavroMainWindow> m_window;
};

} // namespace kavro
