// Two devices of one account, end to end: two real instances of the
// application, each on its own host (a network namespace with its own Avahi
// daemon, joined to the other by a veth pair), signed in under one name
// through the real account service's page. Nothing is pinned: the link's
// secret is whatever the service gives the account, discovery is Avahi's.
//
// One takes the Control role, the other the Teleprompter role. Control picks
// the discovered teleprompter for a project and publishes its script, drives
// it, and hears where it is; when the teleprompter signs out, Control sees it
// gone, publishing to it fails, and a new script stays on Control.
#include "app/tests/e2e/TwoDevicesTest.h"

#include <cmath>

namespace kavro::e2e {
namespace {

// The text other devices show for a device that is connected.
const std::string kConnectedSuffix = " · connected";

const json* cardOf(const json& state, const std::string& device)
{
    if (!state.contains("setupScreen"))
        return nullptr;
    for (const json& card : state["setupScreen"]["cards"]) {
        if (card["device"] == device)
            return &card;
    }
    return nullptr;
}

std::string shownScript(const json& state)
{
    return state.contains("teleprompterScreen") ? state["teleprompterScreen"].value("script", std::string())
                                                : std::string();
}

TEST_F(TwoDevices, ControlDrivesTheTeleprompterOfTheSameAccountUntilItSignsOut)
{
    // The Control computer runs the service; the teleprompter reaches it over the link.
    const auto control = start(QStringLiteral("studio-control"), *hostA);
    const auto prompter = start(QStringLiteral("studio-prompter"), *hostB);
    for (EndToEndInstance* instance : {control.get(), prompter.get()})
        instance->command({{"do", "signIn"}, {"name", kAccountName}, {"pairingCode", service->pairingCode.toStdString()}});
    const auto signedIn = [](const json& s) { return s.value("signedIn", false); };
    const json controlSession = control->waitFor("signed in", signedIn);
    const json prompterSession = prompter->waitFor("signed in", signedIn);
    // Each step needs the one before: stop at the first that did not happen.
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(controlSession["accountID"], prompterSession["accountID"]);
    ASSERT_NE(controlSession["deviceID"], prompterSession["deviceID"]);
    const std::string prompterID = prompterSession["deviceID"];

    prompter->command({{"do", "setRole"}, {"role", "Teleprompter"}});
    prompter->waitFor("the Teleprompter role screen", [](const json& s) {
        return s["role"] == "Teleprompter" && s.contains("teleprompterScreen");
    });
    ASSERT_FALSE(HasFailure());

    // A script long enough to travel in several chunks.
    const QString script = testing::endToEndScript(10'000);
    control->command({{"do", "openProject"}, {"title", "Welcome"}, {"script", script.toStdString()}});
    control->waitFor("the teleprompter listed as a connected choice", [&](const json& s) {
        const json* card = cardOf(s, prompterID);
        return card && card->value("title", std::string()) == "studio-prompter"
            && card->value("subtitle", std::string()).ends_with(kConnectedSuffix) && card->value("enabled", false);
    });
    ASSERT_FALSE(HasFailure());
    control->command({{"do", "selectPrompter"}, {"device", prompterID}});
    control->waitFor("the script published", [&](const json& s) {
        const json* card = cardOf(s, prompterID);
        return s.value("remotePromptReady", false) && card && card->value("checked", false);
    });
    json shown = prompter->waitFor("the script on the teleprompter",
                                   [&](const json& s) { return shownScript(s) == script.toStdString(); });
    ASSERT_FALSE(HasFailure());
    // The controlling device owns it: no local play buttons.
    EXPECT_FALSE(shown["teleprompterScreen"].value("buttonsShown", true));
    EXPECT_FALSE(shown["teleprompterScreen"].value("isPlaying", true));

    // Its position reports reach Control: the laid-out height first.
    control->waitFor("the teleprompter's height reported",
                     [](const json& s) { return s["model"].value("measuredHeight", 0.0) > 1; });

    // Play and pause from Control's test-scroll button.
    const double atStart = control->state()["model"].value("playheadProgress", -1.0);
    EXPECT_EQ(atStart, 0);
    control->command({{"do", "playPause"}});
    prompter->waitFor("playing", [](const json& s) {
        return s.contains("teleprompterScreen") && s["teleprompterScreen"].value("isPlaying", false);
    });
    // While it plays, where it is comes back to Control.
    control->waitFor("playhead reports while playing",
                     [&](const json& s) { return s["model"].value("playheadProgress", 0.0) > atStart + 0.001; });
    control->command({{"do", "playPause"}});
    prompter->waitFor("paused", [](const json& s) {
        return s.contains("teleprompterScreen") && !s["teleprompterScreen"].value("isPlaying", true);
    });

    // Appearance set on Control.
    control->command({{"do", "mirror"}, {"on", true}});
    control->command({{"do", "fontSize"}, {"points", 64}});
    prompter->waitFor("mirrored at 64 points", [](const json& s) {
        return s.contains("teleprompterScreen") && s["teleprompterScreen"].value("mirror", false)
            && std::abs(s["teleprompterScreen"].value("fontSize", 0.0) - 64) < 0.5;
    });

    // A scroll position set on Control: the teleprompter jumps there and its
    // report confirms it on Control.
    const json before = control->state();
    control->command({{"do", "scroll"}, {"points", 600}});
    const json target = control->state()["model"];
    ASSERT_TRUE(target["awaitingSeek"].is_number()) << target.dump();
    const double seek = target["awaitingSeek"];
    EXPECT_GT(seek, before["model"].value("playheadProgress", 0.0));
    prompter->waitFor("the teleprompter at the new position", [&](const json& s) {
        return s.contains("teleprompterScreen") && std::abs(s["teleprompterScreen"].value("progress", -1.0) - seek) < 0.01;
    });
    control->waitFor("the new position confirmed on Control", [&](const json& s) {
        return s["model"]["awaitingSeek"].is_null() && std::abs(s["model"].value("playheadProgress", -1.0) - seek) < 0.01;
    });

    // The teleprompter signs out: Control sees it gone, and publishing to it fails.
    prompter->command({{"do", "signOut"}});
    prompter->waitFor("signed out", [](const json& s) { return !s.value("signedIn", true); });
    const json gone = control->waitFor("the teleprompter gone", [&](const json& s) {
        const json* peer = peerNamed(s, QStringLiteral("studio-prompter"));
        return (!peer || !peer->value("connected", true)) && !cardOf(s, prompterID) && s["error"].is_string();
    });
    EXPECT_EQ(gone["error"], "Teleprompter disconnected. Select it again when it reconnects.");
    EXPECT_FALSE(gone.value("remotePromptReady", true));
    // A change made on Control now has to publish the script again, to a
    // teleprompter that is no longer verified: the pass fails.
    control->command({{"do", "mirror"}, {"on", false}});
    const json refused = control->waitFor("the publication refused", [&](const json& s) {
        return s["error"] != gone["error"];
    });
    EXPECT_EQ(refused["error"], "Connect a same-account verified Kavro Vrel device with session support.");
    EXPECT_FALSE(refused.value("remotePromptReady", true));
    // A new script for the project falls back to this computer's own
    // teleprompter until the chosen one is back.
    const std::string opening = "A new opening line.";
    EXPECT_TRUE(control->command({{"do", "publish"}, {"script", opening}}).value("accepted", false));
    control->waitFor("this computer showing the new script", [&](const json& s) {
        return s["selectedPrompter"].is_null() && s["model"].value("script", std::string()) == opening;
    });
    // Nothing reached the signed-out teleprompter.
    EXPECT_NE(shownScript(prompter->state()), opening);

    EXPECT_TRUE(control->quit());
    EXPECT_TRUE(prompter->quit());
}

} // namespace
} // namespace kavro::e2e
