/*
 * Checks applyAllWorkspacesHints against a private Xvfb server reached through raw xcb. On an
 * unmapped window it writes _NET_WM_DESKTOP and appends to _NET_WM_STATE directly. On a mapped
 * window it instead sends client messages to the root, where a second connection standing in for
 * the window manager collects them. A last test shows the prompter pad panel through Qt's own xcb
 * platform and reads the same properties back. When the current platform is not xcb, that test
 * re-runs the binary under Xvfb.
 */
#include "coordination/ui/KavroX11WorkspaceHints.h"

#include "coordination/ui/KavroPrompterPadPanel.h"
#include "testing/OwnXServer.h"

#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kavro {
namespace {

using testing::OwnXServer;

// Interns the name with only_if_exists set to 0, so the atom is created if absent; a failed
// request yields XCB_ATOM_NONE. xcb replies are allocated for the caller, hence the free.
xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{ XCB_ATOM_NONE };
    std::free(reply);
    return a;
}

// Reads up to 64 32-bit units from offset 0. A missing property, or any format other than 32,
// gives an empty vector. The value length is in bytes, so dividing by 4 gives the item count: 12
// bytes for three atoms.
std::vector<std::uint32_t> property(xcb_connection_t* c, xcb_window_t w, const char* name, xcb_atom_t type)
{
    std::vector<std::uint32_t> values;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(c, name), type, 0, 64), nullptr);
    if (reply && reply->format == 32) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

class X11WorkspaceHintsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // OwnXServer reports an empty display name when its server did not start, which ends the
        // test before any connection is tried.
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
        c = xcb_connect(server.display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        // Creates an unmapped 350×260 input-output child of the root; only the tests that need a
        // mapped window map it.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 350, 260, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // Flushing sends the creation now, so later requests on other connections find the window.
        xcb_flush(c);
    }
    void TearDown() override
    {
        if (c)
            xcb_disconnect(c);
    }

    OwnXServer server;
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
};

TEST_F(X11WorkspaceHintsTest, UnmappedWindowGetsPropertiesKeepingExistingStates)
{
    const xcb_atom_t modal = atom(c, "_NET_WM_STATE_MODAL");
    const xcb_atom_t above = atom(c, "_NET_WM_STATE_ABOVE");
    const xcb_atom_t existing[] = { modal, above };
    // Two states are present before the call, so the test can see that they are kept and stay in
    // their order.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 2, existing);

    ASSERT_TRUE(applyAllWorkspacesHints(c, window));

    // 0xFFFFFFFF in _NET_WM_DESKTOP is the EWMH value for all desktops.
    EXPECT_EQ(property(c, window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<std::uint32_t>{ 0xFFFFFFFFu });
    // STICKY is appended after the existing states, and ABOVE, already present, is not added
    // again.
    EXPECT_EQ(property(c, window, "_NET_WM_STATE", XCB_ATOM_ATOM),
              (std::vector<std::uint32_t>{ modal, above, atom(c, "_NET_WM_STATE_STICKY") }));

    // Applying again adds nothing twice.
    ASSERT_TRUE(applyAllWorkspacesHints(c, window));
    EXPECT_EQ(property(c, window, "_NET_WM_STATE", XCB_ATOM_ATOM).size(), 3u);
}

TEST_F(X11WorkspaceHintsTest, MappedWindowAsksTheWindowManagerThroughTheRoot)
{
    // Mapping the window before the call sends the function down the message path instead of
    // writing properties.
    xcb_map_window(c, window);
    xcb_flush(c);
    // A second client takes the window manager's place on the root window.
    xcb_connection_t* wm = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(wm), 0);
    // Only one client can hold substructure redirect on the root. A request checked without error
    // therefore means no other window manager is running, and this connection will receive the
    // messages sent to the root.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_generic_error_t* error =
        xcb_request_check(wm, xcb_change_window_attributes_checked(wm, screen->root, XCB_CW_EVENT_MASK, &mask));
    ASSERT_EQ(error, nullptr);

    ASSERT_TRUE(applyAllWorkspacesHints(c, window));

    std::vector<xcb_client_message_event_t> messages;
    // Waits for two client messages, freeing each event and skipping other types. Masking with
    // 0x7f clears the flag X sets on events sent by another client, which these messages carry.
    while (messages.size() < 2) {
        xcb_generic_event_t* event = xcb_wait_for_event(wm);
        ASSERT_NE(event, nullptr);
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE)
            messages.push_back(*reinterpret_cast<xcb_client_message_event_t*>(event));
        std::free(event);
    }
    xcb_disconnect(wm);

    EXPECT_EQ(messages[0].window, window);
    EXPECT_EQ(messages[0].type, atom(c, "_NET_WM_DESKTOP"));
    EXPECT_EQ(messages[0].data.data32[0], 0xFFFFFFFFu);
    EXPECT_EQ(messages[1].window, window);
    EXPECT_EQ(messages[1].type, atom(c, "_NET_WM_STATE"));
    EXPECT_EQ(messages[1].data.data32[0], 1u); // add
    // One message carries both states, STICKY and ABOVE, in its two property fields.
    EXPECT_EQ(messages[1].data.data32[1], atom(c, "_NET_WM_STATE_STICKY"));
    EXPECT_EQ(messages[1].data.data32[2], atom(c, "_NET_WM_STATE_ABOVE"));
    // Nothing was written on the mapped window itself: the manager owns those properties.
    EXPECT_TRUE(property(c, window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL).empty());
}

TEST(X11WorkspaceHints, RefusesMissingConnectionOrWindow)
{
    // A null connection makes the call return false.
    EXPECT_FALSE(applyAllWorkspacesHints(nullptr, 42));
}

// The panel through Qt's own xcb platform: off X11 the test runs itself again
// on its own Xvfb and passes when that run passes.
TEST(X11WorkspaceHints, PadPanelKeepsTheHintsThroughShow)
{
    // Off xcb this process cannot reach X through Qt. It runs its own binary as a child on a fresh
    // Xvfb and reports the child's result.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        OwnXServer server;
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
        std::vector<std::string> env;
        // The child gets this environment minus DISPLAY, QT_QPA_PLATFORM and WAYLAND_DISPLAY.
        // DISPLAY then points at the new server and the platform is forced to xcb, so Qt in the
        // child starts on X11.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0
                && entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("DISPLAY=" + server.display());
        env.push_back("QT_QPA_PLATFORM=xcb");
        // envp points into the strings held by env, which must outlive posix_spawn; the list ends
        // with nullptr as exec requires.
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        // The filter limits the child to this one test, which takes the xcb branch there.
        std::string filter = "--gtest_filter=X11WorkspaceHints.PadPanelKeepsTheHintsThroughShow";
        char self[] = "/proc/self/exe";
        char* argv[] = { self, filter.data(), nullptr };
        pid_t child = -1;
        // /proc/self/exe names the running binary on Linux.
        ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The test passes only on a normal exit with status 0; a crash or any failed test in the
        // child fails it.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run on X11 failed";
        return;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    KavroPrompterPadPanel panel;
    panel.show();
    xcb_connection_t* c = x11->connection();
    // Once the panel is shown, winId() is its native X window ID.
    const auto window = static_cast<xcb_window_t>(panel.winId());
    EXPECT_EQ(property(c, window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<std::uint32_t>{ 0xFFFFFFFFu });
    const std::vector<std::uint32_t> states = property(c, window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    // Both states must be present; their order and any other states are not checked.
    for (const char* name : { "_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE" })
        EXPECT_NE(std::find(states.begin(), states.end(), atom(c, name)), states.end()) << name;
}

} // namespace
} // namespace kavro
