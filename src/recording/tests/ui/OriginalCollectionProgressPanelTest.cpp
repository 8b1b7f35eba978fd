/*
 * Checks the panel that follows the collection of a camera original, built either from a progress
 * record or, with none, from the caller's recording state. Each panel gets the fixture's clock and
 * manual sleeper as its ticking, so a test decides the uptime each sample and tick reads, and each
 * sleeper release wakes the panel's pending ticker sleep for one tick. The tests read the header,
 * the four-stage checklist, the progress bar, the waiting and detail lines and the transfer
 * estimate, by accessor or by the object names of the panel's child widgets.
 */
#include "recording/ui/KavroOriginalCollectionProgressPanel.h"

#include "../RecordingTestSupport.h"
#include "base/Clock.h"
#include "style/KavroAppearance.h"

#include <QtCore/QDir>
#include <QtGui/QAccessible>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

using Panel = KavroOriginalCollectionProgressPanel;
using Progress = KavroOriginalCollectionProgress;
using Phase = Progress::Phase;
using State = KavroRecordingActionState;
using Stage = Panel::Stage;
using Step = Panel::StepState;

// Decimal megabytes, so 100 * MB is displayed as "100.0 MB".
constexpr qint64 MB = 1'000'000;

Progress progress(Phase phase, qint64 received = 0, std::optional<qint64> total = 100 * MB,
                  std::optional<QString> detail = std::nullopt, QUuid operation = {})
{
    Progress p;
    // Without an explicit operation every record shares one fixed ID, so successive calls count as
    // the same operation for the estimate.
    p.operationID = operation.isNull() ? QUuid(QStringLiteral("{5E0A3A1C-1111-4222-8333-944455556666}")) : operation;
    p.accountID = QStringLiteral("account-1");
    p.projectID = QUuid(QStringLiteral("{9A1B2C3D-1111-4222-8333-944455556666}"));
    p.phase = phase;
    p.receivedBytes = received;
    p.totalBytes = total;
    p.detail = std::move(detail);
    return p;
}

// A clock whose uptime the test sets, also to values no real clock gives.
class SetClock final : public Clock {
public:
    Date now() const override { return {}; }
    // Returns whatever value the test last set, including NaN.
    double uptime() const override { return value; }
    double value = 100;
};

class OriginalCollectionProgressPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }
    // The closed panels' tickers end when their last sleep does.
    void TearDown() override { sleeper->release(); }

    // Builds a panel from an optional record plus the caller's state; the overload below takes a
    // record alone. Both get the fixture's ticking.
    std::unique_ptr<Panel> make(std::optional<Progress> p, State state)
    {
        auto panel = std::make_unique<Panel>(std::move(p), state, nullptr, ticking());
        panel->resize(420, 200);
        return panel;
    }
    std::unique_ptr<Panel> make(const Progress& p)
    {
        auto panel = std::make_unique<Panel>(p, nullptr, ticking());
        panel->resize(420, 200);
        return panel;
    }
    // Pairs the fixture's clock with the shared sleeper; every panel made here sleeps on the same
    // sleeper.
    KavroCollectionProgressTicking ticking() { return {&clock, sleeper}; }

    // Returns an empty string for a missing or hidden label, so a row's empty waiting text means
    // the line is not shown.
    static QString text(const Panel& panel, const char* name)
    {
        auto* label = panel.findChild<QLabel*>(QString::fromUtf8(name));
        return label && label->isVisibleTo(&panel) ? label->text() : QString();
    }
    static bool shows(const Panel& panel, const char* name)
    {
        auto* widget = panel.findChild<QWidget*>(QString::fromUtf8(name));
        return widget && widget->isVisibleTo(&panel);
    }
    // Reads the four stages by index 0 to 3, which the accessibility test names Camera, Transfer,
    // Verify and Save.
    static QList<Step> steps(const Panel& panel)
    {
        QList<Step> result;
        for (int i = 0; i < 4; ++i)
            result.append(panel.stepState(static_cast<Stage>(i)));
        return result;
    }

    SetClock clock;
    std::shared_ptr<testing::ManualRecordingSleeper> sleeper = std::make_shared<testing::ManualRecordingSleeper>();
};

TEST_F(OriginalCollectionProgressPanelTest, EachPhaseShowsItsHeaderChecklistAndProgressBlock)
{
    const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
    const auto C = Step::complete, I = Step::inProgress, P = Step::pending;
    const struct {
        Phase phase;
        const char* header;
        const char* symbol;
        QList<Step> steps;
        const char* waiting; // empty: no waiting line
    } rows[] = {
        {Phase::stopping, "Stopping recording…", "hourglass", {I, P, P, P}, "Waiting for the camera to acknowledge Stop."},
        {Phase::finalizing, "Finalizing original…", "film", {I, P, P, P},
         "The camera is finishing its video file. Keep both devices open."},
        {Phase::preparingTransfer, "Preparing original transfer…", "arrow.down.circle", {C, I, P, P},
         "Preparing the camera original for transfer."},
        {Phase::transferring, "Receiving original…", "arrow.down.circle", {C, I, P, P}, ""},
        {Phase::verifying, "Verifying original…", "checkmark.shield", {C, C, I, P},
         "Checking the complete original before adding it to your project."},
        {Phase::saving, "Saving original…", "square.and.arrow.down", {C, C, C, I},
         "Adding the verified original to this project."},
        {Phase::awaitingCommit, "Saving original…", "square.and.arrow.down", {C, C, C, I},
         "Adding the verified original to this project."},
        {Phase::failed, "The original needs recovery.", "exclamationmark.triangle", {P, P, P, P}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(rawValue(row.phase).toStdString());
        // Every phase gets a fresh panel at 37.4 MB of 100 MB with the same detail sentence, so
        // only the phase changes between rows.
        auto panel = make(progress(row.phase, 37'400'000, 100 * MB, QStringLiteral("The camera said something.")));
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        EXPECT_EQ(panel->headerText(), QString::fromUtf8(row.header));
        EXPECT_EQ(panel->headerSymbol(), QString::fromUtf8(row.symbol));
        EXPECT_EQ(steps(*panel), row.steps);
        // The bar and the byte count belong to the transferring phase only.
        const bool transferring = row.phase == Phase::transferring;
        EXPECT_EQ(shows(*panel, "collectionBar"), transferring);
        EXPECT_EQ(shows(*panel, "collectionBytes"), transferring);
        EXPECT_EQ(text(*panel, "collectionWaitingText"), QString::fromUtf8(row.waiting));
        EXPECT_EQ(text(*panel, "collectionDetail"), QStringLiteral("The camera said something."));
        if (transferring) {
            EXPECT_EQ(text(*panel, "collectionPercent"), QStringLiteral("37%"));
            EXPECT_TRUE(text(*panel, "collectionBytes").endsWith(QStringLiteral(" of 100.0 MB")));
            // Too few samples for an estimate yet.
            EXPECT_FALSE(shows(*panel, "collectionRemaining"));
        }
        // One screenshot per phase, named by the phase's raw value.
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            panel->grab().save(folder + QStringLiteral("/collection-") + rawValue(row.phase) + QStringLiteral(".png"));
        }
    }
}

TEST_F(OriginalCollectionProgressPanelTest, StepsAndBarSpeakTheirValues)
{
    // 99.5 MB of 100 MB must read 99, not 100: the percentage does not reach 100 until every byte
    // has arrived.
    auto panel = make(progress(Phase::transferring, 99'500'000));
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    auto* bar = panel->findChild<QProgressBar*>(QStringLiteral("collectionBar"));
    QAccessibleInterface* barAccess = QAccessible::queryAccessibleInterface(bar);
    ASSERT_NE(barAccess, nullptr);
    EXPECT_EQ(barAccess->text(QAccessible::Name), QStringLiteral("Original received"));
    EXPECT_EQ(barAccess->text(QAccessible::Value), QStringLiteral("99 percent"));
    EXPECT_EQ(text(*panel, "collectionPercent"), QStringLiteral("99%"));
    const char* values[] = {"Complete", "In progress", "Pending", "Pending"};
    const char* titles[] = {"Camera", "Transfer", "Verify", "Save"};
    for (int i = 0; i < 4; ++i) {
        // Step cells are found by the names collectionStep0 to collectionStep3; each exposes its
        // title as the accessible name and its state as the value.
        auto* cell = panel->findChild<QWidget*>(QStringLiteral("collectionStep%1").arg(i));
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(cell);
        ASSERT_NE(access, nullptr);
        EXPECT_EQ(access->text(QAccessible::Name), QString::fromUtf8(titles[i]));
        EXPECT_EQ(access->text(QAccessible::Value), QString::fromUtf8(values[i]));
    }
    panel->setProgress(progress(Phase::transferring, 100 * MB));
    EXPECT_EQ(text(*panel, "collectionPercent"), QStringLiteral("100%"));
    EXPECT_EQ(barAccess->text(QAccessible::Value), QStringLiteral("100 percent"));
}

TEST_F(OriginalCollectionProgressPanelTest, WithoutARecordItShowsTheCallersState)
{
    // With no record, the caller's saving state alone sets the header, the steps and the waiting
    // line, and no detail line is shown.
    auto panel = make(std::nullopt, State::saving);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    EXPECT_EQ(panel->headerText(), QStringLiteral("Saving original…"));
    EXPECT_EQ(steps(*panel), (QList<Step>{Step::complete, Step::complete, Step::complete, Step::inProgress}));
    EXPECT_EQ(text(*panel, "collectionWaitingText"), QStringLiteral("Adding the verified original to this project."));
    EXPECT_FALSE(shows(*panel, "collectionDetail"));
    // The ticker runs without an operation and keeps the estimate empty.
    sleeper->release();
    EXPECT_EQ(panel->estimate(), KavroOriginalTransferEstimate {});

    // A state without a detail sentence waits with the general line.
    panel->setProgress(std::nullopt, State::ready);
    EXPECT_EQ(text(*panel, "collectionWaitingText"), QStringLiteral("Waiting for the original…"));
    EXPECT_EQ(steps(*panel), (QList<Step>{Step::pending, Step::pending, Step::pending, Step::pending}));
}

TEST_F(OriginalCollectionProgressPanelTest, AFailureShowsItsSentenceInRedAndNothingWithoutOne)
{
    auto panel = make(progress(Phase::failed, 0, 100 * MB, QStringLiteral("The original did not match.")));
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    EXPECT_TRUE(panel->isFailed());
    // A failed record maps to the recover state; the waiting block and the bar are hidden, and the
    // detail turns red.
    EXPECT_EQ(panel->state(), State::recover);
    EXPECT_FALSE(shows(*panel, "collectionWaiting"));
    EXPECT_FALSE(shows(*panel, "collectionBar"));
    auto* detail = panel->findChild<QLabel*>(QStringLiteral("collectionDetail"));
    EXPECT_EQ(detail->text(), QStringLiteral("The original did not match."));
    EXPECT_EQ(detail->palette().color(QPalette::WindowText), colors::red(KavroAppearance::shared().colorScheme()));

    // An empty detail hides the line. A later non-failed phase must drop the red.
    panel->setProgress(progress(Phase::failed, 0, 100 * MB, QString()));
    EXPECT_FALSE(shows(*panel, "collectionDetail"));
    panel->setProgress(progress(Phase::verifying, 0, 100 * MB, QStringLiteral("Checking.")));
    EXPECT_NE(detail->palette().color(QPalette::WindowText), colors::red(KavroAppearance::shared().colorScheme()));
}

TEST_F(OriginalCollectionProgressPanelTest, UnsoundFiguresShowNoFractionAndNoEstimate)
{
    // Each row is a figure from which no fraction can be computed: a missing, zero or negative
    // total, received bytes above the total, or negative received bytes.
    const struct {
        const char* name;
        qint64 received;
        std::optional<qint64> total;
    } rows[] = {
        {"no total", 10, std::nullopt},
        {"total 0", 0, 0},
        {"negative total", 0, -5},
        {"received above the total", 200 * MB, 100 * MB},
        {"negative received", -1, 100 * MB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto panel = make(progress(Phase::transferring, row.received, row.total));
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        // Four seconds of samples, each followed by a tick, still give no fraction and no
        // estimate; the waiting line takes the place of the bar.
        for (int second = 0; second < 4; ++second) {
            clock.value += 1;
            panel->setProgress(progress(Phase::transferring, row.received, row.total));
            (void)second;
            sleeper->release();
        }
        EXPECT_FALSE(panel->transferFraction().has_value());
        EXPECT_FALSE(shows(*panel, "collectionBar"));
        EXPECT_EQ(text(*panel, "collectionWaitingText"),
                  QStringLiteral("Receiving the full original from the camera device."));
        EXPECT_EQ(panel->estimate(), KavroOriginalTransferEstimate {});
    }

    // A clock that gives no finite time: no estimate, no failure.
    auto panel = make(progress(Phase::transferring, 0));
    panel->show();
    // Uptime turns NaN after the first sample. The percentage still comes from bytes alone, 10 MB
    // of 100 MB giving 10%, while no remaining time is produced.
    clock.value = std::numeric_limits<double>::quiet_NaN();
    panel->setProgress(progress(Phase::transferring, 10 * MB));
    sleeper->release();
    EXPECT_FALSE(panel->estimate().remainingSeconds.has_value());
    EXPECT_FALSE(shows(*panel, "collectionRemaining"));
    EXPECT_EQ(text(*panel, "collectionPercent"), QStringLiteral("10%"));
}

// The estimate as the panel keeps it: a steady transfer gives a remaining
// time, the ticker alone takes it away after a stall, a long gap starts the
// samples again and another operation starts a new estimate and ticker.
TEST_F(OriginalCollectionProgressPanelTest, TheEstimateFollowsTheTransferAndTheTicker)
{
    auto panel = make(progress(Phase::transferring, 0));
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    // Showing a transferring panel starts one ticker, whose first sleep is 1000 ms.
    EXPECT_EQ(sleeper->pendingSleeps(), 1);
    EXPECT_EQ(sleeper->history().front(), std::chrono::milliseconds(1000));

    // The first sample was taken at uptime 100, when the panel was made with 0 bytes; these add 5
    // MB at 101 and 10 MB at 102.
    clock.value = 101;
    panel->setProgress(progress(Phase::transferring, 5 * MB));
    clock.value = 102;
    panel->setProgress(progress(Phase::transferring, 10 * MB));
    // 10 MB in 2 s: 90 MB take 18 s.
    ASSERT_TRUE(panel->estimate().remainingSeconds.has_value());
    EXPECT_DOUBLE_EQ(*panel->estimate().remainingSeconds, 18.0);
    EXPECT_EQ(text(*panel, "collectionRemaining"), QStringLiteral("About 18 seconds remaining for transfer"));

    // A tick reads the progress seen last; the one the ticker started with
    // (0 bytes) would send the bytes back and restart the samples.
    clock.value = 102.5;
    // The tick re-arms its sleep and keeps the samples: the first is still the one at 100.
    sleeper->release();
    EXPECT_EQ(sleeper->pendingSleeps(), 1);
    EXPECT_TRUE(panel->estimate().remainingSeconds.has_value());
    EXPECT_EQ(panel->estimate().first->time, 100.0);

    // Nothing arrives for more than 3 s: the next tick hides the line.
    clock.value = 105.5;
    sleeper->release();
    EXPECT_FALSE(panel->estimate().remainingSeconds.has_value());
    EXPECT_FALSE(shows(*panel, "collectionRemaining"));

    // After more than 5 s the samples start again from the new figure.
    clock.value = 108;
    panel->setProgress(progress(Phase::transferring, 20 * MB));
    EXPECT_EQ(panel->estimate().first->time, 108.0);
    EXPECT_EQ(panel->estimate().first->bytes, 20 * MB);
    EXPECT_FALSE(panel->estimate().remainingSeconds.has_value());

    // Another operation: a new estimate and a new ticker (the old one ends
    // at its next wake without touching anything).
    const QUuid other = QUuid::createUuid();
    clock.value = 109;
    panel->setProgress(progress(Phase::transferring, 1 * MB, 50 * MB, std::nullopt, other));
    EXPECT_EQ(panel->estimate().operationID, other);
    EXPECT_EQ(panel->estimate().first->time, 109.0);
    EXPECT_EQ(sleeper->pendingSleeps(), 2);
    sleeper->release();
    EXPECT_EQ(sleeper->pendingSleeps(), 1);
}

TEST_F(OriginalCollectionProgressPanelTest, HidingDropsTheEstimateAndStopsTheTicker)
{
    auto panel = make(progress(Phase::transferring, 0));
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    clock.value = 102;
    panel->setProgress(progress(Phase::transferring, 10 * MB));
    ASSERT_TRUE(panel->estimate().remainingSeconds.has_value());

    // Hiding clears the estimate and the observed progress, and the woken ticker does not sleep
    // again.
    panel->hide();
    EXPECT_EQ(panel->estimate(), KavroOriginalTransferEstimate {});
    EXPECT_FALSE(panel->observedProgress().has_value());
    sleeper->release();
    EXPECT_EQ(sleeper->pendingSleeps(), 0);

    // Shown again: afresh, with the progress it holds.
    clock.value = 103;
    // Showing again restarts both the ticker and the samples, with the first sample at the current
    // uptime of 103.
    panel->show();
    EXPECT_EQ(panel->estimate().first->time, 103.0);
    EXPECT_EQ(sleeper->pendingSleeps(), 1);

    // Destroyed: the ticker ends at its next wake.
    panel.reset();
    sleeper->release();
    EXPECT_EQ(sleeper->pendingSleeps(), 0);
}

} // namespace
} // namespace kavro
