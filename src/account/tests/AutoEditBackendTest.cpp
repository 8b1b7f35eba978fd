// The auto edit's backend bound to the account that owns the edited project.
#include "account/KavroOwnedAutoEditBackend.h"
#include "account/tests/AccountTestSupport.h"

namespace kavro::testing {
namespace {

// The JSON body for one phrase judgment. toJson writes the three strings under their own names, so
// the service sees id, reference and candidate.
struct Question {
    QString id;
    QString reference;
    QString candidate;
    void toJson(JsonWriter& w) const
    {
        w.write("id", id);
        w.write("reference", reference);
        w.write("candidate", candidate);
    }
};
struct PhraseRequest {
    QList<Question> questions;
    // The request wraps the list under "questions", which the test at 452 reads back as
    // questions[0].
    void toJson(JsonWriter& w) const { w.write("questions", questions); }
};
struct PhraseAnswer {
    QMap<QString, double> scores;
    QString model;
    // Decodes the reply: the scores map is keyed by question id, along with the model string.
    static PhraseAnswer fromJson(const JsonReader& r)
    {
        return PhraseAnswer { r.read<QMap<QString, double>>("scores"), r.read<QString>("model") };
    }
};

// Builds a fresh one-question request with id q1 on every call and posts it through the backend to
// edit/script-judgments.
QCoro::Task<PhraseAnswer> judge(PhoneAutoEditBackend& backend)
{
    PhraseRequest request { {Question {QStringLiteral("q1"), QStringLiteral("a b"), QStringLiteral("a c")}} };
    return backend.performAutoEditRequest<PhraseAnswer>(QStringLiteral("edit/script-judgments"), request, 60);
}

// A fixture with just a signed-in session. The backend under test gets the session's account ID as
// its owner.
class OwnedAutoEditBackend : public AccountTest {
protected:
    void SetUp() override
    {
        session = service.createSession();
        account = signedIn(session);
    }

    VrelV2AccountSession session;
    std::unique_ptr<VrelV2Account> account;
};

// The failure the owned backend reports when the current session is missing or belongs to another
// account.
const QString kAccountChanged = QStringLiteral("The account changed before saving finished.");

TEST_F(OwnedAutoEditBackend, OwnerSignedInReachesTheService)
{
    KavroOwnedAutoEditBackend backend(*account, session.accountID);
    const PhraseAnswer answer = runTask(judge(backend));
    // No reply was queued, so the score of 1.0 comes from the fake service's default answer for
    // q1.
    EXPECT_EQ(answer.scores.value(QStringLiteral("q1")), 1.0);
    ASSERT_EQ(service.requestCount("POST", QStringLiteral("edit/script-judgments")), 1);
    const FakeAccountService::Request sent = service.requests().first();
    EXPECT_EQ(sent.bearerToken(), session.token.toUtf8());
    EXPECT_EQ(sent.json()["questions"][0]["candidate"], "a c");
}

TEST_F(OwnedAutoEditBackend, AnotherAccountOrNoneSendsNothing)
{
    KavroOwnedAutoEditBackend backend(*account, session.accountID);
    const VrelV2AccountSession other = service.createSession();
    for (const std::optional<VrelV2AccountSession>& current : {std::optional<VrelV2AccountSession>(),
                                                               std::optional<VrelV2AccountSession>(other)}) {
        SCOPED_TRACE(current ? "another account" : "signed out");
        account->publishSession(current);
        EXPECT_EQ(failureOf(judge(backend)), kAccountChanged);
    }
    EXPECT_EQ(service.requestCount(), 0);
}

TEST_F(OwnedAutoEditBackend, SameAccountSignedInAgainUsesTheNewToken)
{
    KavroOwnedAutoEditBackend backend(*account, session.accountID);
    runTask(judge(backend));
    // The same account and device get a new token. The backend is not rebuilt, yet the second
    // request carries the new token, so the backend reads the current session on each call.
    const VrelV2AccountSession again = service.createSession(session.accountID, session.deviceID);
    account->publishSession(again);
    runTask(judge(backend));
    ASSERT_EQ(service.requestCount(), 2);
    EXPECT_EQ(service.requests().last().bearerToken(), again.token.toUtf8());
}

TEST_F(OwnedAutoEditBackend, ReplyAfterAnAccountSwitchIsNeverReturned)
{
    KavroOwnedAutoEditBackend backend(*account, session.accountID);
    FakeAccountService::Reply held = FakeAccountService::Reply::json({{"scores", {{"q1", 0.5}}}, {"model", "m"}});
    held.hold = true;
    service.enqueueReply("POST", QStringLiteral("edit/script-judgments"), held);
    auto outcome = std::make_shared<QString>();
    // The coroutine takes the backend by value and the outcome through a shared_ptr, so both live
    // in the coroutine frame. The inner lambda turns a thrown Error into its message, and a normal
    // return into "<returned>".
    auto run = [](KavroOwnedAutoEditBackend backend, std::shared_ptr<QString> outcome) -> QCoro::Task<void> {
        *outcome = co_await [](KavroOwnedAutoEditBackend b) -> QCoro::Task<QString> {
            try {
                co_await judge(b);
            } catch (const Error& error) {
                co_return error.message();
            }
            co_return QStringLiteral("<returned>");
        }(std::move(backend));
    };
    QCoro::Task<void> task = run(backend, outcome);
    // Waits until the request is held at the service, then signs in another account before
    // releasing the reply. The 0.5 answer therefore arrives after the switch.
    ASSERT_TRUE(spinUntil([&] { return service.heldCount() == 1; }));
    account->publishSession(service.createSession());
    service.releaseHeld();
    runTask(std::move(task));
    // The client's own guard sees the switch first.
    EXPECT_EQ(*outcome, QStringLiteral("The signed-in session changed. Reopen account settings and retry."));
}

TEST_F(OwnedAutoEditBackend, OwnerCheckedAfterTheReply)
{
    // A session change that keeps account, device and token passes the
    // client's guard; the owner check still runs on the reply.
    KavroOwnedAutoEditBackend backend(*account, session.accountID);
    FakeAccountService::Reply held = FakeAccountService::Reply::json({{"scores", {{"q1", 0.5}}}, {"model", "m"}});
    held.hold = true;
    service.enqueueReply("POST", QStringLiteral("edit/script-judgments"), held);
    auto outcome = std::make_shared<std::optional<double>>();
    auto run = [](KavroOwnedAutoEditBackend backend, std::shared_ptr<std::optional<double>> outcome) -> QCoro::Task<void> {
        const PhraseAnswer answer = co_await judge(backend);
        *outcome = answer.scores.value(QStringLiteral("q1"));
    };
    QCoro::Task<void> task = run(backend, outcome);
    ASSERT_TRUE(spinUntil([&] { return service.heldCount() == 1; }));
    // Only expiresAt changes, by 60 seconds. Account, device and token stay the same, so the
    // client's guard and the owner check both pass and the held 0.5 score is returned.
    VrelV2AccountSession longer = session;
    longer.expiresAt += 60;
    account->publishSession(longer);
    service.releaseHeld();
    runTask(std::move(task));
    EXPECT_EQ(*outcome, 0.5);
}

} // namespace
} // namespace kavro::testing
