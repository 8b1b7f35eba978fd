#pragma once

// This computer's network settings, where a phone sharing its connection over
// the USB cable shows up as a wired network. Desktops give that page no
// address to open, so the desktop's own settings program is started: the one
// of the running desktop first, then any other known one that is installed.
// The programs and their arguments are fixed here; nothing from outside
// chooses what runs.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace kavro {

struct NetworkSettingsProgram {
    // The executable's absolute path, as found.
    QString program;
    QStringList arguments;

    friend bool operator==(const NetworkSettingsProgram&, const NetworkSettingsProgram&) = default;
};

// Starts the program detached; false when it could not be started.
using NetworkSettingsOpener = std::function<bool(const NetworkSettingsProgram&)>;

// The settings program for the desktops named in `currentDesktop` (the
// colon-separated XDG_CURRENT_DESKTOP), looked up in `searchPaths` (PATH when
// empty). None when no known program is installed.
std::optional<NetworkSettingsProgram> findNetworkSettings(const QString& currentDesktop,
                                                          const QStringList& searchPaths = {});

// The running desktop's, looked up on PATH.
std::optional<NetworkSettingsProgram> systemNetworkSettings();

bool openNetworkSettings(const NetworkSettingsProgram& settings);

} // namespace kavro
