// The collection progress: the link's file progress folded into it, the
// matching the screens use, the transfer fraction, and the remaining-time
// estimate on a clock the caller gives.
#include "model/KavroOriginalCollectionProgress.h"
#include "model/KavroOriginalTransferEstimate.h"

#include "base/UuidText.h"

#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

using Phase = KavroOriginalCollectionProgress::Phase;
using Stage = VrelLinkFileProgress::Stage;

// Fixed identities shared by both helpers, so their records agree unless a case changes a field.
const QUuid kTransfer(QStringLiteral("{0A0B0C0D-1111-4222-8333-944455556666}"));
const QUuid kCapture(QStringLiteral("{1A0B0C0D-1111-4222-8333-944455556666}"));
const QUuid kProject(QStringLiteral("{2A0B0C0D-1111-4222-8333-944455556666}"));

// Builds a progress with every identity set, a detail, and by default 100 of 1000 bytes. The phase
// and byte counts vary per case.
KavroOriginalCollectionProgress progress(Phase phase, qint64 received = 100, std::optional<qint64> total = 1000)
{
    KavroOriginalCollectionProgress value;
    value.operationID = QUuid(QStringLiteral("{3A0B0C0D-1111-4222-8333-944455556666}"));
    value.accountID = QStringLiteral("account-1");
    value.projectID = kProject;
    value.captureID = kCapture;
    value.peerID = QStringLiteral("peer-1");
    value.transferID = kTransfer;
    value.phase = phase;
    value.receivedBytes = received;
    value.totalBytes = total;
    // A detail is set so the table test can check that accepted file progress clears it.
    value.detail = QStringLiteral("Waiting for the camera.");
    return value;
}

// Builds file progress that matches progress() in every identity. Its id is the upper-case text of
// kTransfer, and its direction is "Receiving". By default it reports 500 of 1000 bytes.
VrelLinkFileProgress file(std::optional<Stage> stage, qint64 bytes = 500, qint64 total = 1000)
{
    VrelLinkFileProgress value;
    value.id = uuidUpperString(kTransfer);
    value.direction = QStringLiteral("Receiving");
    value.bytes = bytes;
    value.totalBytes = total;
    value.peerID = QStringLiteral("peer-1");
    value.accountID = QStringLiteral("account-1");
    value.stage = stage;
    value.captureID = kCapture;
    return value;
}

TEST(CollectionProgress, FileProgressMovesOnlyForwardForItsOwnTransfer)
{
    struct Case {
        const char* name;
        KavroOriginalCollectionProgress current;
        VrelLinkFileProgress update;
        std::optional<Phase> result;
    };
    // with and without copy a record, change one field, and return the copy, so each row differs
    // from the matching pair in exactly one way.
    const auto with = [](VrelLinkFileProgress value, const std::function<void(VrelLinkFileProgress&)>& change) {
        change(value);
        return value;
    };
    const auto without = [](KavroOriginalCollectionProgress value,
                            const std::function<void(KavroOriginalCollectionProgress&)>& change) {
        change(value);
        return value;
    };
    // Rules traced by the rows: preparing and awaitingAcceptance keep preparingTransfer; receiving
    // moves preparingTransfer to transferring; verifying is reached from any of the three active
    // phases; no stage moves a phase back. Other stages, a missing stage, and the phases saving
    // and stopping are rejected. Any mismatch is rejected: transfer id (compared as exact text, so
    // lower case fails), account, peer, direction or capture. File progress without a capture is
    // still accepted.
    const QList<Case> cases{
        {"preparing stays preparing", progress(Phase::preparingTransfer), file(Stage::preparing), Phase::preparingTransfer},
        {"awaiting acceptance prepares", progress(Phase::preparingTransfer), file(Stage::awaitingAcceptance),
         Phase::preparingTransfer},
        {"receiving moves preparing on", progress(Phase::preparingTransfer), file(Stage::receiving), Phase::transferring},
        {"receiving goes on", progress(Phase::transferring), file(Stage::receiving), Phase::transferring},
        {"verifying from preparing", progress(Phase::preparingTransfer), file(Stage::verifying), Phase::verifying},
        {"verifying from transferring", progress(Phase::transferring), file(Stage::verifying), Phase::verifying},
        {"verifying again", progress(Phase::verifying), file(Stage::verifying), Phase::verifying},
        {"preparing after transferring", progress(Phase::transferring), file(Stage::preparing), std::nullopt},
        {"receiving after verifying", progress(Phase::verifying), file(Stage::receiving), std::nullopt},
        {"checking", progress(Phase::transferring), file(Stage::checking), std::nullopt},
        {"sending stage", progress(Phase::transferring), file(Stage::sending), std::nullopt},
        {"awaiting verification", progress(Phase::transferring), file(Stage::awaitingVerification), std::nullopt},
        {"no stage", progress(Phase::transferring), file(std::nullopt), std::nullopt},
        {"the progress is saving", progress(Phase::saving), file(Stage::receiving), std::nullopt},
        {"the progress is stopping", progress(Phase::stopping), file(Stage::receiving), std::nullopt},
        {"another transfer", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.id = uuidUpperString(QUuid::createUuid()); }), std::nullopt},
        {"the transfer in lower case", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.id = f.id.toLower(); }), std::nullopt},
        {"a progress without transfer", without(progress(Phase::transferring), [](auto& p) { p.transferID.reset(); }),
         file(Stage::receiving), std::nullopt},
        {"another account", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.accountID = QStringLiteral("account-2"); }), std::nullopt},
        {"no account", progress(Phase::transferring), with(file(Stage::receiving), [](auto& f) { f.accountID.reset(); }),
         std::nullopt},
        {"another peer", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.peerID = QStringLiteral("peer-2"); }), std::nullopt},
        {"no peer in the file progress", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.peerID.reset(); }), std::nullopt},
        {"no peer in the progress", without(progress(Phase::transferring), [](auto& p) { p.peerID.reset(); }),
         file(Stage::receiving), std::nullopt},
        {"the sending direction", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.direction = QStringLiteral("Sending"); }), std::nullopt},
        {"another capture", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.captureID = QUuid::createUuid(); }), std::nullopt},
        {"no capture in the file progress", progress(Phase::transferring),
         with(file(Stage::receiving), [](auto& f) { f.captureID.reset(); }), Phase::transferring},
        {"a capture the progress lacks", without(progress(Phase::transferring), [](auto& p) { p.captureID.reset(); }),
         file(Stage::receiving), std::nullopt},
        {"bytes going back", progress(Phase::transferring, 600), file(Stage::receiving, 599), std::nullopt},
        {"more bytes than the total", progress(Phase::transferring), file(Stage::receiving, 1001), std::nullopt},
        {"a total of 0", without(progress(Phase::transferring, 0), [](auto& p) { p.totalBytes.reset(); }),
         file(Stage::receiving, 0, 0), std::nullopt},
        {"another total", progress(Phase::transferring), file(Stage::receiving, 500, 2000), std::nullopt},
        {"no total yet", progress(Phase::preparingTransfer, 0, std::nullopt), file(Stage::receiving, 10, 2000),
         Phase::transferring},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result means the update was rejected and the progress stays as it was.
        const auto result = c.current.applyingFileProgress(c.update);
        ASSERT_EQ(result.has_value(), c.result.has_value());
        if (!result)
            continue;
        // An accepted update takes the phase, bytes and total from the row, and clears the detail.
        // Every other field must stay equal to the current progress.
        KavroOriginalCollectionProgress expected = c.current;
        expected.phase = *c.result;
        expected.receivedBytes = c.update.bytes;
        expected.totalBytes = c.update.totalBytes;
        expected.detail.reset();
        EXPECT_EQ(*result, expected);
    }
}

TEST(CollectionProgress, MatchingAndFraction)
{
    const KavroOriginalCollectionProgress value = progress(Phase::transferring, 250, 1000);
    // A match needs the account given and equal, and the project equal. A capture argument of
    // nullopt matches any capture.
    EXPECT_TRUE(value.matches(QStringLiteral("account-1"), kProject, kCapture));
    EXPECT_TRUE(value.matches(QStringLiteral("account-1"), kProject, std::nullopt));
    EXPECT_FALSE(value.matches(std::nullopt, kProject, kCapture)) << "no account never matches";
    EXPECT_FALSE(value.matches(QStringLiteral("account-2"), kProject, kCapture));
    EXPECT_FALSE(value.matches(QStringLiteral("account-1"), QUuid::createUuid(), kCapture));
    EXPECT_FALSE(value.matches(QStringLiteral("account-1"), kProject, QUuid::createUuid()));
    KavroOriginalCollectionProgress noCapture = value;
    noCapture.captureID.reset();
    // A progress without a capture matches only a query that names no capture.
    EXPECT_FALSE(noCapture.matches(QStringLiteral("account-1"), kProject, kCapture));
    EXPECT_TRUE(noCapture.matches(QStringLiteral("account-1"), kProject, std::nullopt));

    // The fraction is 250 / 1000 = 0.25. It exists only while transferring, with a total above 0
    // and received bytes within 0...total.
    EXPECT_EQ(value.transferFraction(), 0.25);
    EXPECT_EQ(progress(Phase::transferring, 1000, 1000).transferFraction(), 1.0);
    // Verifying gives no fraction, even at 1000 of 1000.
    EXPECT_FALSE(progress(Phase::verifying, 1000, 1000).transferFraction());
    EXPECT_FALSE(progress(Phase::transferring, 10, std::nullopt).transferFraction());
    EXPECT_FALSE(progress(Phase::transferring, 0, 0).transferFraction());
    EXPECT_FALSE(progress(Phase::transferring, 1001, 1000).transferFraction());
    EXPECT_FALSE(progress(Phase::transferring, -1, 1000).transferFraction());
}

TEST(TransferEstimate, NeedsTwoSecondsAndAMebibyteAndForgetsStalls)
{
    static constexpr qint64 MiB = 1048576;
    static constexpr qint64 total = 100 * MiB;
    KavroOriginalTransferEstimate estimate;
    // Each sample is a transferring progress toward 100 MiB. The operation id stays fixed unless
    // the call passes another one.
    const auto shown = [](qint64 received, QUuid operation = QUuid(QStringLiteral("{3A0B0C0D-1111-4222-8333-944455556666}"))) {
        KavroOriginalCollectionProgress value = progress(Phase::transferring, received, total);
        value.operationID = operation;
        return std::optional<KavroOriginalCollectionProgress>(value);
    };

    // The first sample starts the run at time 10.0.
    estimate.update(shown(0), 10.0);
    EXPECT_FALSE(estimate.remainingSeconds);
    estimate.update(shown(4 * MiB), 11.5);
    EXPECT_FALSE(estimate.remainingSeconds) << "within the first 2 s";
    // At 12.0 the run has lasted 2 s and gained over 1 MiB, so an estimate appears. The rate is (4
    // MiB + 1) / 2 s, and the remaining time is the remaining bytes divided by that rate.
    estimate.update(shown(4 * MiB + 1), 12.0);
    ASSERT_TRUE(estimate.remainingSeconds);
    // 4 MiB + 1 in 2 s.
    EXPECT_NEAR(*estimate.remainingSeconds, double(total - 4 * MiB - 1) / (double(4 * MiB + 1) / 2.0), 1e-6);

    // Nothing new for more than 3 s: no estimate; bytes again within 5 s: it returns without a restart.
    estimate.update(shown(4 * MiB + 1), 15.5);
    EXPECT_FALSE(estimate.remainingSeconds);
    // New bytes at 16.5 arrive 4.5 s after the last gain, within 5 s. The run continues from its
    // first sample at 10.0.
    estimate.update(shown(8 * MiB), 16.5);
    ASSERT_TRUE(estimate.remainingSeconds);
    EXPECT_EQ(estimate.first->time, 10.0);
    // A gap of more than 5 s restarts the run.
    estimate.update(shown(9 * MiB), 22.0);
    EXPECT_FALSE(estimate.remainingSeconds);
    EXPECT_EQ(estimate.first->time, 22.0);
    estimate.update(shown(9 * MiB + MiB / 2), 24.5);
    EXPECT_FALSE(estimate.remainingSeconds) << "less than a MiB within the run";
    // At 25.0 the new run has lasted 3 s and gained 2 MiB, so an estimate returns.
    estimate.update(shown(11 * MiB), 25.0);
    EXPECT_TRUE(estimate.remainingSeconds);

    // A new operation discards the samples.
    estimate.update(shown(12 * MiB, QUuid::createUuid()), 25.5);
    EXPECT_FALSE(estimate.remainingSeconds);
    EXPECT_EQ(estimate.first->time, 25.5);
    // Bytes going back, or the clock going back, restart too.
    estimate.update(shown(20 * MiB, *estimate.operationID), 28.0);
    EXPECT_TRUE(estimate.remainingSeconds);
    // Received bytes drop from 20 to 19 MiB, so the run restarts at 28.5.
    estimate.update(shown(19 * MiB, *estimate.operationID), 28.5);
    EXPECT_EQ(estimate.first->time, 28.5);
    // The clock goes back to 27.0, so the run restarts at 27.0.
    estimate.update(shown(19 * MiB, *estimate.operationID), 27.0);
    EXPECT_EQ(estimate.first->time, 27.0);

    // All received: absent, not zero.
    estimate = {};
    estimate.update(shown(0), 0.0);
    estimate.update(shown(total), 3.0);
    // With every byte received, the remaining time is absent rather than 0.
    EXPECT_FALSE(estimate.remainingSeconds);

    // Leaving transferring, or no progress, or a time that is not finite: everything cleared.
    estimate.update(shown(10 * MiB), 4.0);
    KavroOriginalCollectionProgress verifying = *shown(total);
    verifying.phase = Phase::verifying;
    // A phase other than transferring clears the estimate back to its default value, which is
    // compared whole.
    estimate.update(verifying, 5.0);
    EXPECT_EQ(estimate, KavroOriginalTransferEstimate{});
    estimate.update(shown(MiB), 6.0);
    estimate.update(std::nullopt, 7.0);
    EXPECT_EQ(estimate, KavroOriginalTransferEstimate{});
    // An infinite time clears the estimate just as a missing progress does.
    estimate.update(shown(MiB), std::numeric_limits<double>::infinity());
    EXPECT_EQ(estimate, KavroOriginalTransferEstimate{});
}

} // namespace
} // namespace kavro
