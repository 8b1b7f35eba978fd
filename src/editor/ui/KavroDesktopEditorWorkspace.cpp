#include "editor/ui/KavroDesktopEditorWorkspace.h"

#include "platform/SettingsStore.h"

#include <QtCore/QTimer>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include <algorithm>

namespace kavro {

void KavroDesktopEditorWorkspace::schedule(QWidget& screen, SettingsStore& settings)
{
    const QPointer<QWidget> screenRef(&screen);
    const QPointer<QWidget> window(screen.window());
    SettingsStore* store = &settings;
    // The screen is the timer's context as well: a screen destroyed before
    // the timer fires takes the call with it, and the settings store, which
    // outlives every screen, is never reached through a dead one.
    QTimer::singleShot(0, &screen, [screenRef, window, store] { expandWindowOnce(screenRef, window, *store); });
}

KavroDesktopEditorWorkspace::Outcome KavroDesktopEditorWorkspace::expandWindowOnce(const QPointer<QWidget>& screen,
                                                                                   const QPointer<QWidget>& window,
                                                                                   SettingsStore& settings)
{
    if (!screen || !window)
        return Outcome::gone;
    if (screen->window() != window)
        return Outcome::inAnotherWindow;
    if (window->isFullScreen())
        return Outcome::fullScreen;
    if (isExpanded(settings))
        return Outcome::alreadyExpanded;
    const QWindow* handle = window->windowHandle();
    const QScreen* display = handle ? handle->screen() : nullptr;
    if (!display)
        return Outcome::noScreen;

    // The rule is about the whole window, decoration included, but Qt sizes
    // a window by its client area: the decoration's extent is taken off the
    // frame's size, and move() places the frame.
    const QRect frame = window->frameGeometry();
    const QSize decoration = frame.size() - window->geometry().size();
    const QSizeF minimumFrame(window->minimumSize() + decoration);
    const QRect target = expandedFrame(QRectF(frame), QRectF(display->availableGeometry()), minimumFrame);
    window->resize(target.size() - decoration);
    // Wayland compositors place windows themselves and ignore this: there
    // only the size takes effect.
    window->move(target.topLeft());
    settings.setValue(QString::fromLatin1(expandedKey), true);
    return Outcome::expanded;
}

QRect KavroDesktopEditorWorkspace::expandedFrame(const QRectF& frame, const QRectF& available,
                                                 const QSizeF& minimumFrame)
{
    // QRectF's right() and bottom() are the true far edges (QRect's are one
    // pixel short), so the sums below stay exact.
    const double width =
        std::max(std::min(std::max(preferredWidth, frame.width()), available.width()), minimumFrame.width());
    const double height =
        std::max(std::min(std::max(preferredHeight, frame.height()), available.height()), minimumFrame.height());
    const QPointF centre = frame.center();
    // Pulled left/up last, so a frame wider or taller than the area keeps its
    // top left corner (and the title bar) inside it.
    const double x = std::max(std::min(centre.x() - width / 2, available.right() - width), available.left());
    const double y = std::max(std::min(centre.y() - height / 2, available.bottom() - height), available.top());
    return QRect(qRound(x), qRound(y), qRound(width), qRound(height));
}

bool KavroDesktopEditorWorkspace::isExpanded(const SettingsStore& settings)
{
    const std::optional<QVariant> stored = settings.value(QString::fromLatin1(expandedKey));
    if (!stored)
        return false;
    if (stored->typeId() == QMetaType::Bool)
        return stored->toBool();
    // A boolean written to the INI file reads back as this text.
    if (stored->typeId() == QMetaType::QString)
        return stored->toString() == QLatin1String("true");
    return false;
}

} // namespace kavro
