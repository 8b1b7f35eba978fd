// The playable-original check and the measurement of originals, over movies
// made at test time.
#include "model/PlayableOriginal.h"

#include "base/Files.h"
#include "media/MediaProbe.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

using testing::runTask;

// Reads the whole file and hashes it in one pass, as a reference for the digest the measuring code
// reports. A failed open is recorded as a test failure, and the hex comes out in lowercase from
// toHex.
QString sha256Of(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

// Each case builds one movie and runs validation, then checks which outcome occurs. The outcome is
// either a measurement equal to the file's own size and digest, a KavroCameraError of kind message
// with the expected sentence, or a MediaProbeError.
TEST(PlayableOriginal, ValidationTable)
{
    QTemporaryDir folder;
    const QString unplayable = QStringLiteral("The original must contain playable video and recorded audio.");
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        std::optional<QString> sentence; // absent: passes
        bool probeError = false;          // the probe's own error is passed on
    };
    const QList<Case> cases{
        {"video and audio", [](const QString& p) { testing::writeSyntheticMovie(p); }, std::nullopt},
        {"video only",
         [](const QString& p) {
             testing::SyntheticMovie made;
             made.audio = false;
             testing::writeSyntheticMovie(p, made);
         },
         unplayable},
        {"audio only",
         [](const QString& p) {
             testing::SyntheticMovie made;
             made.video = false;
             testing::writeSyntheticMovie(p, made);
         },
         unplayable},
        {"0 bytes", [](const QString& p) { writeFileAtomically(p, {}); }, QStringLiteral("The camera original is empty.")},
        {"garbage", [](const QString& p) { testing::writeRandomFile(p, 4096); }, std::nullopt, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbered names (take1.mov, take2.mov, ...) give each case its own file, so a case never
        // sees the file an earlier one wrote.
        const QString path = folder.filePath(QStringLiteral("take%1.mov").arg(++n));
        c.make(path);
        try {
            const MeasuredOriginal measured = runTask(validatePlayableOriginal(path));
            // Getting here means validation passed, which only a case with no sentence and no
            // probe error expects.
            EXPECT_FALSE(c.sentence || c.probeError);
            EXPECT_EQ(measured.bytes, QFileInfo(path).size());
            EXPECT_EQ(measured.sha256, sha256Of(path));
        } catch (const KavroCameraError& error) {
            EXPECT_EQ(error.kind(), KavroCameraError::Kind::message);
            // value_or supplies a text no error carries, so a case meant to pass fails here if it
            // throws a message error.
            EXPECT_EQ(error.message(), c.sentence.value_or(QStringLiteral("(passes)")));
        } catch (const MediaProbeError&) {
            EXPECT_TRUE(c.probeError);
        }
    }
    // A path that does not exist fails in the probe, not with the empty-original sentence.
    EXPECT_THROW(runTask(validatePlayableOriginal(folder.filePath(QStringLiteral("missing.mov")))), MediaProbeError);
}

TEST(PlayableOriginal, MeasurementOfEmptyExactAndMissingFiles)
{
    QTemporaryDir folder;
    const QString empty = folder.filePath(QStringLiteral("empty"));
    writeFileAtomically(empty, {});
    try {
        runTask(measureOriginalFile(empty));
        // Reached only when measuring the empty file returned instead of throwing.
        ADD_FAILURE() << "measured an empty file";
    } catch (const KavroCameraError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The camera original is empty."));
    }
    // Exactly two hashing pieces of 1 MiB.
    const QString exact = folder.filePath(QStringLiteral("exact"));
    testing::writeRandomFile(exact, 2 * 1024 * 1024, 7);
    const MeasuredOriginal measured = runTask(measureOriginalFile(exact));
    EXPECT_EQ(measured.bytes, 2 * 1024 * 1024);
    // Checked against a single-pass hash of the whole file, so a piece at the boundary handled
    // twice or skipped would show here.
    EXPECT_EQ(measured.sha256, sha256Of(exact));
    // Measuring alone reports a missing file as a FileError, while validation reports it as a
    // MediaProbeError.
    EXPECT_THROW(runTask(measureOriginalFile(folder.filePath(QStringLiteral("missing")))), FileError);
}

// What a receipt must say of its file: each row changes one thing of a
// local capture's receipt that names and describes its movie.
TEST(PlayableOriginal, AReceiptMatchesOnlyItsOwnCaptureAndFile)
{
    const QUuid capture = QUuid::fromString(QStringLiteral("6B1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
    const QString movie = QStringLiteral("/data/Captures/6B1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.mov");
    // No file is read here: the measurement is given directly as 1,234 bytes and a 64-character
    // digest.
    const MeasuredOriginal measured {1234, QString(64, QLatin1Char('a'))};
    VrelV2OriginalReceipt good;
    good.captureID = capture;
    good.sourceObjectID = QStringLiteral("6B1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    good.localURL = movie;
    good.bytes = measured.bytes;
    good.sha256 = measured.sha256;

    // names is what receiptNamesLocalCapture should return, and matches is what receiptMatchesFile
    // should return.
    struct Row {
        const char* name;
        std::function<void(VrelV2OriginalReceipt&)> change;
        bool names;
        bool matches;
    };
    // Capture, source object and path decide only whether the receipt names the capture, while
    // size and digest decide only whether it matches the file. A path with "/../" that leads to
    // the same movie still names it.
    const QList<Row> rows {
        {"as made", [](VrelV2OriginalReceipt&) {}, true, true},
        {"the same path written otherwise",
         [](VrelV2OriginalReceipt& r) { r.localURL = QStringLiteral("/data/Captures/../Captures/6B1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.mov"); },
         true, true},
        {"another capture", [](VrelV2OriginalReceipt& r) { r.captureID = QUuid::createUuid(); }, false, true},
        {"another source object", [](VrelV2OriginalReceipt& r) { r.sourceObjectID = QStringLiteral("OTHER"); }, false, true},
        {"another movie", [](VrelV2OriginalReceipt& r) { r.localURL = QStringLiteral("/data/Captures/pending.json"); }, false,
         true},
        {"no file", [](VrelV2OriginalReceipt& r) { r.localURL.reset(); }, false, true},
        {"one byte more", [](VrelV2OriginalReceipt& r) { r.bytes += 1; }, true, false},
        {"another digest", [](VrelV2OriginalReceipt& r) { r.sha256 = QString(64, QLatin1Char('b')); }, true, false},
        {"no digest", [](VrelV2OriginalReceipt& r) { r.sha256.reset(); }, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh copy of the good receipt, so changes never pile up from one
        // row to the next.
        VrelV2OriginalReceipt receipt = good;
        row.change(receipt);
        EXPECT_EQ(receiptNamesLocalCapture(receipt, capture, movie), row.names);
        EXPECT_EQ(receiptMatchesFile(receipt, measured), row.matches);
    }
}

} // namespace
} // namespace kavro
