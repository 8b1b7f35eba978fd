// The browser step: one flow at a time, the time limit, cancellation, and
// endings that arrive after the flow ended.
#include "platform/KavroWebAuthentication.h"

#include "testing/AsyncTest.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <list>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using testing::runTask;
using testing::spinUntil;

// The fixed time the manual clock starts at; every deadline is written as an offset from it in
// seconds.
constexpr double kNow = 1'800'000'000.0;
const QUrl kLaunch(QStringLiteral("https://auth.kavrovrel.example/kavrovrel/app-auth/start?attempt=A"));
// The callback carries the same attempt A as the launch address. The foreign list below shows that
// only a single attempt item equal to A counts.
const QString kCallback = QStringLiteral("kavrovrel-auth://complete?attempt=A&return=R");

// The outcome of a flow: the callback address, "cancelled", or the sentence.
struct Outcome {
    // Set last in collect, after text, so a test that waits on done then reads the final text.
    bool done = false;
    QString text;
};

// Awaits one flow and turns each ending into text: the callback address on success, "cancelled" on
// CancellationError, or the message of any other Error.
QCoro::Task<void> collect(QCoro::Task<QString> flow, Outcome* outcome)
{
    try {
        outcome->text = co_await std::move(flow);
    } catch (const CancellationError&) {
        outcome->text = QStringLiteral("cancelled");
    } catch (const Error& error) {
        outcome->text = error.message();
    }
    outcome->done = true;
}

// The fixture's object opens addresses by recording them and returning opens, reports a shown
// window from windowShown, and reads time from clock; tests change the flags before starting a
// flow.
class WebAuthenticationTest : public ::testing::Test {
protected:
    void start(KavroWebAuthentication& with, double deadline, CancellationToken cancellation = {})
    {
        // std::list keeps each Outcome at a fixed address as more are added, which collect relies
        // on through its pointer.
        Outcome* outcome = &outcomes.emplace_back();
        QCoro::Task<QString> flow = with.authenticate(kLaunch, deadline, cancellation);
        // The collecting task is kept in pending for the fixture's lifetime while tests spin the
        // event loop.
        pending.push_back(collect(std::move(flow), outcome));
    }
    Outcome& last() { return outcomes.back(); }

    ManualClock clock { Date::fromTimeIntervalSince1970(kNow) };
    QList<QUrl> opened;
    bool windowShown = true;
    bool opens = true;
    // Declared after the clock and the flags its callbacks use, so those are constructed first and
    // destroyed after it.
    KavroWebAuthentication web {
        [this](const QUrl& url) {
            opened.append(url);
            return opens;
        },
        [this] { return windowShown; }, clock };
    std::list<Outcome> outcomes;
    std::list<QCoro::Task<void>> pending;
};

// One flow waits for its callback. A second flow started meanwhile fails at once with the wait
// message, without opening the browser, and the first keeps waiting.
TEST_F(WebAuthenticationTest, TheCallbackEndsTheFlowAndASecondFlowWaitsItsTurn)
{
    // Nothing waits: a callback is ignored.
    web.deliverCallback(kCallback);

    start(web, kNow + 60);
    Outcome& first = last();
    EXPECT_EQ(opened, QList<QUrl> { kLaunch });
    ASSERT_TRUE(web.isWaiting());

    start(web, kNow + 60);
    Outcome& second = last();
    ASSERT_TRUE(spinUntil([&] { return second.done; }));
    EXPECT_EQ(second.text, QStringLiteral("Wait for the current Apple sign-in to finish."));
    EXPECT_FALSE(first.done);
    EXPECT_EQ(opened.size(), 1);

    web.deliverCallback(kCallback);
    web.deliverCallback(QStringLiteral("kavrovrel-auth://complete?second")); // ignored: the flow ended
    ASSERT_TRUE(spinUntil([&] { return first.done; }));
    // The first flow's result is the full callback address exactly as delivered.
    EXPECT_EQ(first.text, kCallback);
    EXPECT_FALSE(web.isWaiting());

    // After any ending a new flow starts normally.
    start(web, kNow + 60);
    // Only the first and this third flow opened the browser, so the count is 2.
    EXPECT_EQ(opened.size(), 2);
    web.deliverCallback(kCallback);
    ASSERT_TRUE(spinUntil([&] { return last().done; }));
    EXPECT_EQ(last().text, kCallback);
}

// Each foreign callback leaves the flow waiting. The list covers another attempt, a missing, empty
// or longer value, and a repeated attempt item even when both items are A.
TEST_F(WebAuthenticationTest, CallbacksOfAnotherAttemptLeaveTheFlowWaiting)
{
    const QStringList foreign = {
        QStringLiteral("kavrovrel-auth://complete?attempt=B&return=R"),
        QStringLiteral("kavrovrel-auth://complete?return=R"),
        QStringLiteral("kavrovrel-auth://complete?attempt=&return=R"),
        QStringLiteral("kavrovrel-auth://complete?attempt=AB&return=R"),
        QStringLiteral("kavrovrel-auth://complete?attempt=B&attempt=A&return=R"),
        QStringLiteral("kavrovrel-auth://complete?attempt=A&attempt=A&return=R"),
        QStringLiteral("kavrovrel-auth://complete"),
        QStringLiteral("not an address at all"),
    };
    start(web, kNow + 60);
    for (const QString& callback : foreign) {
        SCOPED_TRACE(callback.toStdString());
        web.deliverCallback(callback);
        // Lets any queued handling run before checking that the flow still waits.
        QCoreApplication::processEvents();
        EXPECT_FALSE(last().done);
        EXPECT_TRUE(web.isWaiting());
    }
    // The right attempt's callback still ends the flow, in either order of items.
    const QString own = QStringLiteral("kavrovrel-auth://complete?return=R&attempt=A");
    web.deliverCallback(own);
    ASSERT_TRUE(spinUntil([&] { return last().done; }));
    EXPECT_EQ(last().text, own);

    // Only foreign callbacks until the deadline: the flow expires.
    start(web, kNow + 0.3);
    web.deliverCallback(foreign.first());
    // Only a foreign callback arrives before the deadline 0.3 seconds ahead, so the flow ends as
    // expired; up to 5 seconds are allowed.
    ASSERT_TRUE(spinUntil([&] { return last().done; }, std::chrono::seconds(5)));
    EXPECT_EQ(last().text, QStringLiteral("Apple sign-in expired. Try again."));
}

// Each case resets the flags and the browser record, arranges one condition and starts a flow with
// its own token. It then checks the ending text and the number of browser opens: zero for a passed
// deadline or a missing window, one for the rest.
TEST_F(WebAuthenticationTest, EndingsWithoutACallback)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        double deadline;
        std::function<void(CancellationToken&)> during;
        QString expected;
        int opens;
    };
    const QList<Case> cases = {
        {"deadline already passed", [] {}, kNow, nullptr, QStringLiteral("Open Kavro Vrel and try signing in again."), 0},
        {"no window shown", [this] { windowShown = false; }, kNow + 60, nullptr,
         QStringLiteral("Open Kavro Vrel and try signing in again."), 0},
        {"browser does not open", [this] { opens = false; }, kNow + 60, nullptr,
         QStringLiteral("Kavro Vrel could not open Apple sign-in. Try again."), 1},
        {"deadline reached", [] {}, kNow + 0.05, nullptr, QStringLiteral("Apple sign-in expired. Try again."), 1},
        {"Cancel pressed", [] {}, kNow + 60, [this](CancellationToken&) { web.cancel(); }, QStringLiteral("cancelled"), 1},
        {"caller cancelled", [] {}, kNow + 60, [](CancellationToken& token) { token.cancel(); },
         QStringLiteral("cancelled"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        windowShown = true;
        opens = true;
        opened.clear();
        c.arrange();
        CancellationToken token;
        // The token is passed by value, yet cancelling the local one in "caller cancelled" must
        // reach the flow, so copies share their cancelled state.
        start(web, c.deadline, token);
        if (c.during)
            c.during(token);
        ASSERT_TRUE(spinUntil([&] { return last().done; }, std::chrono::seconds(5)));
        EXPECT_EQ(last().text, c.expected);
        EXPECT_EQ(opened.size(), c.opens);
        EXPECT_FALSE(web.isWaiting());
        // A callback arriving afterwards changes nothing.
        web.deliverCallback(kCallback);
        EXPECT_FALSE(web.isWaiting());
    }

    // Cancelled before it started: nothing opens.
    opened.clear();
    // A token cancelled before the start ends the flow as cancelled without opening the browser.
    CancellationToken cancelled;
    cancelled.cancel();
    start(web, kNow + 60, cancelled);
    ASSERT_TRUE(spinUntil([&] { return last().done; }));
    EXPECT_EQ(last().text, QStringLiteral("cancelled"));
    EXPECT_TRUE(opened.isEmpty());
}

// The fourth constructor argument limits the wait to 0.1 seconds, so a deadline two hours ahead
// still expires quickly; the 5-second bound shows the limit, not the deadline, decided.
TEST_F(WebAuthenticationTest, TheTimeLimitCapsAFarDeadline)
{
    KavroWebAuthentication limited([](const QUrl&) { return true; }, [] { return true; }, clock, 0.1);
    QElapsedTimer elapsed;
    elapsed.start();
    start(limited, kNow + 2 * 3600);
    ASSERT_TRUE(spinUntil([&] { return last().done; }, std::chrono::seconds(10)));
    EXPECT_EQ(last().text, QStringLiteral("Apple sign-in expired. Try again."));
    EXPECT_LT(elapsed.elapsed(), 5000);
}

// Destroying the object while a flow waits ends that flow as cancelled rather than leaving it
// waiting.
TEST_F(WebAuthenticationTest, DestroyingTheObjectEndsTheWaitingFlow)
{
    auto owned = std::make_unique<KavroWebAuthentication>([](const QUrl&) { return true; }, [] { return true; }, clock);
    start(*owned, kNow + 60);
    owned.reset();
    ASSERT_TRUE(spinUntil([&] { return last().done; }));
    EXPECT_EQ(last().text, QStringLiteral("cancelled"));
}

} // namespace
} // namespace kavro
