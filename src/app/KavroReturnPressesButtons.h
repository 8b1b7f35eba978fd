#pragma once

#include <QtCore/QObject>

class QCoreApplication;

namespace kavro {

// Return and Enter press the focused button, as they do on the desktop this
// runs on: Qt leaves them to dialogs, where they press the default button, so
// outside a dialog only Space pressed a focused button. Buttons in dialogs
// keep Qt's own handling (a default button, and buttons that opted out).
class KavroReturnPressesButtons : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Installs one filter on the application, owned by it.
    static void install(QCoreApplication& application);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace kavro
