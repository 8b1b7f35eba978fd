// A remote take between two devices of one account, end to end: two real
// instances on their own hosts, one in the Control role and one serving as
// its camera, recording with its own (synthetic) camera. Control claims the
// camera for a project, starts and stops the take, and Next brings the
// camera's original over the nearby link, verified against the camera's
// receipt. The camera releases its saved take once Control verified the file
// and keeps the file and receipt: Next again finds them, and the project
// saves that original as its own.
#include "app/tests/e2e/TwoDevicesTest.h"

#include <chrono>
#include <thread>

namespace kavro::e2e {
namespace {

const json& operation(const json& state, const std::string& name)
{
    static const json none;
    const json& operations = state["operations"];
    return operations.contains(name) ? operations[name] : none;
}

// The state once the operation ended; it must have ended without an error.
json awaitOperation(EndToEndInstance& instance, const std::string& name)
{
    const json state = instance.waitFor(name.c_str(), [&](const json& s) {
        return operation(s, name).value("done", false);
    }, std::chrono::seconds(120));
    EXPECT_FALSE(operation(state, name).contains("error")) << name << ": " << operation(state, name).dump();
    return state;
}

TEST_F(TwoDevices, NextCollectsTheOriginalRecordedOnTheCameraIntoControlsProject)
{
    const auto control = start(QStringLiteral("studio-control"), *hostA);
    const auto camera = start(QStringLiteral("studio-camera"), *hostB);
    const auto [controlSession, cameraSession] = signInBoth(*control, *camera);
    ASSERT_FALSE(HasFailure());
    const std::string cameraID = cameraSession["deviceID"];

    camera->command({{"do", "setRole"}, {"role", "Camera"}});
    camera->waitFor("the Camera role", [](const json& s) { return s["role"] == "Camera"; });
    for (EndToEndInstance* instance : {camera.get(), control.get()}) {
        instance->command({{"do", "activateCameraRouter"}});
        awaitOperation(*instance, "activate");
    }
    ASSERT_FALSE(HasFailure());

    const json opened = control->command({{"do", "openProject"}, {"title", "Interview"}, {"script", "Hello."}});
    const std::string projectID = opened.value("project", std::string());
    control->waitFor("the camera connected and verified", [&](const json& s) {
        for (const json& peer : s["peers"]) {
            if (peer["id"] == cameraID)
                return peer.value("connected", false) && peer.value("verified", false);
        }
        return false;
    });
    ASSERT_FALSE(HasFailure());

    // Claim.
    control->command({{"do", "selectCamera"}, {"device", cameraID}, {"project", projectID}});
    const json selected = awaitOperation(*control, "select");
    ASSERT_EQ(selected["router"]["error"], json()) << selected["router"].dump();
    ASSERT_EQ(selected["router"]["selectedPeer"], cameraID);
    ASSERT_TRUE(selected["router"].value("supportsTakeReview", false));

    // REC: the camera records with its own camera.
    const std::string capture = control->command({{"do", "rec"}}).value("capture", std::string());
    awaitOperation(*control, "rec");
    camera->waitFor("the camera recording the capture",
                    [&](const json& s) { return s["cameraService"]["pendingCapture"] == capture; });
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // STOP: Control holds the camera's receipt of the take.
    control->command({{"do", "stop"}});
    const json stopped = awaitOperation(*control, "stop");
    ASSERT_TRUE(stopped["router"].value("takeStopped", false)) << stopped["router"].dump();
    const json& heldReceipt = stopped["router"]["stoppedReceipt"];
    const json onCamera = camera->command({{"do", "cameraReceipt"}, {"capture", capture}});
    const json& receipt = onCamera["receipt"];
    ASSERT_TRUE(receipt.is_object()) << onCamera.dump();
    EXPECT_EQ(receipt["captureID"], capture);
    EXPECT_EQ(receipt["sourceDeviceID"], cameraID);
    ASSERT_GT(receipt.value("bytes", 0), 0);
    ASSERT_TRUE(receipt["sha256"].is_string());
    EXPECT_EQ(heldReceipt["bytes"], receipt["bytes"]);
    EXPECT_EQ(heldReceipt["sha256"], receipt["sha256"]);
    // The receipt describes the camera's file as it lies on its disk.
    EXPECT_EQ(onCamera["file"]["bytes"], receipt["bytes"]);
    EXPECT_EQ(onCamera["file"]["sha256"], receipt["sha256"]);
    ASSERT_FALSE(HasFailure());

    // Next: the original received and verified against the receipt.
    control->command({{"do", "next"}});
    const json collected = awaitOperation(*control, "next");
    ASSERT_FALSE(HasFailure());
    const json next = operation(collected, "next");
    EXPECT_EQ(next["bytes"], receipt["bytes"]);
    EXPECT_EQ(next["sha256"], receipt["sha256"]);
    EXPECT_EQ(next["file"]["sha256"], receipt["sha256"]);
    EXPECT_EQ(collected["router"]["status"], "Original received and verified.");
    EXPECT_EQ(collected["router"]["collection"]["phase"], "awaitingCommit");
    EXPECT_FALSE(collected["router"].value("busy", true));
    ASSERT_FALSE(HasFailure());

    // The camera released its saved take and kept the receipt and the file.
    camera->waitFor("the camera's take released", [](const json& s) {
        return s["cameraService"]["pendingCapture"].is_null() && !s["router"].value("dispatching", true);
    });
    const json kept = camera->command({{"do", "cameraReceipt"}, {"capture", capture}});
    EXPECT_EQ(kept["receipt"], receipt);
    EXPECT_EQ(kept["file"]["sha256"], receipt["sha256"]);
    ASSERT_FALSE(HasFailure());

    // A second Next finds the same file, and the project saves it as its original.
    control->command({{"do", "next"}, {"name", "next again"}, {"attach", true}});
    const json saved = awaitOperation(*control, "next again");
    ASSERT_FALSE(HasFailure());
    const json again = operation(saved, "next again");
    EXPECT_EQ(again["bytes"], receipt["bytes"]);
    EXPECT_EQ(again["sha256"], receipt["sha256"]);
    EXPECT_NE(again["sourceURL"], next["sourceURL"]) << "a copy received anew";
    EXPECT_TRUE(again.value("attached", false));
    const json& project = saved["project"];
    EXPECT_TRUE(project.value("hasSavedOriginal", false)) << project.dump();
    EXPECT_EQ(project["original"]["bytes"], receipt["bytes"]);
    EXPECT_EQ(project["original"]["sha256"], receipt["sha256"]);
    // The open project screen saw the original saved and let the take go.
    control->waitFor("the remote take given up once saved",
                     [](const json& s) { return s["router"]["remoteCaptureID"].is_null(); });

    EXPECT_TRUE(control->quit());
    EXPECT_TRUE(camera->quit());
}

} // namespace
} // namespace kavro::e2e
