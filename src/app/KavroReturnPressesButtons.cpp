/*
 * Installs an application-wide event filter that turns an unmodified Return or Enter press on a
 * focused, enabled, visible button outside any dialog into an animated click, and consumes the
 * key.
 */
#include "app/KavroReturnPressesButtons.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QPushButton>

namespace kavro {

void KavroReturnPressesButtons::install(QCoreApplication& application)
{
    application.installEventFilter(new KavroReturnPressesButtons(&application));
}

bool KavroReturnPressesButtons::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Keypad Enter carries KeypadModifier, so that bit is masked off, while Shift+Return or
    // Ctrl+Return pass through untouched.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()
        || qobject_cast<QDialog*>(button->window()))
        return false;
    if (const auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault()))
        return false; // the button presses itself
    // Held down, the key presses once.
    if (!key->isAutoRepeat())
        button->animateClick();
    // An auto-repeat is still consumed, so holding the key never reaches any other handler.
    return true;
}

} // namespace kavro
