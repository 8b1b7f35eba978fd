// A Control and a Teleprompter coordinator that find each other through a
// real avahi-daemon inside the test run's network namespace, then publish a
// script and stream its state as on loopback.
#include "coordination/KavroLinkCoordinator.h"
#include "link/AvahiLinkDiscovery.h"
#include "link/tests/LinkTestSupport.h"
#include "testing/TestNetworkNamespace.h"
#include "testing/TestServices.h"

KAVRO_JOIN_TEST_NETWORK_NAMESPACE();

namespace kavro::testing {
namespace {

// makeDevice, clock, service and waitFor come from the LinkLoopbackTest base; this fixture only
// swaps in Avahi discovery.
class CoordinatorAvahi : public LinkLoopbackTest {
protected:
    // The coordinator takes over the device's engine, so after makeNode the engine is reached only
    // through the coordinator.
    struct Node {
        std::unique_ptr<LinkDevice> device;
        std::unique_ptr<KavroLinkCoordinator> coordinator;
        QString id() const { return device->session.deviceID; }
        // Recovers the concrete engine from the facade that makeNode installs, so the test can
        // tick its watchdog and read session counts.
        VrelLinkEngine& engine() const
        {
            return static_cast<KavroVrelLinkEngineFacade&>(coordinator->engine()).engine();
        }
    };

    Node makeNode(const QString& accountID, KavroDeviceRole role)
    {
        Node node;
        node.device = makeDevice(accountID, {}, nullptr, std::make_unique<AvahiLinkDiscovery>(),
                                 QHostAddress(QHostAddress::AnyIPv4));
        // The role is written to the settings before the coordinator is constructed from those
        // same settings.
        node.device->settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey), rawValue(role));
        // Moving the engine out leaves node.device->engine empty.
        auto facade = std::make_unique<KavroVrelLinkEngineFacade>(std::move(node.device->engine));
        node.coordinator = std::make_unique<KavroLinkCoordinator>(*node.device->account, node.device->settings,
                                                                  std::move(facade), clock);
        return node;
    }
};

TEST_F(CoordinatorAvahi, ControlFindsItsTeleprompterPublishesAndStreams)
{
    KAVRO_REQUIRE_SERVICE("avahi");
    ASSERT_TRUE(joinedTestNetworkNamespace());
    service.pairingSecret = QString(64, QLatin1Char('a'));
    Node control = makeNode({}, KavroDeviceRole::control);
    // The teleprompter uses the control's session account ID, so both devices belong to one
    // account.
    Node prompter = makeNode(control.device->session.accountID, KavroDeviceRole::teleprompter);
    KavroLinkCoordinator& controller = *control.coordinator;
    KavroLinkCoordinator& teleprompter = *prompter.coordinator;
    // The watchdogs are ticked by hand on each poll. The wait lasts up to 30 s, until the control
    // lists one prompter and each engine holds one session.
    ASSERT_TRUE(waitFor([&] {
        control.engine().watchdogTick();
        prompter.engine().watchdogTick();
        return controller.prompterPeers().size() == 1 && control.engine().sessionCount() == 1
            && prompter.engine().sessionCount() == 1;
    }, 30'000)) << control.engine().discoveryStatus().toStdString();

    // 40,000 euro signs are three UTF-8 bytes each, 120,000 bytes in all, so the script is far
    // from plain ASCII.
    const QString script = QString(40'000, QChar(0x20AC));
    const QUuid project = QUuid::createUuid();
    // The prompter is selected before preparePrompter, which sends the script to that device.
    controller.selectPrompter(prompter.id());
    ASSERT_TRUE(controller.preparePrompter(project, script));
    ASSERT_TRUE(waitFor([&] { return controller.remotePromptReady(); }, 30'000))
        << controller.error().value_or(QStringLiteral("-")).toStdString();
    EXPECT_EQ(teleprompter.prompter().state().script, script);

    // Playing and the font size are checked together on the teleprompter, so both updates must
    // have arrived.
    ASSERT_TRUE(controller.control(KavroPrompterAction::resume(), project));
    TeleprompterState larger = controller.prompter().state();
    larger.fontSize = 80;
    controller.prompter().setState(larger);
    ASSERT_TRUE(waitFor([&] {
        return teleprompter.prompter().state().fontSize == 80 && teleprompter.prompter().state().isPlaying;
    }));
    ASSERT_TRUE(controller.control(KavroPrompterAction::pause(), project));
    ASSERT_TRUE(waitFor([&] { return !teleprompter.prompter().state().isPlaying; }));

    // The controller's progress ends at the last first argument, 0.5, with 2400 the same in both
    // reports.
    teleprompter.reportPlayhead(0, 2400);
    teleprompter.reportPlayhead(0.5, 2400);
    ASSERT_TRUE(waitFor([&] { return controller.prompter().playheadProgress() == 0.5; }));
}

} // namespace
} // namespace kavro::testing
