// Sign-out and account deletion: their order, and what every failure leaves behind.
#include "account/tests/AccountTestSupport.h"
#include "platform/AccountKey.h"

namespace kavro::testing {
namespace {

// Fixture for the sign-out tests. It starts with a fresh session from the fake service and puts
// three device items next to it, so each test can see which items a sign-out removes and that
// deviceKey survives. signedIn then stores the session, builds the client from it and clears the
// secret log, so the log holds only what the test itself causes.
class AccountSignOut : public AccountTest {
protected:
    void SetUp() override
    {
        session = service.createSession();
        secrets.put(QStringLiteral("deviceKey"), QByteArray(32, '\x01'));
        secrets.put(QStringLiteral("deviceCredential"), "jws");
        secrets.put(QStringLiteral("connectionMaterial"), "{}");
        account = signedIn(session);
    }
    VrelV2AccountSession session;
    std::unique_ptr<VrelV2Account> account;
};

// The exact secret log of forgetting a session: the session item first, then the two device items.
// The deletion test expects this same prefix, followed by the removal of deviceKey.
const QStringList kForgetSession = {"remove session", "remove deviceCredential", "remove connectionMaterial"};

TEST_F(AccountSignOut, EndsTheSessionAtTheServiceAndHere)
{
    // Besides clearing the session locally, the client must post auth/signout exactly once. That
    // request carries the old session's token as its bearer, which is checked below.
    runTask(account->signOut());
    EXPECT_FALSE(account->session());
    EXPECT_FALSE(account->identityMutationInProgress());
    EXPECT_EQ(secrets.log, kForgetSession);
    EXPECT_EQ(secrets.items(), QStringList({"deviceKey"}));
    ASSERT_EQ(service.requestCount("POST", QStringLiteral("auth/signout")), 1);
    EXPECT_EQ(service.requests().first().bearerToken(), session.token.toUtf8());
}

// Whatever way the service request ends, the local sign-out must still happen in full, with the
// same removals as a successful sign-out.
TEST_F(AccountSignOut, FailedRequestStillSignsOutHere)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString expected; // empty: a transport failure
        bool sent;
    };
    // Each case pairs how the service misbehaves with the message or exception expected. The
    // "sent" field records whether the client reached the service at all.
    const QList<Case> cases = {
        {"service error", [&] {
             service.enqueueReply("POST", QStringLiteral("auth/signout"),
                                  FakeAccountService::Reply::error(500, QStringLiteral("Try later.")));
         }, QStringLiteral("Try later."), true},
        {"connection dropped", [&] {
             FakeAccountService::Reply drop;
             drop.dropConnection = true;
             service.enqueueReply("POST", QStringLiteral("auth/signout"), drop);
         }, QString(), true},
        {"expired session", [&] { clock.advance(3600); },
         QStringLiteral("Your account session expired. Sign in with Apple again."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each iteration calls SetUp again, which gives it a new session, fresh items and a new
        // client. The service, clock and secret store belong to the fixture and outlive the loop,
        // so their requests and queued replies are cleared by hand.
        SetUp();
        service.clearRequests();
        service.clearReplies();
        c.arrange();
        // An empty expected text means the connection was dropped, which surfaces as a
        // VrelV2AccountTransportError rather than a message.
        if (c.expected.isEmpty())
            EXPECT_THROW(runTask(account->signOut()), VrelV2AccountTransportError);
        else
            EXPECT_EQ(failureOf(account->signOut()), c.expected);
        EXPECT_EQ(service.requestCount(), c.sent ? 1 : 0) << "sent once or not at all";
        EXPECT_FALSE(account->session());
        EXPECT_FALSE(account->identityMutationInProgress());
        EXPECT_EQ(secrets.log, kForgetSession);
        EXPECT_EQ(secrets.items(), QStringList({"deviceKey"}));
        // Puts the shared clock back after the expiry case, so the fixture's clock is not left one
        // hour ahead.
        if (c.name == std::string("expired session"))
            clock.setNow(Date::fromTimeIntervalSince1970(double(kTestNow)));
    }
}

TEST_F(AccountSignOut, RefusedWhileAnotherIdentityChangeRuns)
{
    // Raising the flag by hand stands in for another identity change that is already running.
    account->setIdentityMutationInProgress(true);
    EXPECT_EQ(failureOf(account->signOut()), QStringLiteral("Wait for the current account change to finish."));
    EXPECT_TRUE(account->session());
    EXPECT_TRUE(secrets.log.isEmpty());
    EXPECT_EQ(service.requestCount(), 0);
    // The refusal leaves the other change's flag raised; sign-out must not clear a flag it did not
    // set.
    EXPECT_TRUE(account->identityMutationInProgress());
}

// ---- deletion -------------------------------------------------------------------------

class AccountDeletion : public AccountSignOut {
protected:
    // Adds one settings key that is scoped to the account through accountKey and one device-wide
    // key. A deletion must remove the first and keep the second.
    void SetUp() override
    {
        AccountSignOut::SetUp();
        const QString key = accountKey(session.accountID);
        settings.setString(QStringLiteral("KavroVrel.scripts.") + key, QStringLiteral("[]"));
        settings.setString(QStringLiteral("KavroVrel.deviceRole"), QStringLiteral("Camera"));
    }
    QStringList settingsKeys() const { return settings.keys(); }
};

TEST_F(AccountDeletion, DeletesAtTheServiceThenEverythingHere)
{
    // The flag is up from before the first request until the end.
    QList<bool> deletingWhenAsked;
    // Records isDeletingAccount at every request the fake service receives. Expecting {true, true}
    // shows the flag covers both the scope check and the DELETE.
    service.onRequest = [&](const FakeAccountService::Request&) { deletingWhenAsked.append(account->isDeletingAccount()); };

    runTask(account->deleteAccount());
    EXPECT_EQ(deletingWhenAsked, QList<bool>({true, true}));
    EXPECT_FALSE(account->isDeletingAccount());
    EXPECT_FALSE(account->identityMutationInProgress());
    EXPECT_FALSE(account->session());
    EXPECT_EQ(account->deletionNotice(), QStringLiteral("Your Kavro Vrel account was deleted."));
    // Deletion forgets the session exactly as sign-out does, and then also removes deviceKey, so
    // no secret item is left.
    EXPECT_EQ(secrets.log, kForgetSession + QStringList({"remove deviceKey"}));
    EXPECT_TRUE(secrets.items().isEmpty());
    EXPECT_EQ(settingsKeys(), QStringList({"KavroVrel.deviceRole"}));
    const QList<FakeAccountService::Request> requests = service.requests();
    ASSERT_EQ(requests.size(), 2);
    // The client confirms the session's scope with GET auth/session before it sends DELETE
    // kavro/account, and it sends nothing else.
    EXPECT_EQ(requests[0].method + ' ' + requests[0].path.toLatin1(), QByteArray("GET auth/session"));
    EXPECT_EQ(requests[1].method + ' ' + requests[1].path.toLatin1(), QByteArray("DELETE kavro/account"));
    EXPECT_FALSE(service.accountExists(session.accountID));
}

TEST_F(AccountDeletion, ServiceNoticeIsShown)
{
    // When the service supplies its own deletion notice, that text is shown in place of the
    // client's default sentence.
    service.setDeletionNotice(QStringLiteral("Goodbye from the service."));
    runTask(account->deleteAccount());
    EXPECT_EQ(account->deletionNotice(), QStringLiteral("Goodbye from the service."));
}

TEST_F(AccountDeletion, FailureAtEachStepKeepsTheDeviceSignedIn)
{
    const QString notConfirmed =
        QStringLiteral("The server could not confirm a separate Kavro Vrel account. Nothing was deleted.");
    const QString invalid = QStringLiteral("The account service returned an invalid response.");
    // Builds an auth/session reply. A nullptr account or device ID falls back to the session's own
    // value, so each scope case changes exactly one field away from a match.
    auto scope = [&](const char* accountID, const char* deviceID, const char* appScope) {
        return FakeAccountService::Reply::json(
            {{"accountID", accountID ? std::string(accountID) : session.accountID.toStdString()},
             {"deviceID", deviceID ? std::string(deviceID) : session.deviceID.toStdString()},
             {"appScope", appScope}});
    };
    FakeAccountService::Reply drop;
    drop.dropConnection = true;
    struct Case {
        const char* name;
        std::optional<FakeAccountService::Reply> scopeReply;
        std::optional<FakeAccountService::Reply> deletionReply;
        QString expected; // empty: a transport failure
        int requests;
    };
    // A requests value of 1 means the failure happened at the scope check, so no DELETE may
    // follow. A value of 2 means the DELETE was sent and its reply was refused.
    const QList<Case> cases = {
        {"scope request fails", FakeAccountService::Reply::error(503, QStringLiteral("Down.")), {},
         QStringLiteral("Down."), 1},
        {"scope connection dropped", drop, {}, QString(), 1},
        {"another product's scope", scope(nullptr, nullptr, "otherapp"), {}, notConfirmed, 1},
        {"another account", scope("6F9619FF-8B86-D011-B42D-00C04FC964FF", nullptr, "kavrovrel"), {}, notConfirmed, 1},
        {"another device", scope(nullptr, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "kavrovrel"), {}, notConfirmed, 1},
        {"deletion fails", {}, FakeAccountService::Reply::error(500, QStringLiteral("Nope.")), QStringLiteral("Nope."), 2},
        {"deletion connection dropped", {}, drop, QString(), 2},
        {"deletion not ok", {}, FakeAccountService::Reply::json({{"ok", false}, {"appScope", "kavrovrel"}}), invalid, 2},
        {"deletion of another scope", {}, FakeAccountService::Reply::json({{"ok", true}, {"appScope", "other"}}),
         invalid, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        service.clearRequests();
        service.clearReplies();
        if (c.scopeReply)
            service.enqueueReply("GET", QStringLiteral("auth/session"), *c.scopeReply);
        if (c.deletionReply)
            service.enqueueReply("DELETE", QStringLiteral("kavro/account"), *c.deletionReply);
        const QStringList settingsBefore = settingsKeys();
        if (c.expected.isEmpty())
            EXPECT_THROW(runTask(account->deleteAccount()), VrelV2AccountTransportError);
        else
            EXPECT_EQ(failureOf(account->deleteAccount()), c.expected);
        // The scope check is sent exactly once in every case, even when it is the step that fails.
        EXPECT_EQ(service.requestCount("GET", QStringLiteral("auth/session")), 1);
        EXPECT_EQ(service.requestCount("DELETE", QStringLiteral("kavro/account")), c.requests == 2 ? 1 : 0);
        EXPECT_EQ(account->session(), session);
        EXPECT_FALSE(account->isDeletingAccount());
        EXPECT_FALSE(account->identityMutationInProgress());
        EXPECT_FALSE(account->deletionNotice());
        // The log also records reads, so an empty log means a failed deletion touched the secret
        // store in no way at all.
        EXPECT_TRUE(secrets.log.isEmpty());
        EXPECT_EQ(secrets.items(), QStringList({"session", "deviceKey", "deviceCredential", "connectionMaterial"}));
        // Compared against a snapshot taken before the call, so a failed deletion leaves the
        // per-account key and the device role in place.
        EXPECT_EQ(settingsKeys(), settingsBefore);
    }
}

TEST_F(AccountDeletion, RefusedWithoutAValidSessionOrDuringAnotherChange)
{
    // 3600 seconds past the start, the session is no longer valid. Deletion is refused before any
    // request, and the deleting flag is never raised.
    clock.advance(3600);
    EXPECT_EQ(failureOf(account->deleteAccount()),
              QStringLiteral("Sign in to Kavro Vrel again before deleting your account."));
    EXPECT_FALSE(account->isDeletingAccount());
    EXPECT_EQ(service.requestCount(), 0);

    clock.setNow(Date::fromTimeIntervalSince1970(double(kTestNow)));
    account->setIdentityMutationInProgress(true);
    EXPECT_EQ(failureOf(account->deleteAccount()), QStringLiteral("Wait for the current account change to finish."));
    EXPECT_EQ(service.requestCount(), 0);
    EXPECT_TRUE(account->session());
}

TEST_F(AccountDeletion, SignOutIsRefusedWhileTheDeletionWaits)
{
    // A correct scope reply marked hold: the fake service keeps it back until releaseHeld, which
    // leaves the deletion parked while it waits for the GET.
    FakeAccountService::Reply held = FakeAccountService::Reply::json(
        {{"accountID", session.accountID.toStdString()}, {"deviceID", session.deviceID.toStdString()},
         {"appScope", "kavrovrel"}});
    held.hold = true;
    service.enqueueReply("GET", QStringLiteral("auth/session"), held);
    QCoro::Task<void> deletion = account->deleteAccount();
    // Waits until the held GET has actually reached the service, so the deletion is mid-flight for
    // the checks that follow.
    ASSERT_TRUE(spinUntil([&] { return service.heldCount() == 1; }));
    EXPECT_TRUE(account->isDeletingAccount());
    EXPECT_EQ(failureOf(account->signOut()), QStringLiteral("Wait for the current account change to finish."));
    // During the deletion, expireSessionIfNeeded reports false.
    EXPECT_EQ(account->expireSessionIfNeeded(false), false);
    service.releaseHeld();
    runTask(std::move(deletion));
    EXPECT_FALSE(account->session());
    // The deletion ends the local session without posting auth/signout.
    EXPECT_EQ(service.requestCount("POST", QStringLiteral("auth/signout")), 0);
}

} // namespace
} // namespace kavro::testing
