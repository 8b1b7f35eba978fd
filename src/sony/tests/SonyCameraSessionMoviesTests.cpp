/*
 * Tests how a Sony camera session lists, resolves and confirms the original movies on a simulated
 * PTP camera card. Each test uses a fixture that puts one batch on slot 1. The test connects,
 * starts a listing, and then checks three things: the session's published movies, its published
 * error text, and the requests the simulated camera recorded. Private session state is forced
 * through Access to set up refusals. Any case that changes this state must put it back before the
 * next case runs, because all cases share one session.
 */
#include "sony/tests/SonyCardTestSupport.h"

#include "base/Crypto.h"
#include "base/UuidText.h"

#include <functional>

namespace kavro {
namespace {

using namespace cardtest;
using kavro::testing::runTask;
using ptpsim::ContentListSpec;

// The listing time the card reports for slot 1. It is copied into every listed movie. Setting it
// to listTime + 1 during a listing makes the session see the source as changed.
constexpr quint64 listTime = 0x0102030405060708ULL;

// One batch: movies recorded at 2,000 s, 1,000 s and again 2,000 s after 1970,
// a metadata file, a placeholder and a movie of another format.
ContentListSpec batch()
{
    // The metadata file has no byte count. It sits beside content 10's movie file, and that movie
    // is still listed with 10 bytes, taken from file 1 only.
    ptpsim::ContentFileSpec metadata;
    metadata.fileID = 9;
    metadata.path = QByteArrayLiteral("PRIVATE\\M4ROOT\\CLIP\\C0001M01.XML");
    // Content 40 would be the newest, at 9,000 s. Because it is marked dummy it stays out of the
    // listing, which keeps three movies.
    ptpsim::ContentSpec placeholder = movieContent(40, 9'000'000, {movieFile(1, 500)});
    placeholder.dummy = true;
    ptpsim::ContentFileSpec otherFormat = movieFile(1, 500);
    // Content 50 is also dated 9,000 s. Its only file has a different format, so it is not listed
    // either.
    otherFormat.format = 0xB984;

    ContentListSpec list;
    list.slot = 1;
    list.dataTime = listTime;
    // The third movieFile argument reappears as 32 repeated bytes in the object key. For content
    // 10, the key holds 32 bytes of '\x31'.
    list.contents = {movieContent(10, 2'000'000, {movieFile(1, 10, '\x31'), metadata}),
                     movieContent(20, 1'000'000, {movieFile(2, 100, '\x32')}),
                     movieContent(30, 2'000'000, {movieFile(3, 1'000, '\x33')}), placeholder,
                     movieContent(50, 9'000'000, {otherFormat})};
    return list;
}

// A fixture whose card is put on slot 1 before each test. The card holds batch() under the date
// keys 1 and 2^63.
class MovieListTest : public CardSessionTest {
protected:
    void SetUp() override
    {
        CardSessionTest::SetUp();
        // The keys are compared as unsigned numbers, so 2^63 outranks 1. Its batch is the one the
        // listing asks for.
        putCard(camera, batch(), {1, 0x8000000000000000ULL});
    }
};

TEST_F(MovieListTest, ListsTheLatestBatchNewestFirst)
{
    connect();
    load();
    EXPECT_FALSE(session->isLoadingMovies());
    EXPECT_FALSE(session->originalTransferError().has_value());
    EXPECT_FALSE(session->wireBusy());

    // The keys compare as unsigned numbers: the batch of 2^63 is asked for.
    const QList<Sim::Request> listings = requestsFor(Sim::sonyContentInfo);
    ASSERT_EQ(listings.size(), 1);
    // The 64-bit key 2^63 is sent as two 32-bit words, low word first: 0, then 0x80000000.
    EXPECT_EQ(listings[0].parameters, (QList<quint32> {0, 0x80000000u, 100, 1, 1}));
    EXPECT_EQ(requestsFor(Sim::sonyContentKeys).value(0).parameters, QList<quint32> {1});
    EXPECT_EQ(requestsOf(Sim::sonyAllPropertyInfo), 3); // once on connecting, twice for the listing

    const QList<SonyCameraMovie>& movies = session->movies();
    ASSERT_EQ(movies.size(), 3);
    // Equal times keep the list's order; newer before older.
    EXPECT_EQ(movies[0].content.contentID, 10u);
    EXPECT_EQ(movies[1].content.contentID, 30u);
    EXPECT_EQ(movies[2].content.contentID, 20u);

    const SonyCameraMovie& first = movies[0];
    // The identifier is the connection's generation in upper case, followed by the slot, content
    // ID and file ID. Here those are 1, 10 and 1.
    EXPECT_EQ(first.id, uuidUpperString(session->generation()) + QStringLiteral("-1-10-1"));
    EXPECT_EQ(first.fileName, QStringLiteral("C0001.MP4"));
    EXPECT_EQ(first.bytes, 10);
    EXPECT_EQ(first.recordedAt, Date::fromTimeIntervalSince1970(2'000.0));
    EXPECT_EQ(first.slot, 1);
    EXPECT_EQ(first.width, 3840);
    EXPECT_EQ(first.height, 2160);
    EXPECT_EQ(first.fps, 25.0);
    EXPECT_EQ(first.session, session->generation());
    EXPECT_EQ(first.listingTime, listTime);
    EXPECT_EQ(first.queryTime, 0x8000000000000000ULL);
    EXPECT_EQ(first.mediaID, QByteArray(64, 'M'));
    EXPECT_EQ(first.databaseID, QByteArray(64, 'D'));
    EXPECT_TRUE(first.content.isImportable());
    // The object key joins slot 1, the base64 of the media ID and the database ID, the file's 32
    // bytes, the content ID and the file ID. It contains no generation, so it survives a
    // reconnect.
    EXPECT_EQ(first.objectKey(), QStringLiteral("sony:1:") + QString::fromLatin1(base64Encode(QByteArray(64, 'M')))
                                     + QLatin1Char(':') + QString::fromLatin1(base64Encode(QByteArray(64, 'D')))
                                     + QLatin1Char(':') + QString::fromLatin1(base64Encode(QByteArray(32, '\x31')))
                                     + QStringLiteral(":10:1"));
    EXPECT_TRUE(first.objectKey().contains(QStringLiteral("TU1NTU1NTU1N"))); // standard alphabet

    // A new connection gives new identifiers and the same object keys.
    const QList<SonyCameraMovie> before = movies;
    runTask(session->disconnect(), std::chrono::seconds(10));
    // Disconnecting clears the published list. The reload below must therefore rebuild the list
    // from the camera.
    EXPECT_TRUE(session->movies().isEmpty());
    connect();
    load();
    ASSERT_EQ(session->movies().size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(session->movies()[i].id, before[i].id);
        EXPECT_EQ(session->movies()[i].objectKey(), before[i].objectKey());
    }
}

// An empty batch is published as the noMovies text after a load. refreshMovies, however, returns
// an empty list rather than failing.
TEST_F(MovieListTest, EmptyBatchesAreAnAnswer)
{
    const struct {
        const char* label;
        std::function<void(Sim&)> card;
    } cases[] = {
        {"no date key", [](Sim& c) { c.setContentKeys(1, {}); }},
        {"no importable file", [](Sim& c) {
             ContentListSpec list = batch();
             // Only the dummy content and the content of another format remain. Neither can be
             // imported.
             list.contents = {list.contents[3], list.contents[4]};
             putCard(c, list);
         }},
    };
    connect();
    // All cases share one connection. Each case replaces the card state before loading.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.card(camera);
        load();
        EXPECT_TRUE(session->movies().isEmpty());
        EXPECT_FALSE(session->isLoadingMovies());
        EXPECT_EQ(session->originalTransferError(), sentence(Kind::noMovies));
        EXPECT_EQ(session->originalTransferError(),
                  QStringLiteral("No finished original movies were found in this slot's latest captured-date batch."));
        // The camera service takes it as an empty card.
        const QList<SonyCameraMovie> listed = runTask(session->refreshMovies(1), std::chrono::seconds(20));
        EXPECT_TRUE(listed.isEmpty());
        EXPECT_FALSE(session->wireBusy());
    }
}

// Each refusal must leave the earlier listing published, keep the loading flag as it was, and send
// nothing to the camera.
TEST_F(MovieListTest, RefusedListingsChangeNothing)
{
    connect();
    load();
    const QList<SonyCameraMovie> listed = session->movies();
    ASSERT_EQ(listed.size(), 3);
    // The request count after the good listing. Every refused load is checked against it.
    const int traffic = int(camera.requests().size());

    const struct {
        const char* label;
        std::function<void()> arrange;
        int slot;
        Kind kind;
    } cases[] = {
        {"slot 3", [] {}, 3, Kind::busy},
        {"slot 0", [] {}, 0, Kind::busy},
        {"a listing running", [&] { Access::setLoadingMovies(*session, true); }, 1, Kind::busy},
        {"an import running", [&] { Access::setOriginalTask(*session, CancellationToken()); }, 1, Kind::busy},
        {"a user-level command running", [&] { Access::setBusy(*session, true); }, 1, Kind::busy},
        {"no transfer mode", [&] { Access::setSupportsWirelessImport(*session, false); }, 1,
         Kind::wirelessImportUnavailable},
        {"not connected", [&] { Access::setPhase(*session, SonyConnectionPhase::failed); }, 1,
         Kind::wirelessImportUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The state before arranging, so it can be restored after the case that forces a listing
        // to be running.
        const bool loading = session->isLoadingMovies();
        c.arrange();
        // The state after arranging. In the running-listing case it stays true, because the
        // refusal must not clear another listing's flag.
        const bool loadingBefore = session->isLoadingMovies();
        load(c.slot);
        EXPECT_EQ(session->originalTransferError(), sentence(c.kind));
        EXPECT_EQ(session->movies(), listed);
        EXPECT_EQ(session->isLoadingMovies(), loadingBefore);
        EXPECT_EQ(int(camera.requests().size()), traffic);
        // Back to a connected, idle session.
        Access::setLoadingMovies(*session, loading);
        Access::setOriginalTask(*session, std::nullopt);
        Access::setBusy(*session, false);
        Access::setSupportsWirelessImport(*session, true);
        Access::setPhase(*session, SonyConnectionPhase::connected);
    }
    EXPECT_EQ(sentence(Kind::busy), QStringLiteral("Wait for the current camera operation to finish."));
}

// Each failed listing clears the published movies and publishes its error text. The same text
// reaches the refreshMovies caller as an Error in the listing's domain.
TEST_F(MovieListTest, FailedListingsPublishTheirText)
{
    connect();
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::optional<QString> text;
    } cases[] = {
        {"slot not ready", [&] { setSlotReady(camera, 1, 0); }, sentence(Kind::wirelessImportUnavailable)},
        {"ready flag of another type", [&] { setSlotReady(camera, 1, 1, 0x0004); },
         sentence(Kind::wirelessImportUnavailable)},
        {"ready flag disabled", [&] { setSlotReady(camera, 1, 1, 0x0002, 0); },
         sentence(Kind::wirelessImportUnavailable)},
        {"no listing time", [&] { camera.removeProperty(listingTimeProperty(1)); }, sentence(Kind::sourceChanged)},
        {"listing time changed after the listing",
         [&] {
             // The listing time moves while the listing request is being served. The check after
             // the listing then sees a different time than the one read before it.
             camera.setHandler(Sim::sonyContentInfo, [this](const Sim::Request& request) {
                 setListingTime(camera, 1, listTime + 1);
                 return camera.scripted(request);
             });
         },
         sentence(Kind::sourceChanged)},
        {"keys refused", [&] { camera.replyOnce(Sim::sonyContentKeys, refusal(0x2019)); },
         QStringLiteral("The camera rejected the operation (PTP 2019).")},
        {"key answer one byte long",
         [&] {
             Sim::Reply reply;
             // A 5-byte answer to the key request is rejected as an invalid dataset.
             reply.data = QByteArray(5, '\0');
             camera.replyOnce(Sim::sonyContentKeys, reply);
         },
         sentence(Kind::invalidDataset)},
        {"list of another slot",
         [&] {
             ContentListSpec list = batch();
             list.slot = 2;
             camera.setContentList(1, ptpsim::contentListDataset(list));
         },
         sentence(Kind::invalidDataset)},
        {"list of version 101",
         [&] {
             ContentListSpec list = batch();
             list.version = 101;
             camera.setContentList(1, ptpsim::contentListDataset(list));
         },
         sentence(Kind::unsupportedContentVersion)},
        {"list refused", [&] { camera.replyOnce(Sim::sonyContentInfo, refusal(0x2005)); },
         QStringLiteral("The camera rejected the operation (PTP 2005).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts from a fresh card and no listing handler, because earlier cases replace the
        // card's answers.
        putCard(camera, batch());
        camera.setHandler(Sim::sonyContentInfo, {});
        c.arrange();
        load();
        EXPECT_EQ(session->originalTransferError(), c.text);
        EXPECT_TRUE(session->movies().isEmpty());
        EXPECT_FALSE(session->isLoadingMovies());
        EXPECT_FALSE(session->wireBusy());
        ASSERT_EQ(session->phase(), SonyConnectionPhase::connected);

        // The camera service receives the same text as an error of its domain.
        c.arrange();
        try {
            runTask(session->refreshMovies(1), std::chrono::seconds(20));
            // Reached only if the refresh returned instead of throwing.
            ADD_FAILURE() << "refreshMovies did not fail";
        } catch (const SonyCameraError& error) {
            // A SonyCameraError is counted as a failure here. The listing's failure must arrive as
            // a plain Error carrying the listing text.
            ADD_FAILURE() << "a camera error instead of the listing's: " << error.what();
        } catch (const Error& error) {
            EXPECT_EQ(std::optional<QString>(error.message()), c.text);
            EXPECT_EQ(error.domain(), QStringLiteral("VrelV2.SonyOriginals"));
        }
    }
}

// A listing waiting for the wire is overtaken by a disconnect. It then ends without error and
// publishes neither movies nor text.
TEST_F(MovieListTest, OvertakenListingPublishesNothing)
{
    connect();
    // The listing waits for the wire; a second one is refused meanwhile.
    sleeper.setAutoAdvance(false);
    Access::setWireBusy(*session, true);
    const auto first = start(session->loadMovies(1));
    // One pending sleep means the first listing is parked, waiting for the wire.
    ASSERT_TRUE(kavro::testing::spinUntil([&] { return sleeper.pendingSleeps() == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(session->isLoadingMovies());
    load();
    EXPECT_EQ(session->originalTransferError(), sentence(Kind::busy));
    EXPECT_TRUE(session->isLoadingMovies());
    EXPECT_FALSE(first->done);

    // A disconnect overtakes it: it ends without publishing anything.
    Access::setOriginalTransferError(*session, std::nullopt);
    runTask(session->disconnect(), std::chrono::seconds(10));
    // Releases the parked wait only after the disconnect has finished.
    sleeper.advanceToNext();
    ASSERT_TRUE(kavro::testing::spinUntil([&] { return first->done; }, std::chrono::seconds(10)));
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(session->isLoadingMovies());
    EXPECT_FALSE(session->originalTransferError().has_value());
    // No key request was ever sent, because the listing stopped before reaching the wire.
    EXPECT_EQ(requestsOf(Sim::sonyContentKeys), 0);
}

// refreshMovies returns and publishes the listing only while the recording state property does not
// show recording.
TEST_F(MovieListTest, RefreshNeedsAStoppedCamera)
{
    connect();
    // A stopped camera: the listing is returned and stays published, so a
    // movie of it can be imported.
    const QList<SonyCameraMovie> listed = runTask(session->refreshMovies(1), std::chrono::seconds(20));
    ASSERT_EQ(listed.size(), 3);
    EXPECT_EQ(session->movies(), listed);
    const int keyReads = requestsOf(Sim::sonyContentKeys);

    ptpsim::PropertySpec recording;
    recording.code = SonyCameraSession::propertyRecordingState;
    recording.dataType = 0x0002;
    recording.getSet = 0;
    recording.currentValue = ptpsim::u8Value(1);
    // With the recording state set to 1, refreshMovies fails as unconfirmedRecording.
    camera.setProperty(recording);
    EXPECT_TRUE(taskThrows(session->refreshMovies(1), Kind::unconfirmedRecording));
    // The key count is unchanged, so the refusal comes before any listing traffic.
    EXPECT_EQ(requestsOf(Sim::sonyContentKeys), keyReads);
    EXPECT_FALSE(session->wireBusy());
}

TEST_F(MovieListTest, ResolvesAStoredObjectKey)
{
    connect();
    load();
    // Entry 2 is content 20, the oldest movie in the batch.
    const SonyCameraMovie stored = session->movies()[2];
    runTask(session->disconnect(), std::chrono::seconds(10));
    connect();

    // Another connection: the same movie under a new identifier.
    const SonyCameraMovie found =
        runTask(session->resolveMovie(stored.objectKey(), 1, stored.queryTime), std::chrono::seconds(20));
    EXPECT_EQ(found.objectKey(), stored.objectKey());
    EXPECT_EQ(found.session, session->generation());
    EXPECT_NE(found.id, stored.id);
    EXPECT_EQ(found.content, stored.content);
    // Resolving asks for the batch under the stored query time, with the same parameters as the
    // first listing.
    EXPECT_EQ(requestsFor(Sim::sonyContentInfo).constLast().parameters,
              (QList<quint32> {0, 0x80000000u, 100, 1, 1}));
    // The published list now holds only the resolved movie. Resolving it again replaces that entry
    // instead of adding a second one.
    EXPECT_EQ(session->movies(), QList<SonyCameraMovie> {found});
    EXPECT_FALSE(session->wireBusy());
    // Resolving it again replaces its entry.
    runTask(session->resolveMovie(stored.objectKey(), 1, stored.queryTime), std::chrono::seconds(20));
    EXPECT_EQ(session->movies().size(), 1);

    const int listings = requestsOf(Sim::sonyContentInfo);
    // Slot 3 is refused as closed before any listing request is sent.
    EXPECT_TRUE(taskThrows(session->resolveMovie(stored.objectKey(), 3, stored.queryTime), Kind::closed));
    EXPECT_EQ(requestsOf(Sim::sonyContentInfo), listings);

    // Gone from the batch.
    ContentListSpec without = batch();
    // Index 1 is content 20, the stored movie. Without it the resolve fails as sourceChanged.
    without.contents.removeAt(1);
    putCard(camera, without);
    EXPECT_TRUE(taskThrows(session->resolveMovie(stored.objectKey(), 1, stored.queryTime), Kind::sourceChanged));
    EXPECT_FALSE(session->wireBusy());

    // The listing time moving between the listing and its check.
    putCard(camera, batch());
    camera.setHandler(Sim::sonyContentInfo, [this](const Sim::Request& request) {
        setListingTime(camera, 1, listTime + 1);
        return camera.scripted(request);
    });
    EXPECT_TRUE(taskThrows(session->resolveMovie(stored.objectKey(), 1, stored.queryTime), Kind::sourceChanged));
    EXPECT_FALSE(session->wireBusy());
}

// A fixture for confirmation, which reads the end of a listed movie's file from the card.
class ConfirmTest : public MovieListTest {
protected:
    // The listed movie of `bytes` bytes (10, 100 or 1,000), its last bytes
    // on the card.
    SonyCameraMovie listed(quint64 bytes)
    {
        // Gives each content's first file pseudo-random bytes, seeded by its content ID, so the
        // end-of-file reads have data to return.
        for (const ptpsim::ContentSpec& content : batch().contents) {
            const ptpsim::ContentFileSpec& file = content.files[0];
            camera.setContentBytes(1, content.contentID, file.fileID,
                                   ptpsim::ContentBytes::pseudoRandom(file.bytes, content.contentID));
        }
        load();
        for (const SonyCameraMovie& movie : session->movies()) {
            // The three listed sizes are distinct (10, 100 and 1,000), so the size alone picks the
            // movie.
            if (quint64(movie.bytes) == bytes)
                return movie;
        }
        ADD_FAILURE() << "no movie of " << bytes << " bytes";
        return {};
    }
};

// Each confirmation makes three listings and reads at most the last 64 bytes. For 1,000 bytes the
// read starts at 1,000 - 64 = 936. For 100 bytes it starts at 36. A 10-byte file is read whole
// from offset 0.
TEST_F(ConfirmTest, ReadsTheLastBytesBetweenThreeListings)
{
    connect();
    const struct {
        quint64 bytes;
        quint32 contentID;
        quint32 fileParameter;
        quint32 offset;
        quint32 length;
    } cases[] = {
        {10, 10, 0x01000001, 0, 10},
        {100, 20, 0x01000002, 36, 64},
        {1'000, 30, 0x01000003, 936, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const SonyCameraMovie movie = listed(c.bytes);
        const int listings = requestsOf(Sim::sonyContentInfo);
        const int pauses = int(sleeper.history().size());
        runTask(session->confirmMovie(movie), std::chrono::seconds(20));
        EXPECT_EQ(requestsOf(Sim::sonyContentInfo), listings + 3);
        const QList<Sim::Request> reads = requestsFor(Sim::sonyContentRead);
        ASSERT_FALSE(reads.isEmpty());
        EXPECT_EQ(reads.constLast().parameters,
                  (QList<quint32> {c.contentID, c.fileParameter, c.offset, 0, c.length}));
        // Among the pauses taken during this confirmation, one lasts 0.35 s.
        EXPECT_TRUE(sleeper.history().mid(pauses).contains(0.35));
        EXPECT_FALSE(session->wireBusy());
    }
}

TEST_F(ConfirmTest, MismatchesAreSourceChanged)
{
    connect();
    SonyCameraMovie movie = listed(100);
    // Builds a read handler that cuts the scripted data to `bytes` and replaces the response
    // parameters. This lets each case alter one part of the answer.
    const auto shortAnswer = [this](qsizetype bytes, QList<quint32> parameters) {
        return [this, bytes, parameters](const Sim::Request& request) {
            Sim::Reply reply = camera.scripted(request);
            reply.data = reply.data->left(bytes);
            reply.parameters = parameters;
            return reply;
        };
    };
    const struct {
        const char* label;
        Sim::Handler read;
        Kind kind;
    } cases[] = {
        {"63 bytes", shortAnswer(63, {63, 0}), Kind::sourceChanged},
        {"one response parameter", shortAnswer(64, {64}), Kind::sourceChanged},
        {"three response parameters", shortAnswer(64, {64, 0, 0}), Kind::sourceChanged},
        {"refused", [](const Sim::Request&) { return refusal(0x201D); }, Kind::response},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        camera.setHandler(Sim::sonyContentRead, c.read);
        EXPECT_TRUE(taskThrows(session->confirmMovie(movie), c.kind));
        EXPECT_FALSE(session->wireBusy());
    }
    camera.setHandler(Sim::sonyContentRead, {});

    // Another size on the card than in the listing.
    ContentListSpec grown = batch();
    grown.contents[1].files[0].bytes = 101;
    putCard(camera, grown);
    // The size on the card, 101, differs from the listed 100. The mismatch is caught before
    // reading, so the read count stays at the 4 made by the cases above.
    EXPECT_TRUE(taskThrows(session->confirmMovie(movie), Kind::sourceChanged));
    EXPECT_EQ(requestsOf(Sim::sonyContentRead), 4);
    putCard(camera, batch());

    // Refused before any camera traffic.
    const int traffic = int(camera.requests().size());
    SonyCameraMovie empty = movie;
    empty.bytes = 0;
    // Zero bytes, a user-level command, a running import, no connection and a movie from an
    // earlier connection are each refused as sourceChanged, before any camera traffic.
    EXPECT_TRUE(taskThrows(session->confirmMovie(empty), Kind::sourceChanged));
    Access::setBusy(*session, true);
    EXPECT_TRUE(taskThrows(session->confirmMovie(movie), Kind::sourceChanged));
    Access::setBusy(*session, false);
    Access::setOriginalTask(*session, CancellationToken());
    EXPECT_TRUE(taskThrows(session->confirmMovie(movie), Kind::sourceChanged));
    Access::setOriginalTask(*session, std::nullopt);
    runTask(session->disconnect(), std::chrono::seconds(10));
    EXPECT_TRUE(taskThrows(session->confirmMovie(movie), Kind::sourceChanged));
    connect();
    const int afterReconnect = int(camera.requests().size());
    // After reconnecting, the generation has changed, so the old movie is refused without a
    // request.
    EXPECT_TRUE(taskThrows(session->confirmMovie(movie), Kind::sourceChanged));
    EXPECT_EQ(int(camera.requests().size()), afterReconnect);
    EXPECT_GE(afterReconnect, traffic);
    EXPECT_EQ(requestsOf(Sim::sonyContentRead), 4);

    // The same movie listed again in this connection confirms.
    movie = listed(100);
    runTask(session->confirmMovie(movie), std::chrono::seconds(20));
}

// verifyListedMovie passes for an untouched movie. Changing any one listed field makes it fail as
// sourceChanged, while another slot makes it fail as wirelessImportUnavailable.
TEST_F(ConfirmTest, VerificationChecksEveryListedField)
{
    connect();
    const SonyCameraMovie movie = listed(1'000);
    const auto transport = Access::transport(*session);
    const QUuid generation = session->generation();
    runTask(session->verifyListedMovie(movie, transport, generation), std::chrono::seconds(20));

    const struct {
        const char* label;
        std::function<void(SonyCameraMovie&)> change;
    } cases[] = {
        {"listing time", [](SonyCameraMovie& m) { m.listingTime += 1; }},
        {"media", [](SonyCameraMovie& m) { m.mediaID[0] = 'x'; }},
        {"database", [](SonyCameraMovie& m) { m.databaseID[0] = 'x'; }},
        {"modified", [](SonyCameraMovie& m) { m.content.modified += 1; }},
        {"path", [](SonyCameraMovie& m) { m.content.filePath.append('\0'); }},
        {"connection", [](SonyCameraMovie& m) { m.session = QUuid::createUuid(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SonyCameraMovie changed = movie;
        c.change(changed);
        EXPECT_TRUE(taskThrows(session->verifyListedMovie(changed, transport, generation), Kind::sourceChanged));
        EXPECT_FALSE(session->wireBusy());
    }
    SonyCameraMovie otherSlot = movie;
    otherSlot.slot = 3;
    EXPECT_TRUE(taskThrows(session->verifyListedMovie(otherSlot, transport, generation),
                           Kind::wirelessImportUnavailable));
    EXPECT_FALSE(session->wireBusy());
}

} // namespace
} // namespace kavro
