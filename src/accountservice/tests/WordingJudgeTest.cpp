// The local service's wording judge: through the engine (what it answers and
// refuses), and once end to end from the auto edit's owner-bound backend to
// the real program.
#include "account/KavroOwnedAutoEditBackend.h"
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/WordingJudge.h"
#include "accountservice/tests/AccountServiceTestSupport.h"
#include "base/Clock.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace kavro::accountservice {
namespace {

// A fixed instant in seconds since 1970; the clock starts here, so a session ending at kNow + 3600
// is still open throughout these tests.
constexpr qint64 kNow = 1'800'000'000;
const QString kAccount = QStringLiteral("4F1C8E2A-9B3D-4C5E-8F6A-7B8C9D0E1F2A");

// Builds `count` questions that differ only in their ids ("u0-w3-9", "u1-w3-9", …), so every id is
// a distinct text and all five fields are set; an empty "following" counts as present context.
nlohmann::json questions(int count)
{
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i)
        list.push_back({{"id", "u" + std::to_string(i) + "-w3-9"},
                        {"reference", "Then we write the numbers."},
                        {"candidate", "then we put the figures"},
                        {"preceding", "in our quiet studio"},
                        {"following", ""}});
    return list;
}

// An empty `token` leaves out the Authorization header entirely, which gives the no-bearer 401
// case; Content-Length always matches `body`, so a complete request reaches the engine.
QByteArray post(const QByteArray& token, const QByteArray& body)
{
    QByteArray request = "POST /api/edit/script-judgments HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token + "\r\n";
    return request + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

class WordingJudgeEngine : public ::testing::Test {
protected:
    // The local judge is installed before the session is made, so every request through `handle`
    // is weighed by judgeWordingLocally.
    void SetUp() override
    {
        engine.judge = judgeWordingLocally;
        token = engine.createSession(kAccount, QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), kNow + 3600)
                    .token.toUtf8();
    }

    // Goes through parseRequest on the raw bytes rather than building a request directly, so the
    // engine sees what a socket would deliver; a parse that stops short fails the test here.
    Reply handle(const QByteArray& bearer, const QByteArray& body)
    {
        const ParsedRequest parsed = parseRequest(post(bearer, body));
        EXPECT_EQ(parsed.state, ParsedRequest::State::complete);
        return engine.handle(parsed.request);
    }

    ManualClock clock {Date::fromTimeIntervalSince1970(double(kNow))};
    AccountServiceEngine engine {clock, EcPrivateKey::generate()};
    QByteArray token;
};

// Judging nothing, the judge scores nothing: a score of 0 for a question it
// never weighed would read as a verdict that the wording differs.
TEST_F(WordingJudgeEngine, LeavesEveryQuestionUnscored)
{
    // 16 is the largest accepted count and 0 the empty list; both must come back as a 200 with no
    // scores.
    for (const int count : {16, 1, 0}) {
        SCOPED_TRACE(count);
        const QByteArray body = QByteArray::fromStdString(nlohmann::json {{"questions", questions(count)}}.dump());
        const Reply reply = handle(token, body);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const nlohmann::json answer = nlohmann::json::parse(reply.body.toStdString());
        EXPECT_EQ(answer.at("model"), "jev-1.13.0");
        // inputTokens is compared with the whole body's byte count, not with the number of
        // questions.
        EXPECT_EQ(answer.at("inputTokens"), body.size());
        EXPECT_EQ(answer.at("scores"), nlohmann::json::object());
    }
}

TEST_F(WordingJudgeEngine, RefusesWhatItCannotReadAndTheSignedOut)
{
    // Each variant breaks a single field of an otherwise good question, so a refusal can come only
    // from that field.
    nlohmann::json numberID = questions(1);
    numberID[0]["id"] = 7;
    nlohmann::json noID = questions(1);
    noID[0].erase("id");
    nlohmann::json noCandidate = questions(1);
    noCandidate[0].erase("candidate");
    nlohmann::json nullFollowing = questions(1);
    nullFollowing[0]["following"] = nullptr;
    const auto of = [](const nlohmann::json& list) {
        return QByteArray::fromStdString(nlohmann::json {{"questions", list}}.dump());
    };
    struct Case {
        const char* name;
        QByteArray body;
        const char* error;
    };
    // Only the id's type, its absence and a count above 16 have sentences of their own; every
    // other fault shares this one.
    const char* unreadable = "The wording questions could not be read.";
    const char* needsID = "Every wording question needs a text id.";
    const QList<Case> cases {
        {"not JSON", "<html>", unreadable},
        {"nothing", "", unreadable},
        {"an array", "[]", unreadable},
        {"no questions", R"({"question":[]})", unreadable},
        {"questions not a list", R"({"questions":{}})", unreadable},
        {"a question that is text", R"({"questions":["u1-w1-2"]})", unreadable},
        {"17 questions", of(questions(17)), "A request holds at most 16 wording questions."},
        {"a number id", of(numberID), needsID},
        {"no id", of(noID), needsID},
        {"no candidate", of(noCandidate), unreadable},
        {"null context", of(nullFollowing), unreadable},
        {"deeply nested", QByteArray(100'000, '[') + QByteArray(100'000, ']'), unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = handle(token, c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, QByteArray(R"({"error":")") + c.error + R"("})");
    }

    // The sign-in checks run last on a body that passes every rule above, so a 401 here can come
    // only from the bearer: none, one that is not a token, and one the engine has revoked.
    const QByteArray good = of(questions(1));
    EXPECT_EQ(handle({}, good).status, 401);
    EXPECT_EQ(handle("not-a-token", good).status, 401);
    engine.revokeToken(QString::fromUtf8(token));
    EXPECT_EQ(handle(token, good).status, 401);
}

// The real program, signed in through its page: the owner-bound backend's one
// POST reaches the judge with its path, bearer and whole body (the answer
// counts the body's bytes and scores nothing; a wrong method,
// path or token would be 405, 404 or 401); a backend bound to another
// account is refused.
TEST(WordingJudgeProcess, AnswersTheOwnedBackendOfTheSignedInAccount)
{
    // The service gets its own temporary data home, so no session or account survives from another
    // test.
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    SystemClock clock;
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    testing::ServiceProcess service(data.path());
    testing::Client client(service, secrets, settings, clock);
    ASSERT_EQ(testing::signInThroughPage(service, *client.account, QStringLiteral("Editor"), clock),
              QStringLiteral("<no error>"));
    // The owner is taken from the session the page sign-in produced, so the backend is bound to
    // the account actually signed in.
    const QString owner = client.account->session()->accountID;

    const QByteArray body = QByteArray::fromStdString(nlohmann::json {{"questions", questions(3)}}.dump());
    KavroOwnedAutoEditBackend backend(*client.account, owner);
    // The path is given without the "/api/" prefix; an answer counting the body's bytes shows it
    // reached /api/edit/script-judgments with the bearer and the whole body.
    const QByteArray reply = testing::runTask(
        backend.performAutoEditRequestData(QStringLiteral("edit/script-judgments"), body, 60));
    const nlohmann::json answer = nlohmann::json::parse(reply.toStdString());
    EXPECT_EQ(answer.at("model"), "jev-1.13.0");
    EXPECT_EQ(answer.at("inputTokens"), body.size());
    EXPECT_EQ(answer.at("scores"), nlohmann::json::object());

    // The same signed-in client, but bound to a different account id, so the call is expected to
    // fail with AutoEditAccountChangedError instead of returning an answer.
    KavroOwnedAutoEditBackend other(*client.account, QStringLiteral("5A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D"));
    EXPECT_THROW(testing::runTask(other.performAutoEditRequestData(QStringLiteral("edit/script-judgments"), body, 60)),
                 AutoEditAccountChangedError);
}

} // namespace
} // namespace kavro::accountservice
