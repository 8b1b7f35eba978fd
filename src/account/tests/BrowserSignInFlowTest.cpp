// The browser sign-in from challenge to installed session, against the fake
// account service over TLS, with the scripted browser returning through the
// web authentication.
#include "AccountTestSupport.h"

#include "platform/KavroSingleInstance.h"
#include "platform/KavroWebAuthentication.h"
#include "testing/ScriptedBrowser.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <list>

namespace kavro::testing {
namespace {

using Attempt = KavroBrowserSignIn::Attempt;
using State = FakeAccountService::AttemptState;

const QString kDeviceName = QStringLiteral("Studio \u00B7 Mac \u00B7 Kavro Vrel");

class BrowserSignInTest : public AccountTest {
protected:
    void SetUp() override
    {
        // Routes the scripted browser's return into the web authentication, where a waiting
        // authenticate call picks it up.
        browser.deliver = [this](const QString& url) { web.deliverCallback(url); };
    }
    void TearDown() override
    {
        // Cancel proofs are sent without anyone waiting: let them finish.
        EXPECT_TRUE(spinUntil([this] { return service.openConnections() == 0; }));
    }

    // Wraps web.authenticate as the client's Authorize callback and records each deadline it is
    // given. The shared cancellation token is passed through, so cancelling it also reaches the
    // waiting browser step.
    VrelV2Account::Authorize authorize(CancellationToken cancellation = {})
    {
        return [this, cancellation](QUrl url, double deadline) {
            deadlines.append(deadline);
            return web.authenticate(std::move(url), deadline, cancellation);
        };
    }

    // What `account`'s sign-in threw ("<no error>" on success).
    QString signIn(VrelV2Account& account, CancellationToken cancellation = {})
    {
        // failureOf returns the thrown Error's message, or "<no error>" when the sign-in
        // completes.
        return failureOf(account.signInWithBrowser(kDeviceName, authorize(cancellation), cancellation));
    }

    int cancelPosts() const { return service.requestCount("POST", QStringLiteral("auth/kavro-web/cancel")); }
    int claimPosts() const { return service.requestCount("POST", QStringLiteral("auth/kavro-web/claim")); }

    // The account client ended its attempt and left nothing behind.
    void expectNothingInstalled(const VrelV2Account& account, const QStringList& itemsBefore)
    {
        EXPECT_FALSE(account.session());
        EXPECT_FALSE(account.identityMutationInProgress());
        EXPECT_FALSE(account.browserSignInGate().operationID);
        QStringList items = secrets.items();
        items.removeAll(QStringLiteral("deviceKey")); // a key made for the attempt stays
        QStringList before = itemsBefore;
        before.removeAll(QStringLiteral("deviceKey"));
        EXPECT_EQ(items, before);
    }

    ScriptedBrowser browser { service };
    KavroWebAuthentication web { browser.opener(), [] { return true; }, clock };
    QList<double> deadlines;
};

TEST_F(BrowserSignInTest, SignsInStoresTheSessionAndForgetsTheOldCredentials)
{
    // Random upper-case identifiers for the service to hand out, so the session's IDs can be
    // checked against values this test chose.
    const QString accountID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString deviceID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    service.setSignInIdentity(accountID, deviceID);
    auto account = makeAccount();
    // Left by an earlier account on this device (start-up signed out forgets
    // them, so they are stored afterwards).
    secrets.put(QStringLiteral("deviceCredential"), "old credential");
    secrets.put(QStringLiteral("connectionMaterial"), "old material");
    secrets.log.clear();
    // A leftover notice from an earlier deletion. A successful sign-in must clear it, as checked
    // at 620.
    account->setDeletionNotice(QStringLiteral("Your Kavro Vrel account was deleted."));
    int changes = 0;
    // Counts the client's changed signal, which must fire at least once during the sign-in.
    QObject::connect(account.get(), &VrelV2Account::changed, [&] { ++changes; });

    EXPECT_EQ(signIn(*account), QStringLiteral("<no error>"));
    ASSERT_TRUE(account->session());
    EXPECT_EQ(account->session()->accountID, accountID);
    EXPECT_EQ(account->session()->deviceID, deviceID);
    EXPECT_FALSE(account->deletionNotice());
    EXPECT_FALSE(account->identityMutationInProgress());
    EXPECT_FALSE(account->browserSignInGate().operationID);
    EXPECT_GE(changes, 1);
    // The stored session item decodes to exactly the session the client published.
    EXPECT_EQ(JsonReader::decode<VrelV2AccountSession>(*secrets.peek(QStringLiteral("session"))), *account->session());
    EXPECT_EQ(secrets.items(), (QStringList { QStringLiteral("session"), QStringLiteral("deviceKey") }));
    // Stored first, then the old device's items removed.
    const qsizetype written = secrets.log.indexOf(QStringLiteral("write session"));
    EXPECT_GE(written, 0);
    EXPECT_GT(secrets.log.indexOf(QStringLiteral("remove deviceCredential")), written);
    EXPECT_GT(secrets.log.indexOf(QStringLiteral("remove connectionMaterial")),
              secrets.log.indexOf(QStringLiteral("remove deviceCredential")));

    // The service checked both signatures and registered this device's key
    // under the name it was given.
    EXPECT_TRUE(service.refusals().isEmpty()) << service.refusals().join(QStringLiteral(", ")).toStdString();
    const auto attempt = service.lastAttempt();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->state, State::claimed);
    EXPECT_EQ(attempt->deviceName, kDeviceName);
    // The public half of the stored raw deviceKey must be the key the service registered for the
    // attempt.
    const EcPrivateKey key = EcPrivateKey::fromRaw(*secrets.peek(QStringLiteral("deviceKey")));
    EXPECT_EQ(attempt->key, key.publicKey());
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].host(), KavroBrowserSignIn::launchHost());
    // Exactly one authorize call, whose deadline is 600 seconds past the manual clock's start.
    EXPECT_EQ(deadlines, (QList<double> { double(kTestNow + 600) }));
    EXPECT_EQ(cancelPosts(), 0);

    // The session lets the account do what a signed-in device does.
    runTask(account->fetchDeviceCredential());

    // The key stays for the next sign-in; once removed, a new one is made.
    account->publishSession(std::nullopt);
    EXPECT_EQ(signIn(*account), QStringLiteral("<no error>"));
    EXPECT_EQ(service.lastAttempt()->publicKey, attempt->publicKey);
    account->publishSession(std::nullopt);
    // The key item is overwritten, then deleted through the client's own deleteKeychain run as a
    // task. The next attempt must then present a different public key.
    secrets.put(QStringLiteral("deviceKey"), QByteArray());
    runTask([](VrelV2Account* a) -> QCoro::Task<void> { a->deleteKeychain(QStringLiteral("deviceKey")); co_return; }(account.get()));
    EXPECT_EQ(signIn(*account), QStringLiteral("<no error>"));
    EXPECT_NE(service.lastAttempt()->publicKey, attempt->publicKey);
}

TEST_F(BrowserSignInTest, EveryFailureLeavesNothingAndCancelsAnOpenAttempt)
{
    using Reply = FakeAccountService::Reply;
    Reply dropped;
    dropped.dropConnection = true;
    const QString invalid = QStringLiteral("The account service returned an invalid response.");
    const QString notFinished = QStringLiteral("Kavro Vrel could not finish Apple sign-in. Start sign-in again.");
    const QString otherAttempt = QStringLiteral("1C6A3B5E-4A7C-4E55-9A3A-4C1E0B1E7F10");
    // An attempt reply of exactly the largest size, whose launch address the check refuses.
    const nlohmann::json foreignAttempt = {{"attemptID", otherAttempt.toStdString()},
                                           {"pollNonce", std::string(64, 'a')},
                                           {"launchURL", "https://evil.example/kavrovrel/app-auth/start"},
                                           {"expiresAt", kTestNow + 600}};
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString error;
        // In these cases it is true exactly when a start reply was parsed into an attempt. From
        // then on, every failure, including a failed claim or a failed store, is followed by a
        // cancel post.
        bool cancelled; // the cancel proof was posted
    };
    const QList<Case> cases = {
        {"challenge: no connection",
         [&] { service.enqueueReply("POST", QStringLiteral("auth/challenge"), dropped); },
         QStringLiteral("Kavro Vrel could not reach its account service. Check your connection and try again."), false},
        {"start refused with a text",
         [&] { service.enqueueReply("POST", QStringLiteral("auth/kavro-web/start"), Reply::error(403, QStringLiteral("Sign-in is paused."))); },
         QStringLiteral("Sign-in is paused."), false},
        {"start refused without a text",
         [&] { service.enqueueReply("POST", QStringLiteral("auth/kavro-web/start"), Reply::json({{"code", 7}}, 500)); },
         QStringLiteral("Apple sign-in request failed."), false},
        {"start reply one byte too long",
         [&] { service.enqueueReply("POST", QStringLiteral("auth/kavro-web/start"), Reply::ofSize(16'385, 200, foreignAttempt)); },
         invalid, false},
        {"start reply of the largest size is read, its launch address refused",
         [&] { service.enqueueReply("POST", QStringLiteral("auth/kavro-web/start"), Reply::ofSize(16'384, 200, foreignAttempt)); },
         invalid, true},
        {"start reply not an attempt",
         [&] { service.enqueueReply("POST", QStringLiteral("auth/kavro-web/start"), Reply::json({{"attemptID", 1}})); },
         invalid, false},
        {"launch address on another host", [&] { service.setLaunchHost(QStringLiteral("evil.example")); }, invalid, true},
        {"browser came back after 601 seconds", [&] { browser.onOpen = [&](const QUrl&) { clock.advance(601); }; },
         QStringLiteral("Apple sign-in expired. Try again."), true},
        {"claim refused", [&] { service.enqueueReply("POST", QStringLiteral("auth/kavro-web/claim"), Reply::error(409, QStringLiteral("No."))); },
         notFinished, true},
        {"claim connection dropped",
         [&] { service.enqueueReply("POST", QStringLiteral("auth/kavro-web/claim"), dropped); },
         notFinished, true},
        {"claim returns a session of another product",
         [&] {
             VrelV2AccountSession foreign = service.createSession();
             foreign.appScope = QStringLiteral("other");
             service.enqueueReply("POST", QStringLiteral("auth/kavro-web/claim"),
                                  Reply::json(nlohmann::json::parse(JsonWriter::encode(foreign).toStdString())));
         },
         invalid, true},
        {"session cannot be stored", [&] { secrets.failing.insert(QStringLiteral("write session")); },
         QStringLiteral("Kavro Vrel could not securely store the account credentials."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The service, browser and secret store belong to the fixture and persist across cases, so
        // replies, requests, the launch host, the browser hooks and injected failures are all
        // reset here.
        service.clearReplies();
        service.clearRequests();
        service.setLaunchHost(KavroBrowserSignIn::launchHost());
        browser.rewrite = nullptr;
        browser.onOpen = nullptr;
        secrets.failing.clear();
        c.arrange();
        auto account = makeAccount();
        // Written after the client is built, so it is still present when sign-in starts. A failed
        // attempt must not run the removal of old device items.
        secrets.put(QStringLiteral("deviceCredential"), "kept credential");
        const QStringList before = secrets.items();

        EXPECT_EQ(signIn(*account), c.error);
        expectNothingInstalled(*account, before);
        EXPECT_EQ(secrets.peek(QStringLiteral("deviceCredential")), QByteArray("kept credential"));
        if (c.cancelled) {
            // Sent without the sign-in waiting for it.
            EXPECT_TRUE(spinUntil([&] { return cancelPosts() == 1; }));
        } else {
            // A cancel is sent without being awaited. Its absence is checked only after a fixed 50
            // ms wait during which nothing can satisfy the predicate.
            spinUntil([] { return false; }, std::chrono::milliseconds(50));
            EXPECT_EQ(cancelPosts(), 0);
        }
        EXPECT_FALSE(web.isWaiting());
    }
}

TEST_F(BrowserSignInTest, ACallbackOfAnotherAttemptIsIgnoredAndTheOwnOneStillSignsIn)
{
    const QString otherAttempt = QStringLiteral("1C6A3B5E-4A7C-4E55-9A3A-4C1E0B1E7F10");
    struct Case {
        const char* what;
        std::function<QString(QString)> foreign;
    };
    // Three kinds of foreign callback: another attempt's ID substituted, a second attempt item
    // appended, and the attempt item removed. Each arrives before the genuine callback and must be
    // ignored.
    const QList<Case> cases = {
        {"another attempt's", [&](QString url) { return url.replace(service.lastAttempt()->attemptID, otherAttempt); }},
        {"with a second attempt item", [&](const QString& url) { return url + QStringLiteral("&attempt=") + otherAttempt; }},
        {"without an attempt item",
         [&](QString url) { return url.remove(QStringLiteral("attempt=") + service.lastAttempt()->attemptID); }},
    };
    // One client serves all cases. publishSession(std::nullopt) at the end of each case lets the
    // next sign-in be admitted.
    auto account = makeAccount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.clearRequests();
        // An old page's callback arrives first, then this attempt's own.
        browser.deliver = [&](const QString& url) {
            web.deliverCallback(c.foreign(url));
            web.deliverCallback(url);
        };
        EXPECT_EQ(signIn(*account), QStringLiteral("<no error>"));
        EXPECT_TRUE(account->session());
        EXPECT_EQ(service.lastAttempt()->state, State::claimed);
        // Only the genuine callback leads to a claim, and no cancel is posted.
        EXPECT_EQ(claimPosts(), 1);
        EXPECT_EQ(cancelPosts(), 0);
        account->publishSession(std::nullopt);
    }
}

TEST_F(BrowserSignInTest, CancelWhileTheBrowserIsOpenEndsTheAttemptAndALateCallbackDoesNothing)
{
    auto account = makeAccount();
    // The browser opens but never calls back, so the flow stays waiting until it is cancelled.
    browser.respond = false; // the user is still in the browser
    CancellationToken cancellation;
    bool finished = false;
    QString error;
    // Runs the sign-in as its own task and sorts the outcome into a cancellation or another
    // error's message, then sets finished.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            QCoro::Task<void> signingIn = account->signInWithBrowser(kDeviceName, authorize(cancellation), cancellation);
            co_await std::move(signingIn);
        } catch (const CancellationError&) {
            error = QStringLiteral("cancelled");
        } catch (const Error& other) {
            error = other.message();
        }
        finished = true;
    };
    QCoro::Task<void> running = run();
    ASSERT_TRUE(spinUntil([&] { return web.isWaiting(); }));
    const QUrl launch = browser.opened.value(0);
    // The callback the browser would have sent, kept so it can be delivered after the cancel.
    const std::optional<QString> lateCallback = browser.callbackFor(launch);
    ASSERT_TRUE(lateCallback);

    // A second sign-in while this one runs is refused and leaves it alone.
    EXPECT_EQ(signIn(*account), QStringLiteral("Wait for the current account change to finish."));
    EXPECT_TRUE(web.isWaiting());

    // The account screen's Cancel.
    cancellation.cancel();
    account->emptyBrowserSignInGate();
    web.cancel();
    // The waiting flow ends with a CancellationError, and the identity flag is cleared.
    ASSERT_TRUE(spinUntil([&] { return finished; }));
    EXPECT_EQ(error, QStringLiteral("cancelled"));
    EXPECT_FALSE(account->identityMutationInProgress());
    // The service's attempt is marked cancelled because the client posted the cancel proof.
    ASSERT_TRUE(spinUntil([&] { return service.lastAttempt()->state == State::cancelled; }));

    // The browser returns after all: nothing happens.
    web.deliverCallback(*lateCallback);
    // Gives any wrongly accepted callback 50 ms to cause a claim before the count is checked.
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(claimPosts(), 0);
    EXPECT_FALSE(account->session());

    // A new attempt is admitted at once.
    browser.respond = true;
    EXPECT_EQ(signIn(*account), QStringLiteral("<no error>"));
    EXPECT_TRUE(account->session());
}

TEST_F(BrowserSignInTest, TheBrowsersTimeLimitEndsTheAttempt)
{
    // A separate web authentication built with 0.2 as its last argument. With the browser never
    // answering, the attempt ends with the expiry message and the service's attempt is cancelled.
    KavroWebAuthentication shortLived(browser.opener(), [] { return true; }, clock, 0.2);
    auto account = makeAccount();
    browser.respond = false;
    const QString error = failureOf(account->signInWithBrowser(kDeviceName, [&](QUrl url, double deadline) {
        return shortLived.authenticate(std::move(url), deadline);
    }));
    EXPECT_EQ(error, QStringLiteral("Apple sign-in expired. Try again."));
    EXPECT_TRUE(spinUntil([&] { return service.lastAttempt()->state == State::cancelled; }));
    EXPECT_FALSE(account->identityMutationInProgress());
}

TEST_F(BrowserSignInTest, SignedInOrChangingAccountsRefusesAtOnce)
{
    // Both the signed-in client and the one with the flag raised by hand are refused before any
    // request. The raised flag is left as it was.
    auto signedInAccount = signedIn(service.createSession());
    EXPECT_EQ(signIn(*signedInAccount), QStringLiteral("Wait for the current account change to finish."));
    auto changing = makeAccount();
    changing->setIdentityMutationInProgress(true);
    EXPECT_EQ(signIn(*changing), QStringLiteral("Wait for the current account change to finish."));
    EXPECT_TRUE(changing->identityMutationInProgress());
    EXPECT_EQ(service.requestCount(), 0);
}

#ifdef KAVRO_VREL_BINARY
// The whole way back from the browser: the desktop starts the application
// with the callback address, that second process hands it over the
// single-instance socket to the running one (here, this test), whose waiting
// flow claims the session.
TEST_F(BrowserSignInTest, TheCallbackComesBackThroughASecondStartOfTheApplication)
{
    // A temporary home with its own config, data, cache, runtime and documents folders. Started
    // copies of the application then touch nothing outside it.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    for (const char* sub : {"/.config", "/.local/share", "/.cache", "/runtime", "/Documents"})
        ASSERT_TRUE(QDir().mkpath(home.path() + QLatin1String(sub)));
    // The runtime folder is restricted to its owner.
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Every child process gets an environment that points into the temporary home, with the
    // offscreen platform so no display is needed.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // This process is the running instance of that home's data folder.
    KavroSingleInstance running(home.path() + QStringLiteral("/Documents/KavroVrel"), home.path() + QStringLiteral("/runtime"));
    ASSERT_TRUE(running.acquire()) << running.errorString().toStdString();
    QObject::connect(&running, &KavroSingleInstance::callbackReceived, &web, &KavroWebAuthentication::deliverCallback);

    // A std::list keeps each QProcess at a fixed address as more are added, so the references
    // returned by startWith stay valid.
    std::list<QProcess> starts;
    auto startWith = [&](const QString& argument) -> QProcess& {
        QProcess& process = starts.emplace_back();
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        process.start(QStringLiteral(KAVRO_VREL_BINARY), QStringList { argument });
        return process;
    };
    // The browser's return starts the application binary with the callback URL as its only
    // argument.
    browser.deliver = [&](const QString& url) { startWith(url); };

    auto account = makeAccount();
    EXPECT_EQ(signIn(*account), QStringLiteral("<no error>"));
    EXPECT_TRUE(account->session());
    ASSERT_EQ(starts.size(), 1u);
    // The second start hands the URL over and exits with code 0, and the session is claimed
    // exactly once.
    ASSERT_TRUE(spinUntil([&] { return starts.front().state() == QProcess::NotRunning; }));
    EXPECT_EQ(starts.front().exitCode(), 0);
    EXPECT_EQ(claimPosts(), 1);

    // Handed over with no flow waiting: taken by the socket, ignored by the flow.
    const QString stray = QStringLiteral("kavrovrel-auth://complete?attempt=%1&return=%2")
                              .arg(service.lastAttempt()->attemptID, QString(64, QLatin1Char('0')));
    QProcess& late = startWith(stray);
    ASSERT_TRUE(spinUntil([&] { return late.state() == QProcess::NotRunning; }));
    EXPECT_EQ(late.exitCode(), 0);
    // Longer than the socket takes: refused, and the second start says so.
    QProcess& oversize = startWith(stray + QStringLiteral("&pad=") + QString(4096, QLatin1Char('x')));
    ASSERT_TRUE(spinUntil([&] { return oversize.state() == QProcess::NotRunning; }));
    EXPECT_EQ(oversize.exitCode(), 1);
    EXPECT_EQ(claimPosts(), 1);
}
#endif

} // namespace
} // namespace kavro::testing
