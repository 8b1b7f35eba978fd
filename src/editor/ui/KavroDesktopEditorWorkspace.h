#pragma once

#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

class QWidget;

namespace kavro {

class SettingsStore;

// The application window opens small (780×840), too narrow for the editor's
// two columns. The first time the editor screen is shown in a window that is
// not in full screen, the window grows once to at least 1280×900 within its
// screen's usable area. A flag in the user-defaults store (not per account)
// then leaves every later opening, and any size the user picks afterwards,
// alone.
class KavroDesktopEditorWorkspace {
public:
    static constexpr const char* expandedKey = "KavroVrel.expandedEditorWorkspace.v1";
    static constexpr double preferredWidth = 1280;
    static constexpr double preferredHeight = 900;

    // Why expandWindowOnce stopped, or that it enlarged the window.
    enum class Outcome { expanded, gone, inAnotherWindow, fullScreen, alreadyExpanded, noScreen };

    // Called on each showing of the editor screen: runs expandWindowOnce on
    // the next turn of the event loop, once the window has settled, for the
    // screen and the window it is in now.
    static void schedule(QWidget& screen, SettingsStore& settings);

    // Enlarges `window` unless one of the stops applies; only an enlargement
    // sets the flag, so a stopped attempt is tried again on the next showing.
    static Outcome expandWindowOnce(const QPointer<QWidget>& screen, const QPointer<QWidget>& window,
                                    SettingsStore& settings);

    // The window's new frame, from its frame and its screen's usable area
    // (logical pixels): at least 1280×900 but no larger than the area, around
    // the same centre, pulled inside the area. A minimum frame larger than
    // the area wins; the frame then starts at the area's top left corner so
    // its title bar stays reachable.
    static QRect expandedFrame(const QRectF& frame, const QRectF& available, const QSizeF& minimumFrame = {});

    // Whether the flag is set. Only a boolean true counts (the INI file
    // keeps it as the text "true"); any other value is not.
    static bool isExpanded(const SettingsStore& settings);
};

} // namespace kavro
