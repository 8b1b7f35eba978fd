// A remote take between two devices of one account, end to end and through
// the screens: two real instances on their own hosts, one in the Control
// role and one serving as its camera, recording with its own (synthetic)
// camera. On the Control the project's capture screen picks the camera in
// its camera menu, its Record button starts the take and stops it, and the
// stopped take's Next brings the camera's original over the nearby link,
// verified against the camera's receipt, into the Control's own project.
// Start Over retires a stopped take on the camera's word and lets the
// Control record again. A link that dies silently mid-take (the cable
// pulled: one host's end of the link taken down) loses nothing: both
// devices hear of it within the link's liveness window, and once the cable
// is back Stop and Next recover the take.
#include "app/tests/e2e/TwoDevicesTest.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace kavro::e2e {
namespace {

// The two instances with the camera chosen on the Control's capture screen.
struct RemoteCamera {
    std::unique_ptr<EndToEndInstance> control;
    std::unique_ptr<EndToEndInstance> camera;
    std::string cameraID;
    std::string projectID;
};

// What the capture screen's status and error lines say (null when hidden).
const json& screenError(const json& state)
{
    return state["captureScreen"]["error"];
}

class RemoteTake : public TwoDevices {
protected:
    // Both signed in, one in the Camera role on its camera screen; the
    // Control's project open on its capture screen with the camera chosen
    // in its camera menu and connected.
    RemoteCamera connect()
    {
        RemoteCamera pair;
        pair.control = start(QStringLiteral("studio-control"), *hostA);
        pair.camera = start(QStringLiteral("studio-camera"), *hostB);
        const auto sessions = signInBoth(*pair.control, *pair.camera);
        if (HasFailure())
            return pair;
        pair.cameraID = sessions.second["deviceID"];

        // A device answering the Control's first questions refuses a role
        // change for that moment; as a user would, try again once it is idle.
        const auto cameraScreen = [](const json& s) {
            return s["role"] == "Camera" && s.contains("cameraDeviceScreen");
        };
        for (int attempt = 0; attempt < 5; ++attempt) {
            pair.camera->command({{"do", "setRole"}, {"role", "Camera"}});
            const json now = pair.camera->waitFor("the camera screen or a refusal", [&](const json& s) {
                return cameraScreen(s) || s["error"].is_string();
            });
            if (cameraScreen(now))
                break;
            pair.camera->waitFor("the device idle", [](const json& s) {
                return !s["router"].value("dispatching", true) && !s["router"].value("busy", true);
            });
        }
        pair.camera->waitFor("the camera screen", cameraScreen);
        const json opened =
            pair.control->command({{"do", "openProject"}, {"title", "Interview"}, {"script", "Hello."}});
        pair.projectID = opened.value("project", std::string());
        pair.control->waitFor("the camera connected and verified", [&](const json& s) {
            for (const json& peer : s["peers"]) {
                if (peer["id"] == pair.cameraID)
                    return peer.value("connected", false) && peer.value("verified", false);
            }
            return false;
        });
        pair.control->command({{"do", "showCamera"}});
        const std::string choice = "peer:" + pair.cameraID;
        // As a user would: the menu is opened once it can be, which is not
        // while the screen is still starting this computer's own camera.
        pair.control->waitFor("the camera in the camera menu", [&](const json& s) {
            const json& cameras = s["captureScreen"]["cameras"];
            return s["captureScreen"].value("cameraMenuEnabled", false) && cameras.is_array()
                && std::find(cameras.begin(), cameras.end(), choice) != cameras.end();
        });
        if (HasFailure())
            return pair;

        pair.control->command({{"do", "chooseCamera"}, {"camera", choice}});
        const json chosen = pair.control->waitFor("the camera connected", [&](const json& s) {
            return s["router"]["selectedPeer"] == pair.cameraID && !s["router"].value("busy", true)
                && s["router"].value("supportsTakeReview", false);
        });
        EXPECT_EQ(chosen["captureScreen"]["camera"], choice);
        EXPECT_EQ(screenError(chosen), json()) << chosen["captureScreen"].dump();
        EXPECT_EQ(chosen["router"]["error"], json());
        // Named by the camera the other device records with (its synthetic
        // camera here), never the "This device" it calls its own camera.
        EXPECT_EQ(chosen["router"]["status"], "Synthetic Camera connected.");
        return pair;
    }

    // Record on the capture screen; gives the capture the camera records.
    std::string record(RemoteCamera& pair)
    {
        pair.control->waitFor("Record ready", [](const json& s) {
            return s["captureScreen"]["record"].value("enabled", false) && !s["router"].value("busy", true);
        });
        pair.control->command({{"do", "pressRecord"}});
        const json recording = pair.control->waitFor("REC acknowledged", [](const json& s) {
            return s["router"]["remoteCaptureID"].is_string() && !s["router"].value("busy", true);
        });
        const std::string capture = recording["router"]["remoteCaptureID"];
        pair.camera->waitFor("the camera recording the capture",
                             [&](const json& s) { return s["cameraService"]["pendingCapture"] == capture; });
        const json now = pair.control->command({{"do", "state"}})["state"];
        EXPECT_EQ(screenError(now), json()) << now["captureScreen"].dump();
        EXPECT_EQ(now["router"]["status"], "Recording on Synthetic Camera.");
        return capture;
    }

    // Stop on the capture screen: the take stopped with the camera's receipt.
    json stop(RemoteCamera& pair)
    {
        pair.control->command({{"do", "pressRecord"}});
        const json stopped = pair.control->waitFor("the take stopped", [](const json& s) {
            return s["router"].value("takeStopped", false) && !s["router"].value("busy", true)
                && s["captureScreen"].value("takePanel", false);
        });
        EXPECT_EQ(screenError(stopped), json()) << stopped["captureScreen"].dump();
        EXPECT_EQ(stopped["router"]["status"], "Recording stopped. Choose Next or Start Over.");
        return stopped;
    }

    // The stopped take's receipt as the Control holds it and as the camera
    // keeps it, then Next: the original received, verified and saved as the
    // project's own file on the Control, under its own home, not the
    // camera's file; the camera released its take, kept the receipt and the
    // file, and shows no failure.
    void collect(RemoteCamera& pair, const std::string& capture, const json& stopped)
    {
        // STOP: the Control holds the camera's receipt of the take, which
        // describes the camera's file as it lies on its disk.
        const json& heldReceipt = stopped["router"]["stoppedReceipt"];
        const json onCamera = pair.camera->command({{"do", "cameraReceipt"}, {"capture", capture}});
        const json& receipt = onCamera["receipt"];
        ASSERT_TRUE(receipt.is_object()) << onCamera.dump();
        EXPECT_EQ(receipt["captureID"], capture);
        EXPECT_EQ(receipt["sourceDeviceID"], pair.cameraID);
        ASSERT_GT(receipt.value("bytes", 0), 0);
        ASSERT_TRUE(receipt["sha256"].is_string());
        EXPECT_EQ(heldReceipt["bytes"], receipt["bytes"]);
        EXPECT_EQ(heldReceipt["sha256"], receipt["sha256"]);
        EXPECT_EQ(onCamera["file"]["bytes"], receipt["bytes"]);
        EXPECT_EQ(onCamera["file"]["sha256"], receipt["sha256"]);
        ASSERT_FALSE(HasFailure());

        pair.control->command({{"do", "pressNext"}});
        const json saved = pair.control->waitFor("the original saved in the project", [](const json& s) {
            return s["project"].value("hasSavedOriginal", false) && s["router"]["remoteCaptureID"].is_null();
        }, std::chrono::seconds(120));
        const json& original = saved["project"]["original"];
        EXPECT_EQ(original["bytes"], receipt["bytes"]);
        EXPECT_EQ(original["sha256"], receipt["sha256"]);
        const std::string path = original.value("path", std::string());
        const std::string controlHome = saved.value("home", std::string());
        ASSERT_FALSE(controlHome.empty());
        EXPECT_EQ(path.rfind(controlHome + "/", 0), 0u) << path << " is not under " << controlHome;
        EXPECT_NE(path, receipt.value("localURL", std::string()));
        EXPECT_EQ(saved["router"]["error"], json());
        EXPECT_FALSE(saved["router"].value("busy", true));
        ASSERT_FALSE(HasFailure());

        const json released = pair.camera->waitFor("the camera's take released", [](const json& s) {
            return s["cameraService"]["pendingCapture"].is_null() && !s["router"].value("dispatching", true);
        });
        EXPECT_EQ(released["router"]["error"], json());
        EXPECT_EQ(released["cameraDeviceScreen"]["failure"], json());
        const json kept = pair.camera->command({{"do", "cameraReceipt"}, {"capture", capture}});
        EXPECT_EQ(kept["receipt"], receipt);
        EXPECT_EQ(kept["file"]["sha256"], receipt["sha256"]);
    }
};

// The camera's end of the link between the two hosts taken down, as a cable
// pulled out: neither instance is told, packets just stop. Put back at the
// latest when the scenario ends, whatever it saw, so that the next scenario
// finds its hosts linked.
class PulledCable {
public:
    explicit PulledCable(const EndToEndHost& host)
        : m_host(host)
    {
        EXPECT_TRUE(m_host.setLinkUp(false)) << "the link of host " << m_host.label.toStdString() << " stayed up";
    }
    ~PulledCable() { plugIn(); }
    PulledCable(const PulledCable&) = delete;
    PulledCable& operator=(const PulledCable&) = delete;

    void plugIn()
    {
        if (m_in)
            return;
        m_in = true;
        EXPECT_TRUE(m_host.setLinkUp(true)) << "the link of host " << m_host.label.toStdString() << " stayed down";
    }

private:
    const EndToEndHost& m_host;
    bool m_in = false;
};

// The sentence of a request whose device went away, and the status of a
// camera gone mid-take.
constexpr auto kDisconnectedText = "The verified device disconnected. Originals and session progress are retained.";
constexpr auto kCameraGoneStatus = "Camera disconnected. Its original and capture identity are retained.";
// How soon a session over a path that died must end (the link's liveness
// window, about 15 s, with room for the instances to say so).
constexpr qint64 kLivenessWindowMs = 20'000;

TEST_F(RemoteTake, NextCollectsTheOriginalRecordedOnTheCameraIntoControlsProject)
{
    RemoteCamera pair = connect();
    ASSERT_FALSE(HasFailure());
    const std::string capture = record(pair);
    ASSERT_FALSE(HasFailure());
    // Some seconds of footage.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const json stopped = stop(pair);
    ASSERT_FALSE(HasFailure());
    collect(pair, capture, stopped);

    EXPECT_TRUE(pair.control->quit());
    EXPECT_TRUE(pair.camera->quit());
}

// The link dies silently in the middle of a take: the Control's Stop goes
// into the dead path. Within the link's liveness window both devices hear
// that the other is gone, the Stop fails with the disconnect sentence and
// the Control keeps the take's identity; the camera records on and keeps
// its original. With the cable back, the devices link again, the Control
// takes its camera up again with the take, and Stop and Next recover it.
TEST_F(RemoteTake, ALinkThatDiesMidTakeLosesNothingAndStopAndNextRecoverTheTakeOnceItReturns)
{
    RemoteCamera pair = connect();
    ASSERT_FALSE(HasFailure());
    const std::string capture = record(pair);
    ASSERT_FALSE(HasFailure());
    const std::string controlID = pair.control->state().value("deviceID", std::string());
    const auto linked = [](const json& state, const std::string& peerID) {
        for (const json& peer : state["peers"]) {
            if (peer["id"] == peerID)
                return peer.value("connected", false) && peer.value("verified", false);
        }
        return false;
    };

    // The cable pulled; Stop pressed on the Control right after.
    QElapsedTimer sincePulled;
    sincePulled.start();
    auto cable = std::make_unique<PulledCable>(*hostB);
    ASSERT_FALSE(HasFailure());
    pair.control->command({{"do", "pressRecord"}});

    // The Stop fails with the disconnect instead of waiting out its own
    // time-out; the take stays the Control's to recover, so the screen
    // still holds the user there (Back stays hidden) and offers Stop again.
    const json failed = pair.control->waitFor("the Stop failed", [](const json& s) {
        return !s["router"].value("busy", true) && screenError(s).is_string();
    }, std::chrono::seconds(120));
    const qint64 stopFailedAfter = sincePulled.elapsed();
    std::printf("[ e2e      ] the Stop failed %lld ms after the cable was pulled\n", static_cast<long long>(stopFailedAfter));
    EXPECT_LE(stopFailedAfter, kLivenessWindowMs) << "the Stop failed only " << stopFailedAfter << " ms after";
    EXPECT_EQ(screenError(failed), kDisconnectedText) << failed["captureScreen"].dump();
    EXPECT_EQ(failed["router"]["status"], kCameraGoneStatus);
    EXPECT_EQ(failed["router"]["remoteCaptureID"], capture);
    EXPECT_FALSE(failed["router"].value("takeStopped", true));
    EXPECT_FALSE(linked(failed, pair.cameraID));
    EXPECT_TRUE(failed["captureScreen"]["record"].value("enabled", false)) << failed["captureScreen"].dump();
    EXPECT_FALSE(failed.value("backShown", true));
    EXPECT_FALSE(failed["project"].value("hasSavedOriginal", true));

    // The camera heard of it within the same window and records on: the
    // take is still its own, with nobody to stop it.
    const json alone = pair.camera->waitFor("the camera without its Control", [&](const json& s) {
        return !linked(s, controlID);
    }, std::chrono::seconds(120));
    const qint64 cameraHeardAfter = sincePulled.elapsed();
    std::printf("[ e2e      ] the camera heard %lld ms after the cable was pulled\n", static_cast<long long>(cameraHeardAfter));
    EXPECT_LE(cameraHeardAfter, kLivenessWindowMs) << "the camera heard only " << cameraHeardAfter << " ms after";
    EXPECT_EQ(alone["cameraService"]["pendingCapture"], capture);
    EXPECT_EQ(alone["cameraService"]["phase"], "recording");
    EXPECT_EQ(alone["router"]["error"], json());
    ASSERT_FALSE(HasFailure());

    // The cable back: the two link again, and the Control takes its camera
    // up again, the take's identity with it.
    cable->plugIn();
    const json back = pair.control->waitFor("the camera back", [&](const json& s) {
        return linked(s, pair.cameraID) && !s["router"].value("busy", true)
            && s["router"]["status"] == "Synthetic Camera connected.";
    }, std::chrono::seconds(180));
    EXPECT_EQ(back["router"]["remoteCaptureID"], capture);
    EXPECT_EQ(back["router"]["error"], json());
    const json stillRecording = pair.camera->state();
    EXPECT_EQ(stillRecording["cameraService"]["pendingCapture"], capture);
    EXPECT_EQ(stillRecording["cameraService"]["phase"], "recording");
    ASSERT_FALSE(HasFailure());

    // Stop, pressed again, stops the camera and brings its receipt; Next
    // brings the original over.
    const json stopped = stop(pair);
    ASSERT_FALSE(HasFailure());
    collect(pair, capture, stopped);
    const json done = pair.control->state();
    EXPECT_TRUE(done.value("backShown", false));

    EXPECT_TRUE(pair.control->quit());
    EXPECT_TRUE(pair.camera->quit());
}


TEST_F(RemoteTake, StartOverRetiresTheStoppedTakeAndTheControlRecordsAgain)
{
    RemoteCamera pair = connect();
    ASSERT_FALSE(HasFailure());
    const std::string first = record(pair);
    ASSERT_FALSE(HasFailure());
    stop(pair);
    ASSERT_FALSE(HasFailure());

    pair.control->command({{"do", "pressStartOver"}});
    const json retired = pair.control->waitFor("the take retired", [](const json& s) {
        return s["router"]["remoteCaptureID"].is_null() && !s["router"].value("busy", true)
            && !s["captureScreen"].value("takePanel", true);
    });
    EXPECT_EQ(retired["router"]["status"], "Previous take retained. Ready for a new recording.");
    EXPECT_EQ(screenError(retired), json()) << retired["captureScreen"].dump();
    EXPECT_FALSE(retired["project"].value("hasSavedOriginal", true));
    // The camera set the retired take aside and keeps its file.
    pair.camera->waitFor("the camera's take set aside",
                         [](const json& s) { return s["cameraService"]["pendingCapture"].is_null(); });
    const json kept = pair.camera->command({{"do", "cameraReceipt"}, {"capture", first}});
    EXPECT_TRUE(kept["receipt"].is_object()) << kept.dump();
    ASSERT_FALSE(HasFailure());

    // A new take with a new identity.
    const std::string second = record(pair);
    EXPECT_NE(second, first);
    stop(pair);

    EXPECT_TRUE(pair.control->quit());
    EXPECT_TRUE(pair.camera->quit());
}

} // namespace
} // namespace kavro::e2e
