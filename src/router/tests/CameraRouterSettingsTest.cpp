// Changes of the remote camera's settings against a scripted camera: each
// operation's refusals (exact sentence, nothing sent, flags untouched), a
// reply mirrored only when it confirms exactly the change asked for, the
// flags cleared on every way out, and Sony property failures shown in error().

#include "camera/KavroCameraServiceSentences.h"
#include "model/KavroCameraError.h"
#include "router/tests/ControllerTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Orientation = KavroRecordingOrientation;
using Command = VrelV2CaptureControlCommand;
using Setting = VrelV2CaptureControlCommand::Setting;

const QString kFullHD = QStringLiteral("1920x1080-30");
const QString kHD = QStringLiteral("1280x720-30");

// The account client as the router reads it, with an account deletion that
// can be said to be in progress.
class DeletingAccount final : public KavroRouterAccount {
public:
    explicit DeletingAccount(KavroRouterAccount& inner)
        : m_inner(inner)
    {
    }
    std::optional<VrelV2AccountSession> session() const override { return m_inner.session(); }
    bool isDeletingAccount() const override { return deleting || m_inner.isDeletingAccount(); }
    bool deleting = false;

private:
    KavroRouterAccount& m_inner;
};

VrelV2CaptureControls::Device device(const char* id)
{
    return {QString::fromUtf8(id), QStringLiteral("Camera ") + QString::fromUtf8(id), QStringLiteral("back"),
            std::nullopt};
}

// Controls of device `id` with "wide" and "tele" listed, zoom 1 to 4.
VrelV2CaptureControls controlsOf(const char* id, double zoom = 1)
{
    VrelV2CaptureControls c;
    c.device = device(id);
    c.availableDevices = {device("wide"), device("tele")};
    c.exposureModes = {QStringLiteral("auto")};
    c.exposureMode = QStringLiteral("auto");
    c.focusModes = {QStringLiteral("auto")};
    c.focusMode = QStringLiteral("auto");
    c.whiteBalanceModes = {QStringLiteral("auto")};
    c.whiteBalanceMode = QStringLiteral("auto");
    c.zoomRange = VrelV2CaptureControls::Range{1, 4};
    c.zoom = zoom;
    return c;
}

VrelV2CameraCapabilities capabilitiesWith(const QString& format)
{
    VrelV2CameraCapabilities camera;
    camera.lens = QStringLiteral("wide");
    camera.selectedFormatID = format;
    return camera;
}

class CameraRouterSettings : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        // The same router, reading the account through the deletion switch.
        router.reset();
        KavroCameraRouterOptions options;
        options.applicationSupportPath = [path = rootPath()](const QString& relative) {
            return QDir::cleanPath(path + QLatin1Char('/') + relative);
        };
        router = std::make_unique<KavroCameraRouter>(
            KavroCameraRouterCollaborators{deletingAccount, *coordinatorAdapter, linkEngine, service, wire,
                                           localPreview, clock},
            std::move(options));
        selectCamera(true);
        router->applyRemoteState(cameraState());
        scriptCamera();
    }

    // The camera as selection left it: on "wide" at zoom 1, Full HD, landscape.
    static VrelV2PeerMessage cameraState()
    {
        VrelV2PeerMessage state;
        state.controls = controlsOf("wide");
        state.camera = capabilitiesWith(kFullHD);
        state.recordingOrientation = QStringLiteral("landscape");
        state.supportedRecordingOrientations = QStringList{"landscape", "portrait"};
        return state;
    }

    // Resets the state a case may have changed.
    void reset()
    {
        deletingAccount.deleting = false;
        access().setBusy(false);
        access().setControlsApplying(false);
        access().setCapture(std::nullopt);
        router->applyRemoteState(cameraState());
        wire.requests.clear();
        camera.clear();
    }

    struct Mirror {
        std::optional<VrelV2CaptureControls> controls;
        std::optional<VrelV2CameraCapabilities> capabilities;
        std::optional<Orientation> orientation;
        bool operator==(const Mirror&) const = default;
    };
    Mirror mirror() const
    {
        return {router->remoteControls(), router->remoteCapabilities(), router->remoteOrientation()};
    }

    static Command zoom(double value) { return {QStringLiteral("wide"), Setting::zoom(value)}; }

    DeletingAccount deletingAccount{accountAdapter};
};

// ---- Refusals -------------------------------------------------------------------------

TEST_F(CameraRouterSettings, ControlRefusalsSendNothing)
{
    const QString unavailable = KavroCameraServiceSentences::controlUnavailableSentence();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Command command;
    };
    const QList<Case> cases = {
        {"account deletion in progress", [&] { deletingAccount.deleting = true; }, zoom(2)},
        {"busy", [&] { access().setBusy(true); }, zoom(2)},
        {"controls applying", [&] { access().setControlsApplying(true); }, zoom(2)},
        {"no controls reported",
         [&] {
             VrelV2PeerMessage state = cameraState();
             state.controls.reset();
             router->applyRemoteState(state);
         },
         zoom(2)},
        {"another device while a take exists", [&] { access().setCapture(kCapture); },
         Command{QStringLiteral("wide"), Setting::selectDevice(QStringLiteral("tele"))}},
        {"zoom outside the range", [] {}, zoom(5)},
        {"a device the camera does not list", [] {},
         Command{QStringLiteral("wide"), Setting::selectDevice(QStringLiteral("front"))}},
        {"a command for another device", [] {}, Command{QStringLiteral("tele"), Setting::zoom(2)}},
        {"a mode the camera does not list", [] {},
         Command{QStringLiteral("wide"), Setting::focusMode(QStringLiteral("locked"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.arrange();
        const bool busy = router->busy();
        const bool applying = router->controlsApplying();
        const std::optional<KavroCameraError> error =
            thrown<KavroCameraError>(failureOf([&]() -> QCoro::Task<void> {
                co_await router->applyRemoteSetting(c.command);
            }()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), KavroCameraError::Kind::message);
        EXPECT_EQ(error->message(), unavailable);
        EXPECT_TRUE(wire.requests.isEmpty());
        EXPECT_EQ(router->busy(), busy);
        EXPECT_EQ(router->controlsApplying(), applying);

        // The non-throwing form shows the same sentence.
        runTask(router->applyRemoteControls(c.command));
        EXPECT_EQ(router->error(), unavailable);
        EXPECT_TRUE(wire.requests.isEmpty());
    }
}

TEST_F(CameraRouterSettings, FormatRefusalsSendNothing)
{
    const QList<std::pair<const char*, std::function<void()>>> cases = {
        {"busy", [&] { access().setBusy(true); }},
        {"controls applying", [&] { access().setControlsApplying(true); }},
        {"a take exists", [&] { access().setCapture(kCapture); }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        reset();
        arrange();
        const bool busy = router->busy();
        const std::optional<KavroCameraError> error =
            thrown<KavroCameraError>(failureOf(router->setRemoteFormat(kHD)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), QString::fromUtf8(KavroCameraRouter::kStopBeforeFormatText));
        EXPECT_TRUE(wire.requests.isEmpty());
        EXPECT_EQ(router->busy(), busy);
    }
}

TEST_F(CameraRouterSettings, OrientationRefusalsSendNothing)
{
    const QString stop = QString::fromUtf8(KavroCameraRouter::kStopBeforeOrientationText);
    const QString update = QString::fromUtf8(KavroCameraRouter::kOrientationNotAcknowledgedText);
    const auto listing = [&](QStringList supported) {
        VrelV2PeerMessage state = cameraState();
        state.supportedRecordingOrientations = std::move(supported);
        router->applyRemoteState(state);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Orientation orientation;
        QString text;
    };
    const QList<Case> cases = {
        {"a take exists, whatever is listed",
         [&] {
             listing({});
             access().setCapture(kCapture);
         },
         Orientation::portrait, stop},
        {"busy", [&] { access().setBusy(true); }, Orientation::portrait, stop},
        {"nothing listed: portrait", [&] { listing({}); }, Orientation::portrait, update},
        {"nothing listed: landscape", [&] { listing({}); }, Orientation::landscape, update},
        {"not listed", [&] { listing({"landscape"}); }, Orientation::portrait, update},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.arrange();
        const bool busy = router->busy();
        const std::optional<KavroCameraError> error =
            thrown<KavroCameraError>(failureOf(router->setRemoteOrientation(c.orientation)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.text);
        EXPECT_TRUE(wire.requests.isEmpty());
        EXPECT_EQ(router->busy(), busy);
    }
}

// ---- Confirmation of the reply ---------------------------------------------------------

TEST_F(CameraRouterSettings, ConfirmedChangesAreSentAndMirrored)
{
    // A zoom change is allowed while a take exists; the request names no capture.
    access().setCapture(kCapture);
    camera[Kind::cameraControl] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.controls = controlsOf("wide", 2.5);
        return std::optional<VrelV2PeerMessage>(reply);
    };
    bool applyingWhileSent = false;
    QObject::connect(router.get(), &KavroCameraRouter::changed, router.get(), [&] {
        if (router->controlsApplying() && wire.requests.isEmpty())
            applyingWhileSent = true;
    });
    const VrelV2CaptureControls confirmed = runTask(router->applyRemoteSetting(zoom(2.5)));
    EXPECT_TRUE(applyingWhileSent);
    EXPECT_EQ(confirmed, controlsOf("wide", 2.5));
    EXPECT_EQ(router->remoteControls(), controlsOf("wide", 2.5));
    ASSERT_EQ(wire.requests.size(), 1);
    const FakeRouterWiredLink::SentRequest& control = wire.requests.last();
    EXPECT_EQ(control.message.kind, Kind::cameraControl);
    EXPECT_EQ(control.message.controlCommand, zoom(2.5));
    EXPECT_EQ(control.message.captureID, std::nullopt);
    EXPECT_EQ(control.timeoutSeconds, 20);
    EXPECT_FALSE(router->controlsApplying());

    // Selecting another device: the reply must report that device.
    reset();
    camera[Kind::cameraControl] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.controls = controlsOf("tele");
        return std::optional<VrelV2PeerMessage>(reply);
    };
    runTask(router->applyRemoteControls({QStringLiteral("wide"), Setting::selectDevice(QStringLiteral("tele"))}));
    EXPECT_EQ(router->remoteControls(), controlsOf("tele"));
    EXPECT_EQ(router->error(), std::nullopt);

    reset();
    camera[Kind::cameraFormat] = [](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
        reply.camera = capabilitiesWith(*request.formatID);
        return std::optional<VrelV2PeerMessage>(reply);
    };
    runTask(router->setRemoteFormat(kHD));
    EXPECT_EQ(wire.requests.last().message.kind, Kind::cameraFormat);
    EXPECT_EQ(wire.requests.last().message.formatID, kHD);
    EXPECT_EQ(wire.requests.last().timeoutSeconds, 20);
    EXPECT_EQ(router->remoteCapabilities()->selectedFormatID, kHD);
    EXPECT_FALSE(router->busy());

    // An orientation change does not wait for a capture-control change.
    reset();
    access().setControlsApplying(true);
    camera[Kind::cameraOrientation] = [](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
        reply.recordingOrientation = request.recordingOrientation;
        reply.supportedRecordingOrientations = QStringList{"landscape", "portrait"};
        return std::optional<VrelV2PeerMessage>(reply);
    };
    runTask(router->setRemoteOrientation(Orientation::portrait));
    EXPECT_EQ(wire.requests.last().message.kind, Kind::cameraOrientation);
    EXPECT_EQ(wire.requests.last().message.recordingOrientation, QStringLiteral("portrait"));
    EXPECT_EQ(wire.requests.last().timeoutSeconds, 20);
    EXPECT_EQ(router->remoteOrientation(), Orientation::portrait);
    EXPECT_FALSE(router->busy());
    EXPECT_TRUE(router->controlsApplying());
}

TEST_F(CameraRouterSettings, RepliesThatDoNotConfirmTheChangeLeaveTheMirror)
{
    const auto edit = [](std::function<void(VrelV2PeerMessage&)> change) {
        return [change](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            reply.controls = controlsOf("wide", 2);
            reply.camera = capabilitiesWith(kHD);
            reply.recordingOrientation = QStringLiteral("portrait");
            change(reply);
            return std::optional<VrelV2PeerMessage>(reply);
        };
    };
    const Command selectTele{QStringLiteral("wide"), Setting::selectDevice(QStringLiteral("tele"))};
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(VrelV2PeerMessage&)> change;
        std::function<QCoro::Task<void>()> operation;
    };
    const auto setting = [this](Command command) {
        return [this, command]() -> QCoro::Task<void> { co_await router->applyRemoteSetting(command); };
    };
    const auto format = [this] { return router->setRemoteFormat(kHD); };
    const auto orientation = [this] { return router->setRemoteOrientation(Orientation::portrait); };
    const QList<Case> cases = {
        {"controls of another device", Kind::cameraControl, [](auto& r) { r.controls = controlsOf("tele", 2); },
         setting(zoom(2))},
        {"no controls", Kind::cameraControl, [](auto& r) { r.controls.reset(); }, setting(zoom(2))},
        {"invalid controls",
         Kind::cameraControl,
         [](auto& r) { r.controls->availableDevices = {device("tele")}; },
         setting(zoom(2))},
        {"device switch not made", Kind::cameraControl, [](auto&) {}, setting(selectTele)},
        {"another format", Kind::cameraFormat, [](auto& r) { r.camera = capabilitiesWith(kFullHD); }, format},
        {"no camera state", Kind::cameraFormat, [](auto& r) { r.camera.reset(); }, format},
        {"another orientation", Kind::cameraOrientation,
         [](auto& r) { r.recordingOrientation = QStringLiteral("landscape"); }, orientation},
        {"no orientation", Kind::cameraOrientation, [](auto& r) { r.recordingOrientation.reset(); }, orientation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        camera[c.kind] = edit(c.change);
        const Mirror before = mirror();
        EXPECT_EQ(thrown<VrelV2PeerFailure>(failureOf(c.operation())), VrelV2PeerFailure::identity());
        EXPECT_EQ(wire.requests.size(), 1);
        EXPECT_TRUE(mirror() == before);
        EXPECT_FALSE(router->busy());
        EXPECT_FALSE(router->controlsApplying());
    }
}

// ---- Flags and failures ------------------------------------------------------------------

TEST_F(CameraRouterSettings, FailedRequestsClearTheFlagsAndLeaveTheMirror)
{
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>()> operation;
        std::function<bool()> flag;
    };
    const QList<Case> cases = {
        {"capture control",
         [this]() -> QCoro::Task<void> { co_await router->applyRemoteSetting(zoom(3)); },
         [this] { return router->controlsApplying(); }},
        {"format", [this] { return router->setRemoteFormat(kHD); }, [this] { return router->busy(); }},
        {"orientation", [this] { return router->setRemoteOrientation(Orientation::portrait); },
         [this] { return router->busy(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const VrelV2PeerFailure& failure :
             {VrelV2PeerFailure::timeout(), VrelV2PeerFailure::rejected(QStringLiteral("Camera busy."))}) {
            reset();
            // Left open: the flag is up while the request waits.
            wire.respond = [](const VrelV2PeerMessage&) -> std::optional<VrelV2PeerMessage> { return std::nullopt; };
            const Mirror before = mirror();
            auto outcome = std::make_shared<std::exception_ptr>();
            auto done = std::make_shared<bool>(false);
            [](QCoro::Task<void> task, std::shared_ptr<std::exception_ptr> out,
               std::shared_ptr<bool> finished) -> QCoro::Task<void> {
                try {
                    co_await task;
                } catch (...) {
                    *out = std::current_exception();
                }
                *finished = true;
            }(c.operation(), outcome, done);
            ASSERT_EQ(wire.requests.size(), 1);
            EXPECT_TRUE(c.flag());
            wire.requests.first().waiter->fail(failure);
            ASSERT_TRUE(spinUntil([&] { return *done; }));
            EXPECT_EQ(thrown<VrelV2PeerFailure>(*outcome), failure);
            EXPECT_FALSE(router->busy());
            EXPECT_FALSE(router->controlsApplying());
            EXPECT_TRUE(mirror() == before);
        }
    }
}

TEST_F(CameraRouterSettings, SonyPropertyFailuresStayInError)
{
    access().setBusy(true);
    access().setControlsApplying(true);
    camera[Kind::cameraControl] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::rejected(QStringLiteral("Property <0xD21E> is read-only."));
    };
    runTask(router->sendRemoteControl(0xD21E, QByteArray("\x00\x01", 2)));
    ASSERT_EQ(wire.requests.size(), 1);
    const VrelV2PeerMessage& sent = wire.requests.last().message;
    EXPECT_EQ(sent.kind, Kind::cameraControl);
    EXPECT_EQ(sent.sonyCode, quint16(0xD21E));
    EXPECT_EQ(sent.sonyValue, QByteArray("\x00\x01", 2));
    EXPECT_EQ(sent.controlCommand, std::nullopt);
    EXPECT_EQ(wire.requests.last().timeoutSeconds, 20);
    EXPECT_EQ(router->error(), QStringLiteral("Property <0xD21E> is read-only."));
    // No flag of its own, and the others are left as they were.
    EXPECT_TRUE(router->busy());
    EXPECT_TRUE(router->controlsApplying());

    // A later success mirrors the reply and clears the failure's text.
    KavroSonySettingSnapshot iso;
    iso.label = QStringLiteral("ISO");
    iso.current = QStringLiteral("800");
    camera[Kind::cameraControl] = [iso](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.cameraSource = QStringLiteral("sony");
        reply.sonySettings = QList<KavroSonySettingSnapshot>{iso};
        return std::optional<VrelV2PeerMessage>(reply);
    };
    runTask(router->sendRemoteControl(0xD21E, QByteArray("\x00\x02", 2)));
    EXPECT_EQ(router->remoteSonySettings(), QList<KavroSonySettingSnapshot>{iso});
    EXPECT_EQ(router->error(), std::nullopt);
}

} // namespace
} // namespace kavro::testing
