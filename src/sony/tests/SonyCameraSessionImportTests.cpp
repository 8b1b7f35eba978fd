/*
 * Tests SonyCameraSession::importOriginal against a simulated camera, copying one pseudo-random
 * movie from the card into a temporary folder. ImportTest builds on CardSessionTest. Its helpers
 * list the movie, record the length of each partial read, record progress phases, read the
 * remembered large-piece state and wrap the simulator's normal answers in a change. Each test
 * arranges camera answers, settings or file-system faults, runs an import and checks read sizes,
 * the remembered state, error texts and that failures leave no file. Digests are checked against
 * both the simulated content and an external sha256sum of the saved file.
 */
#include "sony/tests/SonyCardTestSupport.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "sony/SonyOriginalFileWriter.h"

#include <QtCore/QCoreApplication>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace kavro {
namespace {

using namespace cardtest;
using kavro::testing::runTask;
using kavro::testing::spinUntil;

// Used both as a byte count for movie sizes and expected piece lengths, and as the slice size when
// hashing.
constexpr qint64 MiB = 1'048'576;
// The same identifiers name the movie in the card list and the bytes served for it, so both must
// agree for reads to find the content.
constexpr quint32 movieContentID = 10;
constexpr quint16 movieFileID = 1;
constexpr quint64 movieSeed = 0x5EED;

// Reference digest of the simulated content, hashed in 1 MiB slices and returned as lowercase hex
// to match the session's sha256 text.
QString digestOf(const ptpsim::ContentBytes& bytes)
{
    Sha256Hasher hasher;
    for (quint64 offset = 0; offset < bytes.size(); offset += quint64(MiB))
        hasher.update(bytes.read(offset, quint64(MiB)));
    return lowercaseHex(hasher.finalize());
}

// Independent digest from the external sha256sum tool, reading the file as written to disk. The
// first 64 characters of its output are the hex digest that comes before the file name. If the
// tool fails or runs past 60 s, this returns an empty string, so the comparison fails rather than
// passes.
QString sha256sumOf(const QString& path)
{
    QProcess process;
    // The "--" keeps a path that starts with a dash from being read as an option.
    process.start(QStringLiteral("sha256sum"), {QStringLiteral("--"), path});
    if (!process.waitForFinished(60'000) || process.exitCode() != 0)
        return {};
    return QString::fromLatin1(process.readAllStandardOutput().left(64));
}

// Fixture for importing into a fresh temporary folder. It holds the last listed content for digest
// checks and the progress phases seen so far.
class ImportTest : public CardSessionTest {
protected:
    void SetUp() override
    {
        CardSessionTest::SetUp();
        ASSERT_TRUE(m_folder.isValid());
        // Canonical path of the temporary folder, so destinations built from it contain no
        // symbolic links or relative parts.
        m_root = QFileInfo(m_folder.path()).canonicalFilePath();
    }

    // One movie of `bytes` pseudo-random bytes on the card, listed.
    SonyCameraMovie listMovie(qint64 bytes)
    {
        // Kept in the fixture so digestOf can check the import later; each call replaces the
        // content listed before.
        content = ptpsim::ContentBytes::pseudoRandom(quint64(bytes), movieSeed);
        ptpsim::ContentListSpec list;
        list.slot = 1;
        list.contents = {movieContent(movieContentID, 1'700'000'000'000ULL, {movieFile(movieFileID, quint64(bytes))})};
        putCard(camera, list);
        camera.setContentBytes(1, movieContentID, movieFileID, content);
        // Lists the card through the session; the result must be exactly one movie.
        load();
        EXPECT_EQ(session->movies().size(), 1);
        // value(0) returns a default movie when the list is empty, so a failed expectation does
        // not crash the test.
        return session->movies().value(0);
    }

    QString destination(const QString& name = QStringLiteral("take.mp4")) const
    {
        return m_root + QLatin1Char('/') + name;
    }
    bool folderIsEmpty() const
    {
        // Hidden entries are included so that a leftover dot-prefixed staging file counts as
        // content.
        return QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
    }

    SonyOriginalTransferResult import(const SonyCameraMovie& movie, const QString& name = QStringLiteral("take.mp4"))
    {
        // Waits up to 60 s for the task; a failure reaches the caller as a thrown SonyCameraError,
        // which EXPECT_THROW relies on below.
        return runTask(session->importOriginal(movie, destination(name)), std::chrono::seconds(60));
    }

    // The length of every partial read asked for, in order.
    QList<quint32> readLengths() const
    {
        QList<quint32> lengths;
        // In a partial read's parameters, index 2 carries the offset and index 4 the length, as
        // the expectations in LargePiecesTriedRememberedAndVerified show.
        for (const Sim::Request& request : requestsFor(Sim::sonyContentRead))
            lengths.append(request.parameters.value(4));
        return lengths;
    }

    // Records each progress phase text as it changes.
    void recordProgress()
    {
        // Records only transitions. No progress counts as an empty string, so a finished import
        // ends the list with an empty entry.
        QObject::connect(session.get(), &SonyCameraSession::changed, session.get(), [this] {
            const auto& progress = session->originalTransferProgress();
            const QString phase = progress ? progress->phase : QString();
            if (phases.isEmpty() || phases.constLast() != phase)
                phases.append(phase);
        });
    }

    // The remembered outcome of large-piece trials; nullopt when nothing has been stored.
    std::optional<QString> stored() const { return settings.string(SonyCameraSession::largeOriginalPiecesKey); }

    // An answer to a partial read changed by `change`.
    Sim::Handler changedRead(std::function<void(Sim::Reply&, int call)> change)
    {
        // Shared so the counter survives copies of the std::function and counts across every call
        // of the handler; the first call is numbered 1.
        auto calls = std::make_shared<int>(0);
        return [this, change, calls](const Sim::Request& request) {
            // The simulator's normal answer, which change then alters.
            Sim::Reply reply = camera.scripted(request);
            change(reply, ++*calls);
            return reply;
        };
    }

    ptpsim::ContentBytes content;
    QStringList phases;
    QTemporaryDir m_folder;
    QString m_root;
};

// A 40 MiB import with nothing remembered tries 16 MiB pieces, records the trial before asking and
// records success once a piece arrives.
TEST_F(ImportTest, LargePiecesTriedRememberedAndVerified)
{
    connect();
    const SonyCameraMovie movie = listMovie(40 * MiB);
    recordProgress();
    // Each piece takes half a second of the session's clock; the trial
    // marking is on record while the first one is asked for.
    QList<std::optional<QString>> storedDuringReads;
    // The handler advances the clock by 0.5 s per read, so transfer rates and durations come out
    // exact.
    camera.setHandler(Sim::sonyContentRead, [this, &storedDuringReads](const Sim::Request& request) {
        storedDuringReads.append(stored());
        clock.advance(0.5);
        return camera.scripted(request);
    });

    const SonyOriginalTransferResult result = import(movie);

    // 40 MiB = 16 MiB + 16 MiB + 8 MiB, the last piece being only the remainder.
    EXPECT_EQ(readLengths(), (QList<quint32> {16'777'216, 16'777'216, 8'388'608}));
    const QList<Sim::Request> reads = requestsFor(Sim::sonyContentRead);
    // The second read starts at offset 16,777,216, right after the first piece.
    EXPECT_EQ(reads[1].parameters, (QList<quint32> {movieContentID, 0x01000001, 16'777'216, 0, 16'777'216}));
    EXPECT_EQ(reads[2].parameters.value(2), 33'554'432u);
    // "trying" is on record when the first piece is asked for; "ok" is written after it arrives,
    // before the second is asked for.
    EXPECT_EQ(storedDuringReads,
              (QList<std::optional<QString>> {QStringLiteral("trying"), QStringLiteral("ok"), QStringLiteral("ok")}));
    EXPECT_EQ(stored(), QStringLiteral("ok"));
    // After one piece, 16,777,216 bytes in 0.5 s is about 33.6 MB/s, shown as 34. After two,
    // 33,554,432 bytes in 1.0 s also shows 34, so no new phase is recorded. After three,
    // 41,943,040 bytes in 1.5 s gives 28.
    EXPECT_EQ(phases, (QStringList {QStringLiteral("Checking camera original…"),
                                    QStringLiteral("Receiving camera original… 34 MB/s"),
                                    QStringLiteral("Receiving camera original… 28 MB/s"), // 41.9 MB in 1.5 s
                                    QStringLiteral("Verifying saved bytes…"),
                                    QStringLiteral("Rechecking camera source…"), QString()}));

    EXPECT_EQ(result.path, destination());
    EXPECT_EQ(result.bytes, 40 * MiB);
    EXPECT_EQ(result.movie, movie);
    EXPECT_EQ(result.sha256, digestOf(content));
    // The file on disk hashes to the digest the session reported, so what was written is what was
    // hashed.
    EXPECT_EQ(result.sha256, sha256sumOf(result.path));
    EXPECT_EQ(QFileInfo(result.path).size(), 40 * MiB);

    EXPECT_FALSE(session->originalTransferProgress().has_value());
    EXPECT_FALSE(session->originalTransferError().has_value());
    EXPECT_FALSE(session->wireBusy());
    ASSERT_TRUE(session->lastOriginalTransfer().has_value());
    EXPECT_EQ(session->lastOriginalTransfer()->bytes, 40 * MiB);
    // Three reads at 0.5 s each give 1.5 s.
    EXPECT_EQ(session->lastOriginalTransfer()->seconds, 1.5);
    EXPECT_EQ(session->lastOriginalTransfer()->pieceBytes, 16 * MiB);
    // Listed unchanged before and after the transfer.
    EXPECT_EQ(requestsOf(Sim::sonyContentInfo), 3);
}

// How the stored text decides the piece size, and what it becomes afterwards. Small pieces are 1
// MiB. A file no larger than one piece starts no trial. "trying" left over is treated as a refusal
// and becomes "failed". Unknown text means small pieces and is left as it is.
TEST_F(ImportTest, PieceSizeMemoryTable)
{
    const struct {
        const char* label;
        std::optional<QString> before;
        qint64 bytes;
        QList<quint32> lengths;
        std::optional<QString> after;
    } cases[] = {
        {"1 MiB, nothing stored: one piece, no trial", std::nullopt, MiB, {1'048'576}, std::nullopt},
        {"1 MiB after a success", QStringLiteral("ok"), MiB, {1'048'576}, QStringLiteral("ok")},
        {"an unfinished trial counts as refused", QStringLiteral("trying"), 2 * MiB + 5,
         {1'048'576, 1'048'576, 5}, QStringLiteral("failed")},
        {"refused before", QStringLiteral("failed"), 2 * MiB, {1'048'576, 1'048'576}, QStringLiteral("failed")},
        {"any other text", QStringLiteral("maybe"), 2 * MiB, {1'048'576, 1'048'576}, QStringLiteral("maybe")},
        {"large after a success", QStringLiteral("ok"), 3 * MiB, {3'145'728}, QStringLiteral("ok")},
    };
    // One connection serves every row; each listMovie replaces the card with a new movie of that
    // row's size.
    connect();
    // Each row imports to a new file name, since an existing destination is refused.
    int name = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.before)
            settings.setString(SonyCameraSession::largeOriginalPiecesKey, *c.before);
        else
            settings.remove(SonyCameraSession::largeOriginalPiecesKey);
        const SonyCameraMovie movie = listMovie(c.bytes);
        // Reads before this row are skipped so only this import's lengths are compared.
        const int readsBefore = requestsOf(Sim::sonyContentRead);
        const SonyOriginalTransferResult result = import(movie, QString::number(++name) + QStringLiteral(".mp4"));
        EXPECT_EQ(readLengths().mid(readsBefore), c.lengths);
        EXPECT_EQ(stored(), c.after);
        EXPECT_EQ(result.sha256, digestOf(content));
    }
}

// A refused 3 MiB trial piece is retried from offset 0 in 1 MiB pieces, and "failed" is remembered
// for later imports.
TEST_F(ImportTest, RefusedTrialPieceFallsBackToSmallPieces)
{
    connect();
    const SonyCameraMovie movie = listMovie(3 * MiB);
    camera.replyOnce(Sim::sonyContentRead, refusal(0x2005));
    const SonyOriginalTransferResult result = import(movie);
    // The same offset again in 1 MiB pieces.
    EXPECT_EQ(readLengths(), (QList<quint32> {3'145'728, 1'048'576, 1'048'576, 1'048'576}));
    EXPECT_EQ(requestsFor(Sim::sonyContentRead)[1].parameters.value(2), 0u);
    EXPECT_EQ(stored(), QStringLiteral("failed"));
    EXPECT_EQ(result.sha256, digestOf(content));
    // pieceBytes reports the size actually used after the fallback, not the size of the trial.
    EXPECT_EQ(session->lastOriginalTransfer()->pieceBytes, MiB);

    // The next import starts small.
    const SonyCameraMovie again = listMovie(3 * MiB);
    import(again, QStringLiteral("again.mp4"));
    // The first import made four reads (one refused trial and three small pieces), so this
    // import's reads start at index 4.
    EXPECT_EQ(readLengths().mid(4), (QList<quint32> {1'048'576, 1'048'576, 1'048'576}));

    // A malformed answer to the trial piece fails the import and leaves the
    // trial on record, so the import after it starts small.
    settings.remove(SonyCameraSession::largeOriginalPiecesKey);
    const SonyCameraMovie third = listMovie(3 * MiB);
    // Every read answer gains an extra parameter, so the trial piece itself is malformed.
    camera.setHandler(Sim::sonyContentRead, changedRead([](Sim::Reply& reply, int) { reply.parameters.append(0); }));
    EXPECT_TRUE(taskThrows(session->importOriginal(third, destination(QStringLiteral("third.mp4"))),
                           Kind::invalidDataset));
    EXPECT_EQ(stored(), QStringLiteral("trying"));
}

// A configured piece size bypasses the stored state: "trying" is neither read as a refusal nor
// replaced.
TEST_F(ImportTest, ConfiguredPieceSizeLeavesTheMemoryAlone)
{
    configuration.originalPieceBytes = 4'096;
    // The session is rebuilt so it takes up the changed configuration.
    makeSession();
    connect();
    settings.setString(SonyCameraSession::largeOriginalPiecesKey, QStringLiteral("trying"));
    const SonyCameraMovie movie = listMovie(200'000);
    const SonyOriginalTransferResult result = import(movie);
    // Reads come in 65,536-byte pieces although 4,096 was configured; 200,000 = 3 × 65,536 +
    // 3,392.
    EXPECT_EQ(readLengths(), (QList<quint32> {65'536, 65'536, 65'536, 3'392}));
    EXPECT_EQ(stored(), QStringLiteral("trying"));
    EXPECT_EQ(result.sha256, digestOf(content));
}

// A short answer sets the next request to the size delivered, but not below 65,536. The
// 2,000,000-byte trial returns 300,000, so 300,000 is asked next. That returns 30,000, so the
// request becomes 65,536.
TEST_F(ImportTest, ShortAnswersShrinkThePieces)
{
    connect();
    const SonyCameraMovie movie = listMovie(2'000'000);
    camera.setHandler(Sim::sonyContentRead, changedRead([](Sim::Reply& reply, int call) {
        // Only the first two answers are cut short; later ones pass unchanged.
        const qsizetype keep = call == 1 ? 300'000 : call == 2 ? 30'000 : reply.data->size();
        reply.data = reply.data->left(keep);
    }));
    const SonyOriginalTransferResult result = import(movie);
    const QList<quint32> lengths = readLengths();
    ASSERT_GE(lengths.size(), 4);
    EXPECT_EQ(lengths.mid(0, 4), (QList<quint32> {2'000'000, 300'000, 65'536, 65'536}));
    EXPECT_EQ(result.sha256, digestOf(content));
    // A short first answer still proves large pieces work.
    EXPECT_EQ(stored(), QStringLiteral("ok"));
}

// With "failed" stored, a 3 MiB movie is read in 1 MiB pieces. Each case spoils only the second
// answer, so one piece has already been written when the import fails. The folder must still end
// up empty.
TEST_F(ImportTest, BadAnswersLeaveNoFile)
{
    connect();
    settings.setString(SonyCameraSession::largeOriginalPiecesKey, QStringLiteral("failed"));
    const struct {
        const char* label;
        std::function<void(Sim::Reply&, int)> change;
        std::optional<QString> text;
    } cases[] = {
        {"three response parameters", [](Sim::Reply& r, int call) { if (call == 2) r.parameters.append(0); },
         sentence(Kind::invalidDataset)},
        {"one response parameter", [](Sim::Reply& r, int call) { if (call == 2) r.parameters.removeLast(); },
         sentence(Kind::invalidDataset)},
        {"more bytes than asked", [](Sim::Reply& r, int call) { if (call == 2) r.data->append('x'); },
         sentence(Kind::invalidDataset)},
        {"no bytes", [](Sim::Reply& r, int call) { if (call == 2) r.data = QByteArray(); },
         sentence(Kind::invalidDataset)},
        {"a piece refused", [](Sim::Reply& r, int call) { if (call == 2) r = refusal(0x2002); },
         QStringLiteral("The camera rejected the operation (PTP 2002).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const SonyCameraMovie movie = listMovie(3 * MiB);
        camera.setHandler(Sim::sonyContentRead, changedRead(c.change));
        // Only the exception type is checked here; the exact text is checked through
        // originalTransferError.
        EXPECT_THROW(import(movie), SonyCameraError);
        EXPECT_EQ(session->originalTransferError(), c.text);
        EXPECT_FALSE(session->originalTransferProgress().has_value());
        EXPECT_FALSE(session->wireBusy());
        EXPECT_TRUE(folderIsEmpty());
        // Restores the simulator's default answers before the next case.
        camera.setHandler(Sim::sonyContentRead, {});
    }
}

// Appends run behind the reads, at most two pieces behind: a write that fails
// ends the import before the piece after next is asked for, and nothing of
// the file stays.
TEST_F(ImportTest, AFailedWriteEndsTheImport)
{
    connect();
    settings.setString(SonyCameraSession::largeOriginalPiecesKey, QStringLiteral("failed"));
    const SonyCameraMovie movie = listMovie(6 * MiB);
    int writes = 0;
    // Fails only the second write to a path ending in /take.mp4, with EIO; every other file
    // operation passes.
    FileSystemFaults faults([&writes](FileOperation operation, const QString& path) {
        return operation == FileOperation::write && path.endsWith(QStringLiteral("/take.mp4")) && ++writes == 2 ? EIO
                                                                                                                  : 0;
    });
    EXPECT_TRUE(throwsKind([&] { import(movie); }, Kind::storageFailure));
    // Exactly one failure was injected, so the import did not retry the write.
    EXPECT_EQ(faults.failures(), 1);
    // Three reads of six: the failed second write stops the import before the fourth piece is
    // asked for.
    EXPECT_EQ(readLengths(), (QList<quint32> {1'048'576, 1'048'576, 1'048'576}));
    EXPECT_EQ(session->originalTransferError(), sentence(Kind::storageFailure));
    EXPECT_FALSE(session->wireBusy());
    EXPECT_TRUE(folderIsEmpty());
}

// A transaction error closes the transport: the session fails at once, not
// at the next poll, so REC is never offered on the dead link.
TEST_F(ImportTest, AStepThatClosesTheTransportFailsTheSessionAtOnce)
{
    // Stored once for both cases, so any import reads in 1 MiB pieces.
    settings.setString(SonyCameraSession::largeOriginalPiecesKey, QStringLiteral("failed"));
    const struct {
        const char* label;
        quint16 operation;
        bool import;
    } cases[] = {
        {"listing", Sim::sonyContentKeys, false},
        {"import", Sim::sonyContentRead, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case reconnects, because the previous case leaves the session failed.
        connect();
        const SonyCameraMovie movie = listMovie(3 * MiB);
        // Recording must be offered before the fault, so the expectations below show that the
        // fault removed it.
        ASSERT_TRUE(session->canRecord());
        // The answer of another transaction.
        camera.setHandler(c.operation, [this](const Sim::Request& request) {
            Sim::Reply reply = camera.scripted(request);
            // Answers under a transaction number other than the request's.
            reply.responseTransaction = request.transaction + 7;
            return reply;
        });
        if (c.import)
            EXPECT_THROW(import(movie), SonyCameraError);
        else
            load();
        EXPECT_EQ(session->originalTransferError(), sentence(Kind::malformedPacket));
        // The session is already failed when the step returns, without waiting for a poll.
        EXPECT_EQ(session->phase(), SonyConnectionPhase::failed);
        EXPECT_FALSE(session->canRecord());
        EXPECT_FALSE(session->supportsWirelessImport());
        EXPECT_FALSE(session->wireBusy());
        EXPECT_EQ(session->lastError(), sentence(Kind::closed));
        EXPECT_TRUE(folderIsEmpty());
        camera.setHandler(c.operation, {});
    }
}

// Imports refused before any transfer starts: for a second concurrent import, for session states
// set through Access, for a movie listed before reconnection, and for an existing destination.
TEST_F(ImportTest, RefusedAtTheStart)
{
    connect();
    const SonyCameraMovie movie = listMovie(MiB);
    // Baseline count, to show below that the first import reached the camera.
    const int traffic = int(camera.requests().size());

    // A second import while one runs; the first goes on.
    const auto first = start(session->importOriginal(movie, destination()));
    // The second import is refused at once with busy while the first keeps running.
    EXPECT_TRUE(taskThrows(session->importOriginal(movie, destination(QStringLiteral("second.mp4"))), Kind::busy));
    ASSERT_TRUE(spinUntil([&] { return first->done; }, std::chrono::seconds(30)));
    EXPECT_FALSE(first->error);
    EXPECT_TRUE(QFileInfo::exists(destination()));
    EXPECT_FALSE(QFileInfo::exists(destination(QStringLiteral("second.mp4"))));
    EXPECT_FALSE(session->originalTransferError().has_value());
    // Removed so the following cases can reuse the same destination name.
    ASSERT_TRUE(QFile::remove(destination()));

    const int afterFirst = int(camera.requests().size());
    EXPECT_GT(afterFirst, traffic);
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::function<void()> undo;
        Kind kind;
    } cases[] = {
        {"a listing running", [&] { Access::setLoadingMovies(*session, true); },
         [&] { Access::setLoadingMovies(*session, false); }, Kind::busy},
        {"a user-level command running", [&] { Access::setBusy(*session, true); },
         [&] { Access::setBusy(*session, false); }, Kind::busy},
        {"no longer in the list", [&] { Access::setMovies(*session, {}); },
         [&] { Access::setMovies(*session, {movie}); }, Kind::sourceChanged},
        {"no transfer mode", [&] { Access::setSupportsWirelessImport(*session, false); },
         [&] { Access::setSupportsWirelessImport(*session, true); }, Kind::sourceChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case changes one piece of state, expects the refusal without progress ever being
        // set, then undoes the change.
        c.arrange();
        EXPECT_TRUE(taskThrows(session->importOriginal(movie, destination()), c.kind));
        EXPECT_FALSE(session->originalTransferProgress().has_value());
        c.undo();
    }
    // Listed before a reconnection.
    runTask(session->disconnect(), std::chrono::seconds(10));
    connect();
    // The movie is placed in the session's list without a listing on this connection, and the
    // import is still refused.
    Access::setMovies(*session, {movie});
    const int afterReconnect = int(camera.requests().size());
    EXPECT_TRUE(taskThrows(session->importOriginal(movie, destination()), Kind::sourceChanged));
    // The refusal is decided without sending any request to the camera.
    EXPECT_EQ(int(camera.requests().size()), afterReconnect);
    EXPECT_TRUE(folderIsEmpty());

    // A destination that is not new: refused by the writer, nothing touched.
    const SonyCameraMovie current = listMovie(MiB);
    QFile existing(destination());
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("mine");
    existing.close();
    // The writer refuses to replace a file that is already there, and its contents stay "mine".
    EXPECT_TRUE(taskThrows(session->importOriginal(current, destination()), Kind::unsafeDestination));
    EXPECT_EQ(session->originalTransferError(), sentence(Kind::unsafeDestination));
    QFile kept(destination());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("mine"));
}

// Disconnecting while an import waits between pieces ends it as cancelled. Disconnecting while a
// piece is still arriving ends it as a stale session. Either way no file is left.
TEST_F(ImportTest, DisconnectEndsTheImport)
{
    connect();
    settings.setString(SonyCameraSession::largeOriginalPiecesKey, QStringLiteral("failed")); // 1 MiB pieces
    const struct {
        const char* label;
        bool pieceInFlight;
        std::optional<QString> text;
    } cases[] = {
        {"between pieces", false, QStringLiteral("Original import cancelled. The camera's original is unchanged.")},
        {"during a piece", true, sentence(Kind::staleSession)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const SonyCameraMovie movie = listMovie(3 * MiB);
        // Sleeps stop advancing on their own, so an import waiting for the wire stays pending
        // until the disconnect.
        sleeper.setAutoAdvance(false);
        if (c.pieceInFlight) {
            // The second piece's answer stops half-way.
            camera.setHandler(Sim::sonyContentRead, changedRead([](Sim::Reply& reply, int call) {
                if (call == 2)
                    reply.pauseAfterBytes = 1'000;
            }));
        } else {
            // A user-level command starts after the first piece: the import
            // waits for the wire.
            camera.setHandler(Sim::sonyContentRead, changedRead([this](Sim::Reply&, int call) {
                if (call == 1)
                    Access::setBusy(*session, true);
            }));
        }
        // Started without waiting, so the test can disconnect while the import runs.
        const auto running = start(session->importOriginal(movie, destination()));
        if (c.pieceInFlight)
            ASSERT_TRUE(spinUntil([&] { return camera.hasHeldReply(); }, std::chrono::seconds(10)));
        else
            ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, std::chrono::seconds(10)));
        // While running, the bytes live in a hidden staging file and nothing exists under the
        // final name.
        EXPECT_TRUE(QFileInfo::exists(destination(QStringLiteral(".take.mp4.staging"))));
        EXPECT_FALSE(QFileInfo::exists(destination()));

        runTask(session->disconnect(), std::chrono::seconds(10));
        ASSERT_TRUE(spinUntil([&] { return running->done; }, std::chrono::seconds(10)));
        EXPECT_TRUE(running->error);
        EXPECT_EQ(session->originalTransferError(), c.text);
        EXPECT_FALSE(session->originalTransferProgress().has_value());
        EXPECT_TRUE(folderIsEmpty());

        // Restores the default answers, the sleeper and the connection for the next case.
        camera.setHandler(Sim::sonyContentRead, {});
        sleeper.setAutoAdvance(true);
        connect();
    }
}

// A process killed during an import leaves nothing under the final name,
// wherever it stops: only its hidden staging file, which the sweep of a later
// process removes. The test runs itself again as the importing child (the
// environment names the folder and the point where the camera holds its
// answer) and kills it there.
TEST_F(ImportTest, AKilledImportLeavesNoFileUnderTheFinalName)
{
    // The child process is told the folder and the kill point through these variables; this line
    // on its stdout tells the parent to kill it.
    static constexpr const char* folderVariable = "KAVRO_TEST_KILLED_IMPORT_FOLDER";
    static constexpr const char* pointVariable = "KAVRO_TEST_KILLED_IMPORT_POINT";
    static constexpr const char* reachedLine = "kill point reached";
    const struct {
        const char* point;
        quint16 heldOperation;
        int heldCall;
        qint64 stagedBytes;
    } cases[] = {
        // 8 MiB in 1 MiB pieces: three written, the fourth held.
        {"piece", Sim::sonyContentRead, 4, 3 * MiB},
        // Every byte written and verified; the source recheck (the second
        // listing after the card was listed) held.
        {"recheck", Sim::sonyContentInfo, 2, 8 * MiB},
    };

    // Child branch: run the import, hold the chosen answer, report the kill point, then wait to be
    // killed.
    if (qEnvironmentVariableIsSet(folderVariable)) {
        const QString point = qEnvironmentVariable(pointVariable);
        const auto c = std::find_if(std::begin(cases), std::end(cases),
                                    [&point](const auto& entry) { return point == QLatin1String(entry.point); });
        // An unknown point name fails the child, which the parent then sees as output without the
        // reached line.
        ASSERT_NE(c, std::end(cases));
        const QString folder = qEnvironmentVariable(folderVariable);
        connect();
        // With "failed" stored, the 8 MiB movie is read in 1 MiB pieces, which fixes the staged
        // byte counts in the table.
        settings.setString(SonyCameraSession::largeOriginalPiecesKey, QStringLiteral("failed"));
        const SonyCameraMovie movie = listMovie(8 * MiB);
        camera.setHandler(c->heldOperation, changedRead([c](Sim::Reply& reply, int call) {
            if (call == c->heldCall)
                reply.pauseAfterBytes = 20;
        }));
        const auto running = start(session->importOriginal(movie, folder + QStringLiteral("/take.mp4")));
        // The bytes written so far, under whichever name holds them.
        const auto written = [&folder] {
            return std::max(QFileInfo(folder + QStringLiteral("/.take.mp4.staging")).size(),
                            QFileInfo(folder + QStringLiteral("/take.mp4")).size());
        };
        // Waits until the answer is held and every earlier byte is on disk, so the kill lands at a
        // known point.
        ASSERT_TRUE(spinUntil([&] { return camera.hasHeldReply() && written() == c->stagedBytes; },
                              std::chrono::seconds(30)));
        std::printf("%s\n", reachedLine);
        // stdout is a pipe here and may be buffered; without the flush the parent might never see
        // the line before its timeout.
        std::fflush(stdout);
        // Keeps the child alive with the answer held; a child that is never killed reaches the
        // failure below.
        spinUntil([] { return false; }, std::chrono::seconds(60));
        FAIL() << "the child was not killed";
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The parent's own temporary folder, so the parent can inspect what the child leaves
        // behind.
        environment.insert(QString::fromLatin1(folderVariable), m_root);
        environment.insert(QString::fromLatin1(pointVariable), QString::fromLatin1(c.point));
        child.setProcessEnvironment(environment);
        // The child's stderr goes straight to the test log; only stdout is read for the reached
        // line.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=ImportTest.AKilledImportLeavesNoFileUnderTheFinalName")});
        QByteArray output;
        ASSERT_TRUE(spinUntil(
            [&] {
                output += child.readAllStandardOutput();
                // Also stops if the child exits early, so the next assertion reports its output
                // instead of waiting out the timeout.
                return output.contains(reachedLine) || child.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(60)));
        ASSERT_TRUE(output.contains(reachedLine)) << output.toStdString();
        // SIGKILL means no destructor and no discard runs.
        child.kill(); // SIGKILL: no destructor, no discard runs
        ASSERT_TRUE(child.waitForFinished(10'000));
        // CrashExit confirms the child was killed rather than exiting by itself.
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

        EXPECT_FALSE(QFileInfo::exists(destination()));
        const QString staging = destination(QStringLiteral(".take.mp4.staging"));
        // The staging file keeps exactly the bytes written before the kill: 3 MiB at the piece
        // point, all 8 MiB at the recheck.
        EXPECT_EQ(QFileInfo(staging).size(), c.stagedBytes);
        // Stands in for the sweep a later process runs; it must remove the abandoned staging file
        // and leave nothing else.
        SonyOriginalFileWriter::removeAbandonedStaging(m_root);
        EXPECT_TRUE(folderIsEmpty());
    }
}

// The card's entry is replaced by a 4 MiB recording under the same identifiers during the
// transfer. Every byte of the old 3 MiB arrives, but the recheck of the source refuses the import
// and nothing is kept.
TEST_F(ImportTest, MovieChangedOnTheCardDuringTheTransfer)
{
    connect();
    const SonyCameraMovie movie = listMovie(3 * MiB);
    camera.setHandler(Sim::sonyContentRead, changedRead([this](Sim::Reply&, int call) {
        // The list is swapped only once, during the first read.
        if (call != 1)
            return;
        // Replaced by a longer recording under the same identifiers.
        ptpsim::ContentListSpec list;
        list.slot = 1;
        list.contents = {
            movieContent(movieContentID, 1'700'000'000'000ULL, {movieFile(movieFileID, quint64(4 * MiB))})};
        // Only the listing changes; the bytes served for reads stay those of the original content.
        camera.setContentList(1, ptpsim::contentListDataset(list));
    }));
    EXPECT_TRUE(taskThrows(session->importOriginal(movie, destination()), Kind::sourceChanged));
    EXPECT_EQ(session->originalTransferError(), sentence(Kind::sourceChanged));
    EXPECT_TRUE(folderIsEmpty());
    // Every byte arrived before the recheck failed.
    ASSERT_TRUE(session->lastOriginalTransfer().has_value());
    // The transfer statistics are still recorded even though the import failed at the recheck.
    EXPECT_EQ(session->lastOriginalTransfer()->bytes, 3 * MiB);
}

} // namespace
} // namespace kavro
