// The engine's settings, lifecycle, peer list, watchdog and back-off, with an
// account provider of fixed answers.
#include "link/tests/LinkTestSupport.h"

#include "base/Crypto.h"
#include "base/UuidText.h"
#include "link/VrelLinkFileStorage.h"
#include "platform/ComputerName.h"
#include "protocol/VrelV2PeerFailure.h"
#include "testing/CredentialMinter.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtNetwork/QTcpSocket>

namespace kavro::testing {
namespace {

// Fixed upper-case UUID texts, differing only in the last digit, that serve as both the published
// service name and the expected peer ID in the tests below.
const QString kPeerA = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
const QString kPeerB = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000B");

// Each test gets its own manual clock, credential minter, account provider, settings store,
// in-memory discovery and temporary storage folder, so nothing a test stores or publishes reaches
// another test.
class LinkEngine : public ::testing::Test {
protected:
    // Builds an engine on the fixture's fakes that stores into the temporary folder and listens
    // only on localhost; it is not started, so settings are read but the account is not yet asked.
    std::unique_ptr<VrelLinkEngine> makeEngine()
    {
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        // The watchdog tests call watchdogTick() themselves instead of waiting for a timer.
        options.watchdogIntervalMs = 0;
        // The sleep tests call handleSystemSleep() directly instead of relying on the system's
        // notifications.
        options.observeSystemSleep = false;
        options.connectTimeoutMs = 2000;
        auto engine = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock, minter.issuerKey(), options);
        // Records the ID of each session peer the engine reports as disconnected, so a test can
        // check that an ending was or was not reported.
        engine->onSessionPeerDisconnected = [this](const QString& id) { disconnected.append(id); };
        return engine;
    }
    // prepareAccount() finishes asynchronously, so this waits up to five seconds for isRunning();
    // EXPECT rather than ASSERT means a timeout is reported but the caller still gets the engine
    // back.
    std::unique_ptr<VrelLinkEngine> runningEngine()
    {
        auto engine = makeEngine();
        engine->prepareAccount();
        EXPECT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
        return engine;
    }
    static QStringList names(const VrelLinkEngine& engine)
    {
        QStringList list;
        for (const VrelLinkPeer& row : engine.peers())
            list.append(row.name);
        return list;
    }
    // Returns nullptr when no row carries `id`, which lets tests assert a row's absence with
    // EXPECT_FALSE and wait for its arrival with `!= nullptr`.
    static const VrelLinkPeer* row(const VrelLinkEngine& engine, const QString& id)
    {
        for (const VrelLinkPeer& peer : engine.peers()) {
            if (peer.id == id)
                return &peer;
        }
        return nullptr;
    }
    // Announces a service under `name` with the given TXT entries, always on localhost; the
    // discovery fake hands it to the engine's browser.
    void publish(const QString& name, QMap<QString, QString> txt, quint16 port = 9)
    {
        discovery.publish({name, std::move(txt), {QHostAddress(QHostAddress::LocalHost), port}});
    }

    // The clock starts at kLinkTestNow and only moves when a test moves it; the watchdog test
    // backdates sessions against its uptime().
    ManualClock clock{Date::fromTimeIntervalSince1970(double(kLinkTestNow))};
    CredentialMinter minter;
    FixedLinkAccount account;
    InMemorySettingsStore settings;
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
    QStringList disconnected;
};

TEST_F(LinkEngine, SettingsAreReadAtConstructionAndWrittenAtStart)
{
    // An invalid stored device ID is replaced by a fresh upper-case UUID that is written back to
    // settings at once.
    settings.setString(QStringLiteral("KavroVrel.link.deviceID"), QStringLiteral("not-a-uuid"));
    // Role and mode texts are matched case-sensitively: "Camera" and "NearbyAllowed" are not
    // recognised and fall back to vrel and localNetwork, while "prompter" and "nearbyAllowed"
    // below are read as written.
    settings.setString(QStringLiteral("KavroVrel.link.role"), QStringLiteral("Camera"));
    settings.setString(QStringLiteral("KavroVrel.link.mode"), QStringLiteral("NearbyAllowed"));
    auto engine = makeEngine();
    EXPECT_TRUE(isUuidText(engine->localDeviceID()));
    EXPECT_EQ(engine->localDeviceID(), engine->localDeviceID().toUpper());
    EXPECT_EQ(settings.string(QStringLiteral("KavroVrel.link.deviceID")), engine->localDeviceID());
    EXPECT_EQ(engine->role(), VrelLinkRole::vrel);
    EXPECT_EQ(engine->mode(), VrelLinkMode::localNetwork);
    EXPECT_EQ(engine->deviceName(), computerName());
    EXPECT_EQ(engine->status(), QStringLiteral("Sign in to connect your devices."));
    EXPECT_EQ(engine->listenerStatus(), QStringLiteral("Not advertising"));
    EXPECT_EQ(engine->discoveryStatus(), QStringLiteral("Not browsing"));

    const QString stored = engine->localDeviceID();
    // Dropping the engine and building a new one shows that the device ID generated above was
    // persisted and is reused.
    engine.reset();
    settings.setString(QStringLiteral("KavroVrel.link.role"), QStringLiteral("prompter"));
    settings.setString(QStringLiteral("KavroVrel.link.mode"), QStringLiteral("nearbyAllowed"));
    engine = makeEngine();
    EXPECT_EQ(engine->localDeviceID(), stored);
    EXPECT_EQ(engine->role(), VrelLinkRole::prompter);
    EXPECT_EQ(engine->mode(), VrelLinkMode::nearbyAllowed);

    struct NameCase {
        QString given;
        QString advertised;
    };
    // A name of only spaces is advertised as "Mac", and a 70-character name is cut to its first 60
    // characters, both in deviceName() and in the stored setting.
    for (const NameCase& c : {NameCase{QStringLiteral("   "), QStringLiteral("Mac")},
                              NameCase{QString(70, QLatin1Char('n')), QString(60, QLatin1Char('n'))}}) {
        engine = makeEngine();
        engine->setDeviceName(c.given);
        engine->prepareAccount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
        EXPECT_EQ(engine->deviceName(), c.advertised);
        EXPECT_EQ(settings.string(QStringLiteral("KavroVrel.link.name")), c.advertised);
        // While running, the account's device identifier replaces the local one, but the stored
        // setting keeps the ID generated earlier.
        EXPECT_EQ(engine->localDeviceID(), *account.device) << "the account's device identifier is used";
        EXPECT_EQ(settings.string(QStringLiteral("KavroVrel.link.deviceID")), stored) << "and not stored";
        engine->stop();
    }
}

TEST_F(LinkEngine, HistoryKeepsTheFirstHundredResultsAndSurvivesABadFile)
{
    QList<VrelLinkResult> stored;
    // Writes 150 results one second apart, newest first; the engine loads only the first 100 in
    // file order, so entries 100 to 149 are dropped.
    for (int i = 0; i < 150; ++i) {
        VrelLinkResult result;
        result.id = QUuid::createUuid();
        result.timestamp = Date::fromTimeIntervalSince1970(double(kLinkTestNow - i));
        result.peerName = QStringLiteral("Peer %1").arg(i);
        result.peerID = kPeerA;
        result.kind = QStringLiteral("Download");
        result.outcome = QStringLiteral("Receiver verified bytes and SHA-256");
        stored.append(result);
    }
    const QString path = folder.filePath(QStringLiteral("connection-results.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(VrelLinkResult::encodeResultsFile(stored));
    file.close();
    EXPECT_EQ(makeEngine()->results(), stored.mid(0, 100));

    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // An entry whose id is a number instead of a UUID text makes the whole file unreadable; the
    // engine then starts with no history and does not rewrite the file.
    file.write("[{\"id\":1}]");
    file.close();
    EXPECT_TRUE(makeEngine()->results().isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("[{\"id\":1}]")) << "the file is left as it is";
}

TEST_F(LinkEngine, AccountPreparationRunsOnceAndStaleOnesChangeNothing)
{
    auto engine = makeEngine();
    // With `hold` set, the provider keeps its answer until release(), so the second
    // prepareAccount() finds one already running and issues no second request.
    account.hold = true;
    engine->prepareAccount();
    engine->prepareAccount();
    EXPECT_EQ(account.requests, 1);
    EXPECT_EQ(engine->listenerStatus(), QStringLiteral("Waiting for account verification"));
    // stop() clears preparingAccount() at once; the answer released afterwards is stale and must
    // not start the engine.
    engine->stop();
    EXPECT_FALSE(engine->preparingAccount());
    account.release();
    QTest::qWait(20);
    EXPECT_FALSE(engine->isRunning()) << "a preparation overtaken by stop does not start";
    EXPECT_EQ(engine->status(), QStringLiteral("Connections stopped. Original recordings are retained."));

    account.hold = false;
    // A provider failure is shown verbatim as errorMessage(), under the generic status text, and
    // browsing never starts.
    account.failure = QStringLiteral("Sign in to connect devices.");
    engine->prepareAccount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->preparingAccount(); }, 5000));
    EXPECT_EQ(engine->status(), QStringLiteral("Nearby linking could not start."));
    EXPECT_EQ(engine->errorMessage(), QStringLiteral("Sign in to connect devices."));
    EXPECT_EQ(engine->discoveryStatus(), QStringLiteral("Not browsing"));

    account.failure.reset();
    // An answer without a device identifier is treated as an invalid response rather than as a
    // sign-in problem.
    account.device.reset();
    engine->prepareAccount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->preparingAccount(); }, 5000));
    EXPECT_EQ(engine->errorMessage(), QStringLiteral("The account service returned an invalid response."));

    account.device = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000D1");
    // A 5-character room code is below the 12 to 64 range and keeps the engine stopped; the
    // 64-character code below is the longest accepted.
    account.pairingSecret = QStringLiteral("short");
    engine->prepareAccount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !engine->preparingAccount(); }, 5000));
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->errorMessage(), QStringLiteral("Use the same room code on every device: 12–64 letters or numbers."));

    // Sleep while idle changes nothing; while running it stops the engine.
    const QString before = engine->status();
    engine->handleSystemSleep();
    EXPECT_EQ(engine->status(), before);
    account.pairingSecret = QString(64, QLatin1Char('c'));
    engine->prepareAccount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
    engine->handleSystemSleep();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->status(), QStringLiteral("Paused for sleep. Start again when ready."));
}

TEST_F(LinkEngine, BrowseResultsBecomeSortedRows)
{
    auto engine = runningEngine();
    // The random UUID is lower-case text but still becomes a row, while "Kavro (2)" is not a UUID
    // and gets none, so five services give four rows.
    publish(QUuid::createUuid().toString(QUuid::WithoutBraces), {{QStringLiteral("name"), QStringLiteral("beta")}});
    publish(kPeerA, {{QStringLiteral("name"), QStringLiteral("Alpha")}, {QStringLiteral("role"), QStringLiteral("camera")}});
    publish(kPeerB, {{QStringLiteral("name"), QStringLiteral("gamma") + QString(70, QLatin1Char('g'))},
                     {QStringLiteral("platform"), QString(30, QLatin1Char('p'))}});
    const QString bare = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000C");
    publish(bare, {});
    publish(QStringLiteral("Kavro (2)"), {{QStringLiteral("name"), QStringLiteral("renamed")}});
    // Rows sort ignoring case: "Alpha", "beta", "gamma…", "Nearby device". The 75-character gamma
    // name is cut to 60, that is "gamma" plus 55 g's, and a 30-character platform is cut to 20.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->peers().size() == 4; }, 5000));
    EXPECT_EQ(names(*engine), (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta"),
                                           QStringLiteral("gamma") + QString(55, QLatin1Char('g')),
                                           QStringLiteral("Nearby device")}));
    EXPECT_EQ(row(*engine, kPeerA)->role, VrelLinkRole::camera);
    EXPECT_EQ(row(*engine, kPeerB)->platform, QString(20, QLatin1Char('p')));
    // A service with no TXT entries falls back to "Nearby device", platform "Device", role vrel
    // and the path "Not connected".
    EXPECT_EQ(row(*engine, bare)->platform, QStringLiteral("Device"));
    EXPECT_EQ(row(*engine, bare)->role, VrelLinkRole::vrel);
    EXPECT_EQ(row(*engine, bare)->observedPath, QStringLiteral("Not connected"));
    EXPECT_FALSE(row(*engine, engine->localDeviceID())) << "this device's own service is no row";

    // A vanished, unconnected peer stays listed as unavailable.
    discovery.withdraw(kPeerA);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !row(*engine, kPeerA)->isAvailable; }, 5000));
    EXPECT_EQ(row(*engine, kPeerA)->connectionState, QStringLiteral("Unavailable · not discovered"));
    // Re-announcing the same ID reuses the unavailable row and takes the new name from the fresh
    // TXT entries.
    publish(kPeerA, {{QStringLiteral("name"), QStringLiteral("Alpha 2")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(*engine, kPeerA)->isAvailable; }, 5000));
    EXPECT_EQ(row(*engine, kPeerA)->name, QStringLiteral("Alpha 2"));

    // A browser failure sets the discovery status and an error text but leaves the engine running.
    discovery.reportBrowserState(VrelLinkBrowser::State::failed, QStringLiteral("daemon gone"));
    EXPECT_EQ(engine->discoveryStatus(), QStringLiteral("Discovery failed"));
    EXPECT_EQ(engine->errorMessage(), QStringLiteral("Nearby discovery failed: daemon gone. Check the connection to the local network and refresh."));
    EXPECT_TRUE(engine->isRunning());
    // Waiting for a daemon that does not run: what to do on this system.
    discovery.reportBrowserState(VrelLinkBrowser::State::waiting, QStringLiteral("the Avahi daemon is not running"));
    EXPECT_EQ(engine->discoveryStatus(), QStringLiteral("Discovery waiting"));
    EXPECT_EQ(engine->errorMessage(), QStringLiteral("Nearby discovery is waiting: the Avahi daemon is not running. "
                                                     "Start the avahi-daemon service to find other devices on this network."));
}

TEST_F(LinkEngine, ThePeerListIsBoundedAndVanishedRowsGiveWayFirst)
{
    auto engine = runningEngine();
    const int extra = 10;
    QStringList ids;
    // Publishes ten services more than the row limit; the list must stop at maximumPeerRows.
    for (int i = 0; i < VrelLinkEngine::maximumPeerRows + extra; ++i) {
        ids.append(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        publish(ids.last(), {{QStringLiteral("name"), QStringLiteral("Device %1").arg(i)}});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->peers().size() == VrelLinkEngine::maximumPeerRows; }, 5000));
    // The short extra wait lets late discovery events arrive, so a list that briefly overshot the
    // limit would be caught.
    QTest::qWait(50);
    EXPECT_EQ(engine->peers().size(), VrelLinkEngine::maximumPeerRows);

    // Services that went away make room for those still announced.
    QStringList withdrawn;
    // Withdraws the first ten listed rows; their places go to the ten still-announced services
    // that were left out, so the count stays at the limit and every row remains available.
    for (int i = 0; i < extra; ++i) {
        withdrawn.append(engine->peers().at(i).id);
        discovery.withdraw(withdrawn.last());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::none_of(withdrawn.begin(), withdrawn.end(), [&](const QString& id) { return row(*engine, id); });
    }, 5000));
    EXPECT_EQ(engine->peers().size(), VrelLinkEngine::maximumPeerRows);
    EXPECT_TRUE(std::all_of(engine->peers().begin(), engine->peers().end(),
                            [](const VrelLinkPeer& peer) { return peer.isAvailable; }));
}

TEST_F(LinkEngine, AnAdvertisementThatStopsWaitingClearsItsWaitingText)
{
    auto engine = runningEngine();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine->listenerStatus() == QStringLiteral("Advertising on the local network"); }, 5000));
    // A waiting advertisement sets its own status and an error text built from the given reason.
    discovery.reportAdvertisementState(VrelLinkAdvertisement::State::waiting,
                                       QStringLiteral("the Avahi daemon is registering this computer's host name"));
    EXPECT_EQ(engine->listenerStatus(), QStringLiteral("Waiting to advertise"));
    EXPECT_EQ(engine->errorMessage(),
              QStringLiteral("Nearby advertising is waiting: the Avahi daemon is registering this computer's host "
                             "name."));
    discovery.reportAdvertisementState(VrelLinkAdvertisement::State::added, {});
    EXPECT_EQ(engine->listenerStatus(), QStringLiteral("Advertising on the local network"));
    EXPECT_FALSE(engine->errorMessage());

    // Another problem's text stays.
    discovery.reportBrowserState(VrelLinkBrowser::State::failed, QStringLiteral("daemon gone"));
    discovery.reportAdvertisementState(VrelLinkAdvertisement::State::added, {});
    EXPECT_EQ(engine->errorMessage(),
              QStringLiteral("Nearby discovery failed: daemon gone. Check the connection to the local network and refresh."));
}

TEST_F(LinkEngine, FilesAlreadyReceivedAreListedBeforeTheEngineStarts)
{
    // Received files live under the storage folder in Accounts/<SHA-256 hex of the account
    // ID>/Received, one directory per file named by its upper-case UUID, holding receipt.json and
    // the original.
    const QString root = canonicalStorageURL(folder.path() + QStringLiteral("/Accounts/")
                                             + sha256HexText(account.account->toUtf8()))
        + QStringLiteral("/Received");
    ensureSafeDirectory(root, true);
    VrelLinkReceivedFile file;
    file.id = QUuid::createUuid();
    file.peerID = kPeerA;
    file.peerName = QStringLiteral("Alpha");
    file.fileName = QStringLiteral("Take 1.mov");
    // The byte count matches the three bytes of "abc" written as original.mov below.
    file.bytes = 3;
    file.sha256 = QString(64, QLatin1Char('a'));
    file.receivedAt = Date::fromTimeIntervalSince1970(double(kLinkTestNow));
    file.accountID = account.account;
    const QString stored = root + QLatin1Char('/') + uuidUpperString(file.id);
    file.url = stored + QStringLiteral("/original.mov");
    ASSERT_TRUE(QDir().mkdir(stored));
    for (const auto& [name, bytes] : {std::pair{QStringLiteral("receipt.json"), file.encodeReceiptFile()},
                                      std::pair{QStringLiteral("original.mov"), QByteArray("abc")}}) {
        QFile out(stored + QLatin1Char('/') + name);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    auto engine = makeEngine();
    bool startedUnlisted = false;
    // The flag latches if any change notification shows the engine running with an empty list, so
    // the listing has to be loaded before the engine reports running.
    QObject::connect(engine.get(), &VrelLinkEngine::changed, [&] {
        startedUnlisted = startedUnlisted || (engine->isRunning() && engine->receivedFiles().isEmpty());
    });
    engine->prepareAccount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
    EXPECT_FALSE(startedUnlisted);
    ASSERT_EQ(engine->receivedFiles().size(), 1);
    EXPECT_EQ(engine->receivedFiles().first().id, file.id);
}

TEST_F(LinkEngine, BackOffWaitsLongerAndStopsAfterFiveFailures)
{
    KavroNearbyRetry retry;
    // Waits double from 2 seconds and cap at 30: failures at time 100 give next attempts at 102,
    // 104, 108, 116, 130, 130, and the failure count stops at 5.
    const QList<double> waits = {2, 4, 8, 16, 30, 30};
    for (qsizetype i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i + 1);
        retry.recordFailure(kPeerA, 100);
        EXPECT_EQ(retry.failures.value(kPeerA).count, std::min<int>(int(i) + 1, 5));
        EXPECT_EQ(retry.failures.value(kPeerA).nextAttempt, 100 + waits[i]);
        // One tenth of a second before nextAttempt dialing is refused; at nextAttempt it is
        // allowed only for the first four failures.
        EXPECT_FALSE(retry.mayDial(kPeerA, 100 + waits[i] - 0.1));
        EXPECT_EQ(retry.mayDial(kPeerA, 100 + waits[i]), i < 4) << "after the fifth failure never automatically";
    }
    // A peer with no recorded failures may dial at any time, even at 0.
    EXPECT_TRUE(retry.mayDial(kPeerB, 0));
}

TEST_F(LinkEngine, WatchdogEndsSlowHandshakesAndFollowsTheIdentity)
{
    auto engine = runningEngine();
    VrelLinkEngineProbe probe(*engine);
    auto fresh = probe.addSession(true, kPeerA);
    auto slow = probe.addSession(true, kPeerB);
    // Sessions 12.0 seconds old survive a tick while 12.2 seconds is too long, so the handshake
    // limit lies in between.
    probe.setCreatedAt(fresh, clock.uptime() - 12.0);
    probe.setCreatedAt(slow, clock.uptime() - 12.2);
    engine->watchdogTick();
    EXPECT_TRUE(probe.isRegistered(fresh));
    EXPECT_FALSE(probe.isRegistered(slow));
    // The slow peer's row shows the timeout text and one failure is counted toward its back-off.
    EXPECT_EQ(row(*engine, kPeerB)->connectionState,
              QStringLiteral("Secure connection timed out · compare account IDs and check the local network"));
    EXPECT_EQ(engine->nearbyRetry().failures.value(kPeerB).count, 1);

    // Two sessions to one peer: ending the unverified one reports nothing.
    probe.verify(fresh, kPeerA, kLinkTestNow + 3600);
    // A second, unverified session claims the already verified peer A; the first tick finds it
    // young and keeps it, and only after backdating to 13 seconds is it removed.
    auto second = probe.addSession(false, std::nullopt);
    second->peerID = kPeerA;
    disconnected.clear();
    engine->watchdogTick();
    probe.setCreatedAt(second, clock.uptime() - 13);
    engine->watchdogTick();
    EXPECT_FALSE(probe.isRegistered(second));
    EXPECT_TRUE(disconnected.isEmpty());

    // A signed-out provider stops the engine at the next tick.
    account.account.reset();
    engine->watchdogTick();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->sessionCount(), 0);
}

TEST_F(LinkEngine, EightSessionsAreTheLimit)
{
    auto engine = runningEngine();
    VrelLinkEngineProbe probe(*engine);
    // Fills every session slot through the probe without opening real connections.
    for (int i = 0; i < VrelLinkEngine::maximumSessions; ++i)
        probe.addSession(false, std::nullopt);
    QTcpSocket ninth;
    // The engine accepts the TCP connection and then closes it, which the client sees as
    // UnconnectedState.
    ninth.connectToHost(QHostAddress(QHostAddress::LocalHost), engine->listeningPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ninth.state() == QAbstractSocket::UnconnectedState; }, 5000))
        << "the ninth inbound connection is closed at once";
    publish(kPeerA, {{QStringLiteral("name"), QStringLiteral("Alpha")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return row(*engine, kPeerA) != nullptr; }, 5000));
    EXPECT_EQ(engine->sessionCount(), VrelLinkEngine::maximumSessions) << "and no dial starts";
    // The discovered peer is listed as available but not dialed, because no session slot is free.
    EXPECT_EQ(row(*engine, kPeerA)->connectionState, QStringLiteral("Available"));
}

TEST_F(LinkEngine, SessionMessagesNeedAVerifiedPeerWithSessionControl)
{
    auto engine = runningEngine();
    VrelLinkEngineProbe probe(*engine);
    auto s = probe.addSession(true, kPeerA);
    // A peer verified without session control cannot receive session messages, and
    // sendSessionMessage() throws.
    probe.verify(s, kPeerA, kLinkTestNow + 3600, /*sessionControl=*/false);
    VrelV2PeerMessage message;
    message.id = QUuid::createUuid();
    message.projectID = QUuid::createUuid();
    message.controllerID = *account.device;
    message.kind = VrelV2PeerMessage::Kind::promptProgress;
    EXPECT_THROW(engine->sendSessionMessage(message, kPeerA), VrelV2PeerFailure);
    s->supportsSessionControl = true;
    engine->sendSessionMessage(message, kPeerA);
    ASSERT_EQ(s->unsentFrames().size(), 1);
    // The encoded message follows the frame's first five bytes; decoding what follows must give
    // back a "session" message equal to the one sent.
    const std::optional<VrelLinkMessage> sent = VrelLinkMessage::decode(QByteArrayView(s->unsentFrames().first()).sliced(5));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type, QStringLiteral("session"));
    EXPECT_EQ(sent->sessionMessage, message);
    // A controller ID that is not UUID text makes the message invalid, and sending throws even to
    // a capable peer.
    message.controllerID = QStringLiteral("not a UUID");
    EXPECT_THROW(engine->sendSessionMessage(message, kPeerA), VrelV2PeerFailure) << "an invalid message";
}

} // namespace
} // namespace kavro::testing
