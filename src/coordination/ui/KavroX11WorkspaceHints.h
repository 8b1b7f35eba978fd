#pragma once

#include <cstdint>

struct xcb_connection_t;

namespace kavro {

// Asks an EWMH window manager to show `window` on every workspace and above
// other windows: _NET_WM_DESKTOP = 0xFFFFFFFF plus the _NET_WM_STATE_STICKY
// and _NET_WM_STATE_ABOVE states. While the window is unmapped the hints are
// written as its properties (the manager reads them when it maps the window,
// and the states already present are kept); once mapped the manager owns
// those properties, so the same requests go to the root window as client
// messages. Returns false when the window cannot be queried.
bool applyAllWorkspacesHints(xcb_connection_t* connection, std::uint32_t window);

} // namespace kavro
