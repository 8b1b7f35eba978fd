/*
 * Makes a window show on every workspace and stay above others under an EWMH window manager, using
 * raw XCB requests. `applyAllWorkspacesHints` first sends the attribute query, the tree query and
 * four atom interns, then collects the replies. From the replies it learns whether the window is
 * mapped and which root window it has. A mapped window gets two client messages sent to the root;
 * an unmapped one gets its properties written directly. The connection is flushed at the end.
 */
#include "coordination/ui/KavroX11WorkspaceHints.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavro {
namespace {

// The EWMH desktop number meaning "all desktops".
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;
// The EWMH `_NET_WM_STATE` action code for adding states.
constexpr std::uint32_t kStateAdd = 1;
// The EWMH source indication for a normal application.
constexpr std::uint32_t kSourceApplication = 1;

struct Atoms {
    xcb_atom_t desktop = XCB_ATOM_NONE;
    xcb_atom_t state = XCB_ATOM_NONE;
    xcb_atom_t sticky = XCB_ATOM_NONE;
    xcb_atom_t above = XCB_ATOM_NONE;
};

// All four intern requests go out before any reply is read, so they share one wait.
// `only_if_exists` is 0, so missing atoms are created. A failed reply leaves `XCB_ATOM_NONE`,
// which the caller treats as failure.
Atoms internAtoms(xcb_connection_t* c)
{
    const std::array<const char*, 4> names{ "_NET_WM_DESKTOP", "_NET_WM_STATE", "_NET_WM_STATE_STICKY",
                                            "_NET_WM_STATE_ABOVE" };
    std::array<xcb_intern_atom_cookie_t, 4> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    std::array<xcb_atom_t, 4> atoms{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
        atoms[i] = reply ? reply->atom : xcb_atom_t{ XCB_ATOM_NONE };
        std::free(reply);
    }
    return { atoms[0], atoms[1], atoms[2], atoms[3] };
}

// Builds a format-32 client message carrying five data words about `window`. It is sent to the
// root with both substructure masks, which is how an EWMH manager receives such requests.
void sendToRoot(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                std::array<std::uint32_t, 5> data)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (std::size_t i = 0; i < data.size(); ++i)
        event.data.data32[i] = data[i];
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
}

} // namespace

bool applyAllWorkspacesHints(xcb_connection_t* c, std::uint32_t window)
{
    if (!c || window == XCB_WINDOW_NONE || xcb_connection_has_error(c))
        return false;
    // Both queries go out before the atoms are interned, so all six requests are in flight
    // together.
    const auto attributesCookie = xcb_get_window_attributes(c, window);
    const auto treeCookie = xcb_query_tree(c, window);
    const Atoms atoms = internAtoms(c);
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(c, attributesCookie, nullptr);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, treeCookie, nullptr);
    // An atom equal to `XCB_ATOM_NONE` (zero) counts as false here, so any failed intern makes the
    // whole call fail.
    const bool ok = attributes && tree && atoms.desktop && atoms.state && atoms.sticky && atoms.above;
    const bool mapped = ok && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    const xcb_window_t root = tree ? tree->root : xcb_window_t{ XCB_WINDOW_NONE };
    // Both replies are freed before the early return, on the failing path as well as the
    // successful one.
    std::free(attributes);
    std::free(tree);
    if (!ok)
        return false;

    if (mapped) {
        sendToRoot(c, root, window, atoms.desktop, { kAllDesktops, kSourceApplication, 0, 0, 0 });
        // One message adds both states. The words are: action, first state, second state, source,
        // unused.
        sendToRoot(c, root, window, atoms.state, { kStateAdd, atoms.sticky, atoms.above, kSourceApplication, 0 });
    } else {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
        // Keep the states already asked for (the toolkit writes its own before mapping).
        std::vector<xcb_atom_t> states;
        // Reads up to 1024 32-bit words of the existing state list. A reply of another type or
        // format leaves `states` empty, so only sticky and above get written.
        const auto stateCookie = xcb_get_property(c, 0, window, atoms.state, XCB_ATOM_ATOM, 0, 1024);
        if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, stateCookie, nullptr)) {
            if (reply->type == XCB_ATOM_ATOM && reply->format == 32) {
                const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
                // The value length is counted in bytes; dividing by 4 gives the number of atoms.
                states.assign(values, values + xcb_get_property_value_length(reply) / 4);
            }
            std::free(reply);
        }
        // Only missing states are appended. Example: an existing [X, sticky] becomes [X, sticky,
        // above], with no duplicates.
        for (xcb_atom_t wanted : { atoms.sticky, atoms.above })
            if (std::find(states.begin(), states.end(), wanted) == states.end())
                states.push_back(wanted);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.state, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(states.size()), states.data());
    }
    // XCB buffers requests; without the flush they might not reach the server before the caller
    // goes on.
    xcb_flush(c);
    return true;
}

} // namespace kavro
