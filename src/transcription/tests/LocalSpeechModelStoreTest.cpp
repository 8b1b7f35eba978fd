/*
 * Tests for LocalSpeechModelStore and the KavroLocalWhisper gateway that uses it. They cover
 * downloading model files pinned by size and by a SHA-1 or SHA-256 digest, refusing anything that
 * breaks a pin, and counting a model as installed only in its exact verified folder. They also
 * cover adopting files placed by hand, how sizes and error messages are worded, and what a crash
 * at each step leaves behind. Each test makes a Server whose fake account service answers GET
 * requests with fixed bodies, and checks results against digests from QCryptographicHash. The
 * crash tests rerun the current test in a child process that kills itself at a named step, then
 * inspect the folder it left.
 */
#include "transcription/LocalSpeechModelStore.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "testing/FakeAccountService.h"
#include "testing/FakeSpeechEngine.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/KavroWhisperEngine.h"
#include "transcription/tests/TranscriptionTestSupport.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The parent's environment is copied into each child it spawns.
extern char** environ;

namespace kavro {
namespace {

using testing::FakeAccountService;
using Reply = FakeAccountService::Reply;
using Algorithm = SpeechModelFile::DigestAlgorithm;
using transcriptiontest::Background;
using transcriptiontest::holds;
using transcriptiontest::ProgressLog;

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    // A fixed seed gives the same bytes each run, so sizes, digests and the offsets of flipped
    // bits stay the same. Each byte is the low 8 bits of one generated value.
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

// Digests from Qt's own implementation, not the one under test.
QString digestOf(const QByteArray& data, Algorithm algorithm)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(data, algorithm == Algorithm::sha1 ? QCryptographicHash::Sha1
                                                                     : QCryptographicHash::Sha256)
            .toHex());
}

Reply fileReply(const QByteArray& body)
{
    Reply reply;
    reply.body = body;
    reply.contentType = "application/octet-stream";
    return reply;
}

struct Server {
    SystemClock clock;
    FakeAccountService service{clock};

    // Appends `path` to the service's base path, so served files and redirects live on the same
    // fake service.
    QUrl url(const QString& path) const
    {
        QUrl url = service.baseURL();
        url.setPath(url.path() + u'/' + path);
        return url;
    }
    // Registers the body for GET and returns a pin with its name, exact size, algorithm, digest of
    // the body and URL, as a manifest would list it.
    SpeechModelFile serve(const QString& name, const QByteArray& body, Algorithm algorithm)
    {
        service.setReply("GET", "models/" + name, fileReply(body));
        return {name, body.size(), algorithm, digestOf(body, algorithm), url("models/" + name)};
    }
};

QStringList entries(const QString& folder)
{
    // Hidden and system entries are listed too, so a leftover dot-folder or staging folder would
    // show up in the checks.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

InstalledSpeechModel install(LocalSpeechModelStore& store, const SpeechModelManifest& manifest,
                             QList<double>* fractions = nullptr)
{
    // Gathers each progress fraction the download reports, so tests can check they rise and end at
    // 1.
    auto fraction = [fractions](double f) {
        if (fractions)
            fractions->append(f);
    };
    return testing::runTask(store.download(manifest, fraction, {}), std::chrono::seconds(60));
}

TEST(LocalSpeechModelStore, InstallsFilesPinnedBySha1OrSha256AndRecordsTheirSha256)
{
    Server server;
    const QByteArray weights = randomBytes(700'000, 1);
    const QByteArray vocabulary = randomBytes(3'000, 2);
    // A redirect from https to https is followed.
    const SpeechModelFile redirected{"vocabulary.bin", vocabulary.size(), Algorithm::sha256,
                                     digestOf(vocabulary, Algorithm::sha256), server.url("moved/vocabulary.bin")};
    server.serve("vocabulary.bin", vocabulary, Algorithm::sha256);
    Reply redirect;
    redirect.status = 302;
    redirect.location = server.url("models/vocabulary.bin").toEncoded();
    server.service.setReply("GET", "moved/vocabulary.bin", redirect);

    const struct {
        const char* name;
        SpeechModelManifest manifest;
    } cases[] = {
        {"SHA-1", {"model-sha1", {server.serve("weights.bin", weights, Algorithm::sha1)}}},
        {"SHA-256 and a redirect",
         {"model-sha256", {server.serve("weights.bin", weights, Algorithm::sha256), redirected}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        LocalSpeechModelStore store(dir.filePath("models"), server.service.clientConfiguration());
        EXPECT_FALSE(store.installedModel(c.manifest));
        QList<double> fractions;
        // Whether a file is pinned by SHA-1 or by SHA-256, the store records the SHA-256 of the
        // bytes it wrote, and it leaves only the model's folder, holding the files and the marker.
        const InstalledSpeechModel installed = install(store, c.manifest, &fractions);

        EXPECT_EQ(installed.folder, dir.filePath("models/" + c.manifest.folderName));
        EXPECT_EQ(entries(dir.filePath("models")), QStringList{c.manifest.folderName}) << "no staging folder stays";
        for (const SpeechModelFile& file : c.manifest.files) {
            QFile written(installed.folder + u'/' + file.name);
            ASSERT_TRUE(written.open(QIODevice::ReadOnly));
            const QByteArray bytes = written.readAll();
            EXPECT_EQ(installed.sha256.value(file.name), digestOf(bytes, Algorithm::sha256));
            EXPECT_EQ(bytes.size(), file.byteCount);
        }
        EXPECT_TRUE(QFile::exists(installed.folder + u'/' + QLatin1String(speechModelMarkerName)));
        ASSERT_FALSE(fractions.isEmpty());
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

        // Found again from disk, as another run of the program would.
        const auto again = LocalSpeechModelStore(dir.filePath("models")).installedModel(c.manifest);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->sha256, installed.sha256);
    }
}

TEST(LocalSpeechModelStore, InstallsNothingItCannotVerify)
{
    Server server;
    const QByteArray weights = randomBytes(300'000, 3);
    const SpeechModelFile good = server.serve("weights.bin", weights, Algorithm::sha256);
    using Kind = LocalSpeechModelError::Kind;

    SpeechModelFile wrongDigest = good;
    // The right size and algorithm with the digest of other bytes, so only the digest check can
    // refuse it.
    wrongDigest.digest = digestOf(randomBytes(10, 4), Algorithm::sha256);

    // The server sends more than the pinned size.
    SpeechModelFile oversize = good;
    // The pin says 1,000 bytes fewer than the server sends, so the download must stop on the size
    // rather than the digest.
    oversize.byteCount = weights.size() - 1000;

    // The server sends less than the pinned size.
    SpeechModelFile short_ = good;
    short_.byteCount = weights.size() + 1;

    // A redirect to the same file over plain http. The download must refuse it as a failed
    // transfer.
    Reply toHttp;
    toHttp.status = 302;
    QUrl plain = server.url("models/weights.bin");
    plain.setScheme("http");
    toHttp.location = plain.toEncoded();
    server.service.setReply("GET", "downgrade/weights.bin", toHttp);
    SpeechModelFile downgraded = good;
    downgraded.url = server.url("downgrade/weights.bin");

    // The connection drops after 100,000 of the 300,000 bytes. Either a failed transfer or a wrong
    // size is accepted for this case.
    Reply cut = fileReply(weights);
    cut.bodyBytesBeforeDrop = 100'000;
    server.service.setReply("GET", "cut/weights.bin", cut);
    SpeechModelFile cutOff = good;
    cutOff.url = server.url("cut/weights.bin");

    SpeechModelFile missing = good;
    missing.url = server.url("models/absent.bin");
    server.service.setReply("GET", "models/absent.bin", Reply::error(404, "absent"));

    // An http address in the manifest itself is refused before any request, as the request count
    // checks below.
    SpeechModelFile insecure = good;
    insecure.url = plain;

    const struct {
        const char* name;
        SpeechModelFile file;
        std::optional<Kind> kind;
    } cases[] = {
        {"wrong digest", wrongDigest, Kind::wrongDigest},
        {"oversize body", oversize, Kind::wrongSize},
        {"short body", short_, Kind::wrongSize},
        {"redirect to http", downgraded, Kind::transferFailed},
        {"cut connection", cutOff, std::nullopt},
        {"not found", missing, Kind::transferFailed},
        {"http address", insecure, Kind::invalidManifest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        LocalSpeechModelStore store(dir.filePath("models"), server.service.clientConfiguration());
        const SpeechModelManifest manifest{"model", {c.file}};
        server.service.clearRequests();
        try {
            install(store, manifest);
            ADD_FAILURE() << "installed";
        } catch (const LocalSpeechModelError& error) {
            if (c.kind)
                EXPECT_EQ(error.kind(), *c.kind);
            else
                EXPECT_TRUE(error.kind() == Kind::transferFailed || error.kind() == Kind::wrongSize);
        }
        if (c.kind != Kind::invalidManifest) {
            EXPECT_FALSE(store.installedModel(manifest));
        }
        // In every case the models folder is left empty: no partial model folder and no staging
        // folder.
        EXPECT_TRUE(entries(dir.filePath("models")).isEmpty()) << entries(dir.filePath("models")).join(' ').toStdString();
        if (c.kind == Kind::invalidManifest) {
            EXPECT_EQ(server.service.requestCount(), 0);
        }
    }
}

TEST(LocalSpeechModelStore, OnlyTheExactVerifiedFolderCounts)
{
    Server server;
    const QByteArray weights = randomBytes(50'000, 5);
    const SpeechModelManifest manifest{"model", {server.serve("weights.bin", weights, Algorithm::sha256)}};

    // A complete, verified model elsewhere.
    QTemporaryDir elsewhere;
    LocalSpeechModelStore other(elsewhere.filePath("models"), server.service.clientConfiguration());
    const InstalledSpeechModel real = install(other, manifest);

    const struct {
        const char* name;
        std::function<void(const QString& store)> arrange;
    } cases[] = {
        {"a link named like the model folder",
         [&](const QString& store) { ASSERT_TRUE(QFile::link(real.folder, store + "/model")); }},
        {"the model under another name",
         [&](const QString& store) {
             // `cp -a` keeps modes and times, so each copy matches the real model except for the
             // one change its case makes.
             ASSERT_EQ(::system(qPrintable("cp -a '" + real.folder + "' '" + store + "/model-copy'")), 0);
         }},
        {"a file replaced by a link",
         [&](const QString& store) {
             ASSERT_EQ(::system(qPrintable("cp -a '" + real.folder + "' '" + store + "/model'")), 0);
             QFile::remove(store + "/model/weights.bin");
             ASSERT_TRUE(QFile::link(real.folder + "/weights.bin", store + "/model/weights.bin"));
         }},
        {"a file of another size",
         [&](const QString& store) {
             ASSERT_EQ(::system(qPrintable("cp -a '" + real.folder + "' '" + store + "/model'")), 0);
             QFile file(store + "/model/weights.bin");
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("x");
         }},
        {"no marker",
         [&](const QString& store) {
             ASSERT_EQ(::system(qPrintable("cp -a '" + real.folder + "' '" + store + "/model'")), 0);
             QFile::remove(store + "/model/" + QLatin1String(speechModelMarkerName));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString folder = dir.filePath("models");
        ASSERT_TRUE(QDir().mkpath(folder));
        c.arrange(folder);
        LocalSpeechModelStore store(folder, server.service.clientConfiguration());
        EXPECT_FALSE(store.installedModel(manifest));

        // A download puts the verified model in its place; a link found there
        // goes, its target stays untouched.
        const InstalledSpeechModel installed = install(store, manifest);
        EXPECT_EQ(installed.folder, folder + "/model");
        EXPECT_FALSE(QFileInfo(installed.folder).isSymLink());
        EXPECT_TRUE(store.installedModel(manifest));
        EXPECT_TRUE(other.installedModel(manifest)) << "the link's target is untouched";
    }

    // A model whose pin changed is not the installed one.
    SpeechModelManifest repinned = manifest;
    // The bytes are unchanged and the new SHA-1 digest matches them, yet the model no longer
    // counts, because the recorded install is tied to its exact pin.
    repinned.files[0].digest = digestOf(weights, Algorithm::sha1);
    repinned.files[0].algorithm = Algorithm::sha1;
    EXPECT_FALSE(other.installedModel(repinned));
}

TEST(LocalSpeechModelStore, GatewayDownloadsOnFirstUseAndReportsProgress)
{
    Server server;
    const QByteArray weights = randomBytes(400'000, 6);
    const SpeechModelManifest manifest{"model", {server.serve("weights.bin", weights, Algorithm::sha1)}};
    auto engine = std::make_shared<testing::FakeSpeechEngine>(manifest);
    engine->setResults(testing::resultsOfWords({{"hello", 0.5, 0.9, 0.8}}));
    QTemporaryDir dir;
    KavroLocalWhisper whisper(engine, dir.filePath("caches/KavroVrel/LocalSpeechModels"),
                              server.service.clientConfiguration());

    // A failed download leaves the engine unloaded.
    server.service.enqueueReply("GET", "models/weights.bin", Reply::error(500, "busy"));
    ProgressLog failedLog;
    Background failed(whisper.transcribe("/nonexistent.caf", false, 10, failedLog.callback(), {}));
    ASSERT_TRUE(failed.waitDone());
    EXPECT_TRUE(holds<LocalSpeechModelError>(failed.state->error));
    EXPECT_FALSE(whisper.isLoaded());
    EXPECT_EQ(engine->loads(), 0);

    ProgressLog log;
    Background call(whisper.transcribe("/nonexistent.caf", false, 10, log.callback(), {}));
    ASSERT_TRUE(call.waitDone());
    EXPECT_EQ(call.take().size(), 1);
    const QStringList texts = log.texts();
    // The progress texts come in this order: a check, the download start, one or more percentages
    // ending at 100%, the load, then transcription.
    ASSERT_GE(texts.size(), 5);
    EXPECT_EQ(texts[0], "Checking the local compatibility speech model…");
    EXPECT_EQ(texts[1], "Downloading the local compatibility speech model for first use…");
    EXPECT_EQ(texts[texts.size() - 3], "Downloading local compatibility model: 100%");
    EXPECT_EQ(texts[texts.size() - 2], "Loading the local compatibility speech model…");
    EXPECT_EQ(texts.back(), "Transcribing the full recording with the local compatibility model…");
    for (qsizetype i = 2; i < texts.size() - 2; ++i)
        EXPECT_TRUE(texts[i].startsWith("Downloading local compatibility model: ")) << texts[i].toStdString();
    ASSERT_TRUE(engine->loadedModel());
    // The engine receives the SHA-256 of the weights even though the pin is SHA-1.
    EXPECT_EQ(engine->loadedModel()->sha256.value("weights.bin"), digestOf(weights, Algorithm::sha256));
}

// ---- a model placed by hand ---------------------------------------------------------

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The error a task threw, rethrown as a LocalSpeechModelError; nothing when it
// threw none or another one.
template <typename T>
std::optional<LocalSpeechModelError> modelErrorOf(QCoro::Task<T> task)
{
    try {
        testing::runTask(std::move(task), std::chrono::seconds(60));
    } catch (const LocalSpeechModelError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

TEST(LocalSpeechModelStore, AdoptsAModelPlacedByHandOnlyWhenItMatches)
{
    Server server;
    const QByteArray weights = randomBytes(300'000, 9);
    const SpeechModelFile pinned = server.serve("weights.bin", weights, Algorithm::sha1);
    const SpeechModelManifest manifest{"model", {pinned}};
    QByteArray flipped = weights;
    // Flips one bit in the middle, so the size stays right and only the digest can catch the
    // change.
    flipped[123'456] = char(flipped[123'456] ^ 0x01);
    QTemporaryDir elsewhere;
    writeFile(elsewhere.filePath("weights.bin"), weights);
    using Kind = LocalSpeechModelError::Kind;

    const struct {
        const char* name;
        std::function<void(const QString& placed)> place;
        std::optional<Kind> refusal;
        QString says;
    } cases[] = {
        {"the pinned file", [&](const QString& placed) { writeFile(placed, weights); }, std::nullopt, {}},
        {"one byte short", [&](const QString& placed) { writeFile(placed, weights.chopped(1)); },
         Kind::placedWrongSize, "has 299,999 bytes, but the model file has 300,000."},
        {"one byte more", [&](const QString& placed) { writeFile(placed, weights + "x"); }, Kind::placedWrongSize,
         "has 300,001 bytes"},
        {"one bit flipped", [&](const QString& placed) { writeFile(placed, flipped); }, Kind::placedWrongDigest,
         "does not match the model file's SHA-1 checksum."},
        {"a link to the pinned file",
         [&](const QString& placed) { ASSERT_TRUE(QFile::link(elsewhere.filePath("weights.bin"), placed)); },
         Kind::placedNotAFile, "is not a regular file"},
        {"a folder", [&](const QString& placed) { ASSERT_TRUE(QDir().mkpath(placed)); }, Kind::placedNotAFile,
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString folder = dir.filePath("models");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString placed = folder + "/weights.bin";
        c.place(placed);
        LocalSpeechModelStore store(folder, server.service.clientConfiguration());
        server.service.clearRequests();
        if (!c.refusal) {
            const auto adopted = testing::runTask(store.adoptPlacedModel(manifest, {}), std::chrono::seconds(60));
            ASSERT_TRUE(adopted);
            EXPECT_EQ(adopted->folder, folder + "/model");
            EXPECT_EQ(adopted->sha256.value("weights.bin"), digestOf(weights, Algorithm::sha256));
            // Adoption moves the placed file into the model folder, so only "model" remains.
            EXPECT_EQ(entries(folder), QStringList{"model"}) << "the placed name is gone, no staging folder stays";
            EXPECT_TRUE(LocalSpeechModelStore(folder).installedModel(manifest));
        } else {
            const auto error = modelErrorOf(store.adoptPlacedModel(manifest, {}));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), *c.refusal);
            // Which file, why, and what to do instead.
            EXPECT_TRUE(error->message().contains(placed + u' ' + c.says)) << error->message().toStdString();
            EXPECT_TRUE(error->message().contains(pinned.url.toString())) << error->message().toStdString();
            EXPECT_TRUE(error->message().contains("about 300 kB")) << error->message().toStdString();
            EXPECT_FALSE(store.installedModel(manifest));
            EXPECT_EQ(entries(folder), QStringList{"weights.bin"}) << "left as it was, nothing else made";
        }
        // Adoption never downloads: every case makes no request.
        EXPECT_EQ(server.service.requestCount(), 0);
    }
    EXPECT_EQ(QFile(elsewhere.filePath("weights.bin")).size(), weights.size()) << "a link's target is untouched";

    // Nothing placed: nothing adopted, nothing made.
    QTemporaryDir dir;
    LocalSpeechModelStore store(dir.path(), server.service.clientConfiguration());
    EXPECT_FALSE(testing::runTask(store.adoptPlacedModel(manifest, {}), std::chrono::seconds(60)));
    EXPECT_TRUE(entries(dir.path()).isEmpty());
}

TEST(LocalSpeechModelStore, SizesAreSaidRoughly)
{
    // Units are decimal. 487,614,201 rounds to two significant figures as 490 MB, a whole value
    // drops ".0", and counts under 1,000 are given exactly, with "byte" for 1.
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {{487'614'201, "about 490 MB"}, {1'500'000, "about 1.5 MB"}, {12'400'000, "about 12 MB"},
                 {1'000'000, "about 1 MB"},    {300'000, "about 300 kB"},   {2'540'000'000, "about 2.5 GB"},
                 {999, "999 bytes"},           {1, "1 byte"}};
    for (const auto& c : cases)
        EXPECT_EQ(LocalSpeechModelStore::approximateSize(c.bytes), c.text) << c.bytes;
}

// What the recognizer's users see when the model is not there: why, how big
// it is, and where to put it by hand; a model put there is then used without
// a download, and a wrong one is refused without one.
TEST(LocalSpeechModelStore, TheGatewaySaysHowToPlaceTheModelAndUsesAPlacedOne)
{
    Server server;
    const QByteArray weights = randomBytes(200'000, 10);
    const SpeechModelFile pinned = server.serve("weights.bin", weights, Algorithm::sha1);
    const SpeechModelManifest manifest{"model", {pinned}};
    auto engine = std::make_shared<testing::FakeSpeechEngine>(manifest);
    engine->setResults(testing::resultsOfWords({{"hello", 0.5, 0.9, 0.8}}));
    QTemporaryDir dir;
    const QString folder = dir.filePath("caches/KavroVrel/LocalSpeechModels");
    KavroLocalWhisper whisper(engine, folder, server.service.clientConfiguration());
    const auto transcription = [&] { return whisper.transcribe("/nonexistent.caf", false, 10, {}, {}); };

    // The first request gets a 503. The message names the host, the HTTP status, the model's size,
    // the file to fetch, its URL and the folder to put it in.
    server.service.enqueueReply("GET", "models/weights.bin", Reply::error(503, "busy"));
    auto refused = modelErrorOf(transcription());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), LocalSpeechModelError::Kind::transferFailed);
    EXPECT_EQ(refused->message(), "The local speech model could not be downloaded: 127.0.0.1 refused the download "
                                  "(HTTP 503). The model is about 200 kB. To install it by hand, download weights.bin "
                                  "from " + pinned.url.toString() + " and put it in " + folder + ".");

    // A placed file 10 bytes short is refused before any download or engine load, so a wrong file
    // is not silently replaced.
    writeFile(folder + "/weights.bin", weights.chopped(10));
    server.service.clearRequests();
    auto wrong = modelErrorOf(transcription());
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->kind(), LocalSpeechModelError::Kind::placedWrongSize);
    EXPECT_EQ(server.service.requestCount(), 0) << "a refused file is not downloaded over";
    EXPECT_EQ(engine->loads(), 0);

    writeFile(folder + "/weights.bin", weights);
    EXPECT_EQ(testing::runTask(transcription(), std::chrono::seconds(60)).size(), 1);
    EXPECT_EQ(server.service.requestCount(), 0);
    ASSERT_TRUE(engine->loadedModel());
    EXPECT_EQ(engine->loadedModel()->sha256.value("weights.bin"), digestOf(weights, Algorithm::sha256));
    // Using the placed file moves it into the model folder, so it is gone from where it was put.
    EXPECT_FALSE(QFile::exists(folder + "/weights.bin"));
}

// The store finds a copy of the wrong size by itself; one of the right size
// whose bytes changed since they were verified is found by the engine's check
// at load. That copy is removed with a sentence that says what to do, and the
// next run downloads it again.
TEST(LocalSpeechModelStore, AnInstalledModelChangedSinceItsCheckIsRemovedAndFetchedAgain)
{
    Server server;
    const QByteArray weights = randomBytes(200'000, 12);
    const SpeechModelFile pinned = server.serve("weights.bin", weights, Algorithm::sha256);
    const SpeechModelManifest manifest{"model", {pinned}};
    QByteArray flipped = weights;
    flipped[100'000] = char(flipped[100'000] ^ 0x01);

    QTemporaryDir dir;
    const QString folder = dir.filePath("KavroVrel/LocalSpeechModels");
    // The real engine is used here because the damage is found by its check at load, not by the
    // store.
    KavroLocalWhisper whisper(std::make_shared<KavroWhisperEngine>(manifest), folder,
                              server.service.clientConfiguration());
    const auto transcription = [&] { return whisper.transcribe("/nonexistent.caf", false, 10, {}, {}); };
    const InstalledSpeechModel installed = install(whisper.modelStore(), manifest);
    // Same size, one bit changed, so the store's size check still passes.
    writeFile(installed.folder + "/weights.bin", flipped);
    server.service.clearRequests();

    const auto damaged = modelErrorOf(transcription());
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->kind(), LocalSpeechModelError::Kind::installedDamaged);
    EXPECT_EQ(damaged->message(), "The speech model file changed after it was verified, so it was removed. Run auto "
                                  "edit again to download it. The model is about 200 kB. To install it by hand, "
                                  "download weights.bin from " + pinned.url.toString() + " and put it in " + folder
                                  + ".");
    EXPECT_FALSE(QFileInfo::exists(installed.folder));
    EXPECT_FALSE(whisper.modelStore().installedModel(manifest));
    EXPECT_EQ(server.service.requestCount(), 0);

    // Run again: downloaded anew and checked whole (these bytes are no real
    // model, so the load then fails for that reason).
    const auto again = modelErrorOf(transcription());
    EXPECT_FALSE(again && again->kind() == LocalSpeechModelError::Kind::installedDamaged);
    // The damaged copy was removed, so the next run downloads again (one request) and installs the
    // model anew.
    EXPECT_EQ(server.service.requestCount(), 1);
    EXPECT_TRUE(whisper.modelStore().installedModel(manifest));
}

// ---- crash safety ------------------------------------------------------------------

constexpr const char* childStepVariable = "KAVRO_TRANSCRIPTION_TEST_MODEL_STEP";
// These variables tell the child which step to die at and which folder to use. Their presence
// makes the test body act as the child.
constexpr const char* childFolderVariable = "KAVRO_TRANSCRIPTION_TEST_MODEL_FOLDER";

// Runs this test again in a child with `variables` set; true when SIGKILL ended it.
::testing::AssertionResult runKilledChild(const QList<std::pair<QByteArray, QByteArray>>& variables)
{
    // Runs the same test binary, filtered to this one test, so the child takes the child branch of
    // the same test body.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string program = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    for (const auto& [name, value] : variables)
        environment.push_back(name.toStdString() + "=" + value.toStdString());
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    // envp points into `environment`'s strings, which must stay alive until posix_spawn has copied
    // them.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return ::testing::AssertionFailure() << "the child did not start";
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return ::testing::AssertionFailure() << "waiting failed";
    // Only death by SIGKILL counts. A child that finishes normally, even after a failed check, is
    // a failure here.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the child was not killed (status " << status << ")";
}

TEST(LocalSpeechModelStore, KilledAtEveryWriteStepLeavesNoModelOrAWholeOne)
{
    const QByteArray weights = randomBytes(200'000, 7);
    const QByteArray vocabulary = randomBytes(5'000, 8);
    const auto manifestOf = [&](Server& server) {
        return SpeechModelManifest{"model",
                                   {server.serve("weights.bin", weights, Algorithm::sha1),
                                    server.serve("vocabulary.bin", vocabulary, Algorithm::sha256)}};
    };

    // Child branch. The parent below spawns one child per step and checks what each one leaves on
    // disk.
    if (qEnvironmentVariableIsSet(childStepVariable)) {
        // The child: install, and die at the chosen step.
        Server server;
        LocalSpeechModelStore store(qEnvironmentVariable(childFolderVariable), server.service.clientConfiguration());
        const QByteArray step = qgetenv(childStepVariable);
        // When the named step is reached, the process sends itself SIGKILL and waits in pause(),
        // so nothing after the step runs before the signal arrives.
        store.stepHook = [step](const char* reached) {
            if (step == reached) {
                ::kill(::getpid(), SIGKILL);
                for (;;)
                    ::pause();
            }
        };
        // Reaching this line means the step was never hit. The child then exits normally, and the
        // parent reports that.
        install(store, manifestOf(server));
        ADD_FAILURE() << "the child outlived its step";
        return;
    }

    const struct {
        const char* step;
        bool installed;
    } cases[] = {{"file", false}, {"files", false}, {"marker", false}, {"installed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        QTemporaryDir dir;
        const QString folder = dir.filePath("models");
        ASSERT_TRUE(runKilledChild({{childStepVariable, c.step}, {childFolderVariable, QFile::encodeName(folder)}}));

        Server server;
        const SpeechModelManifest manifest = manifestOf(server);
        LocalSpeechModelStore store(folder, server.service.clientConfiguration());
        const auto found = store.installedModel(manifest);
        EXPECT_EQ(found.has_value(), c.installed);
        if (found) {
            EXPECT_EQ(found->sha256.value("weights.bin"), digestOf(weights, Algorithm::sha256));
        }
        if (!c.installed) {
            // After an early kill, exactly one entry is left: the staging folder. The next
            // download must clear it away.
            EXPECT_EQ(entries(folder).size(), 1) << "the killed download's staging folder";
            install(store, manifest);
            EXPECT_TRUE(store.installedModel(manifest));
        }
        EXPECT_EQ(entries(folder), QStringList{"model"}) << "the next download swept what the crash left";
    }
}

TEST(LocalSpeechModelStore, KilledAtEveryStepOfAnAdoptionLosesNothingPlaced)
{
    const QByteArray weights = randomBytes(200'000, 11);
    const QByteArray vocabulary = randomBytes(5'000, 12);
    const auto manifestOf = [&](Server& server) {
        return SpeechModelManifest{"model",
                                   {server.serve("weights.bin", weights, Algorithm::sha1),
                                    server.serve("vocabulary.bin", vocabulary, Algorithm::sha256)}};
    };

    if (qEnvironmentVariableIsSet(childStepVariable)) {
        // The child: adopt what was placed, and die at the chosen step.
        Server server;
        LocalSpeechModelStore store(qEnvironmentVariable(childFolderVariable), server.service.clientConfiguration());
        const QByteArray step = qgetenv(childStepVariable);
        store.stepHook = [step](const char* reached) {
            if (step == reached) {
                ::kill(::getpid(), SIGKILL);
                for (;;)
                    ::pause();
            }
        };
        // Both files placed by hand are adopted together. The child dies at the chosen step of the
        // adoption.
        testing::runTask(store.adoptPlacedModel(manifestOf(server), {}), std::chrono::seconds(60));
        ADD_FAILURE() << "the child outlived its step";
        return;
    }

    const struct {
        const char* step;
        bool installed;
        bool placedStays;
    } cases[] = {{"placed", false, true}, {"marker", false, true}, {"installed", true, true}, {"adopted", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        QTemporaryDir dir;
        const QString folder = dir.filePath("models");
        ASSERT_TRUE(QDir().mkpath(folder));
        writeFile(folder + "/weights.bin", weights);
        writeFile(folder + "/vocabulary.bin", vocabulary);
        ASSERT_TRUE(runKilledChild({{childStepVariable, c.step}, {childFolderVariable, QFile::encodeName(folder)}}));

        Server server;
        const SpeechModelManifest manifest = manifestOf(server);
        LocalSpeechModelStore store(folder, server.service.clientConfiguration());
        EXPECT_EQ(store.installedModel(manifest).has_value(), c.installed);
        for (const auto& [name, bytes] : {std::pair{"weights.bin", weights}, std::pair{"vocabulary.bin", vocabulary}}) {
            QFile placed(folder + u'/' + QLatin1String(name));
            EXPECT_EQ(placed.exists(), c.placedStays) << name;
            if (c.placedStays && placed.open(QIODevice::ReadOnly)) {
                EXPECT_EQ(placed.readAll(), bytes) << name << " is as it was placed";
            }
        }
        if (!c.installed) {
            // After an early kill, adopting again succeeds from the placed files and clears away
            // whatever the crash left.
            const auto adopted = testing::runTask(store.adoptPlacedModel(manifest, {}), std::chrono::seconds(60));
            ASSERT_TRUE(adopted);
            EXPECT_EQ(adopted->sha256.value("weights.bin"), digestOf(weights, Algorithm::sha256));
            EXPECT_EQ(entries(folder), QStringList{"model"}) << "the next adoption swept what the crash left";
        }
        // Neither the killed adoption nor the retry makes any request.
        EXPECT_EQ(server.service.requestCount(), 0);
    }
}

} // namespace
} // namespace kavro
