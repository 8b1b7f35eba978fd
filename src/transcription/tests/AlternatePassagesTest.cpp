/*
 * Tests for rechecking chosen passages of a recording: the rules a list of windows must meet, the
 * per-window cache file the recognized words go to, pruning of that cache, moving window-relative
 * word times into source time, and the whole recheck run. The cache tests write through an
 * AlternateCacheWriter into a temporary owner folder and read back with loadAlternate. Some
 * rewrite the JSON by hand to act as another writer would. The recheck tests share one
 * spoken-script movie made once per suite and copied for each test. They drive
 * transcribeAlternates with a fake transcriber that records the audio files it is handed, so each
 * test can check progress texts, cache files and leftover work folders.
 */
#include "transcription/AlternatePassages.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "testing/FakeSpeechEngine.h"
#include "testing/SpokenScript.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/TranscriptionWorkFolders.h"
#include "transcription/tests/TranscriptionTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <limits>

namespace kavro::KavroRecordingTranscriber {
namespace {

using transcriptiontest::Background;
using transcriptiontest::failureKind;
using transcriptiontest::ProgressLog;

// A start that is not a number must make the whole list invalid.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The source every cache key uses. Tests change only the second field (999, 1001) to get a source
// that must not share this one's files.
const Identity source{QString(64, u'a'), 1000};
// Windows are checked against this length: ending at exactly 60 is allowed, ending at 60.001 is
// not.
constexpr double duration = 60;

AlternateWindow window(QString id, double start, double end)
{
    return {std::move(id), start, end};
}

TEST(AlternateWindows, Validation)
{
    QList<AlternateWindow> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.append(window(QString::number(i), i, i + 1));
    QList<AlternateWindow> thirteen = twelve;
    thirteen.append(window("12", 30, 31));
    // Each case pairs a list and a source duration with whether validateAlternateWindows accepts
    // it. Read together, the cases show these rules. An empty list is valid only with a usable
    // duration. At most 12 windows. An id may have at most 128 UTF-8 bytes: 127 'x' plus "é",
    // which takes two bytes, makes 129. An id of only spaces is refused, and ids are compared
    // exactly. Each window lasts 0.1–20 s. Windows may overlap, but their lengths may add up to at
    // most 120 s.
    const struct {
        const char* name;
        QList<AlternateWindow> windows;
        double duration;
        bool valid;
    } cases[] = {
        {"empty", {}, duration, true},
        {"empty with no duration", {}, 0, false},
        {"12 windows", twelve, duration, true},
        {"13 windows", thirteen, duration, false},
        {"an id of 128 bytes", {window(QString(128, 'x'), 1, 2)}, duration, true},
        {"an id of 129 bytes", {window(QString(127, 'x') + QString::fromUtf8("é"), 1, 2)}, duration, false},
        {"an id of spaces", {window("   ", 1, 2)}, duration, false},
        {"ids differing by a trailing space", {window("a", 1, 2), window("a ", 3, 4)}, duration, true},
        {"the same id twice", {window("a", 1, 2), window("a", 3, 4)}, duration, false},
        {"0.1 s and 20 s", {window("a", 1, 1.1), window("b", 2, 22)}, duration, true},
        {"shorter than 0.1 s", {window("a", 1, 1.0999)}, duration, false},
        {"longer than 20 s", {window("a", 1, 21.001)}, duration, false},
        {"120 s together", {window("a", 0, 20), window("b", 20, 40), window("c", 40, 60), window("d", 0, 20),
                            window("e", 20, 40), window("f", 40, 60)}, duration, true},
        {"more than 120 s", {window("a", 0, 20), window("b", 20, 40), window("c", 40, 60), window("d", 0, 20),
                             window("e", 20, 40), window("f", 40, 60), window("g", 0, 0.1)}, duration, false},
        {"ending at the duration", {window("a", 59, 60)}, duration, true},
        {"past the duration", {window("a", 59, 60.001)}, duration, false},
        {"a negative start", {window("a", -0.5, 1)}, duration, false},
        {"not a number", {window("a", nan, 1)}, duration, false},
    };
    // SCOPED_TRACE puts the case name in any failure message, so a failing row can be found among
    // the rest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validateAlternateWindows(c.windows, c.duration), c.valid);
    }
}

TEST(AlternateCacheFiles, KeyedByOwnerIdentityAndExactBounds)
{
    QTemporaryDir dir;
    const QString owner = dir.filePath("owner");
    ASSERT_TRUE(QDir().mkpath(owner));
    ASSERT_TRUE(QFile::link(owner, dir.filePath("alias")));
    // A link to the owner folder gets the same fingerprint as the folder itself, because the
    // fingerprint hashes the canonical path.
    EXPECT_EQ(ownerFingerprint(dir.filePath("alias")), ownerFingerprint(owner));
    EXPECT_EQ(ownerFingerprint(owner), sha256HexText(QFileInfo(owner).canonicalFilePath().toUtf8()));

    const QString file = alternateCacheFile(owner, source, 1.5, 3.25);
    // The file name hashes the fingerprint, the digest, the second field and the raw bit patterns
    // of both bounds, joined by '|'. So 0.0 and -0.0, or 3.25 and the next double above it, give
    // different files.
    const QString key = ownerFingerprint(owner) + "|" + source.sha256 + "|1000|"
                        + QString::number(std::bit_cast<quint64>(1.5)) + "|" + QString::number(std::bit_cast<quint64>(3.25));
    EXPECT_EQ(file, owner + "/alternate-passages-v1/window-" + sha256HexText(key.toUtf8()) + ".json");
    EXPECT_NE(alternateCacheFile(owner, source, 0.0, 3.25), alternateCacheFile(owner, source, -0.0, 3.25));
    EXPECT_NE(alternateCacheFile(owner, source, 1.5, 3.25),
              alternateCacheFile(owner, source, 1.5, std::nextafter(3.25, 4.0)));
    EXPECT_NE(alternateCacheFile(owner, source, 1.5, 3.25), alternateCacheFile(owner, {source.sha256, 1001}, 1.5, 3.25));
}

class AlternateCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        owner = dir.filePath("owner");
        ASSERT_TRUE(QDir().mkpath(owner));
    }

    // Runs the writer's task to completion, so the file exists when the call returns.
    void write(const AlternateTranscript& transcript, double sourceDuration = duration)
    {
        testing::runTask(writer.write(transcript, owner, source, sourceDuration));
    }

    // One word at the window's start, lasting 0.5 s or up to the window's end if that comes
    // sooner, from windowProvider.
    static AlternateTranscript transcript(QString id, double start, double end)
    {
        return {window(std::move(id), start, end), {{"word", start, std::min(end, start + 0.5), 0.9}},
                QLatin1String(windowProvider)};
    }

    // The file's record written by hand, as another writer could.
    void writeRecord(double start, double end, const std::function<void(nlohmann::json&)>& change)
    {
        // Encodes a valid record the way the writer does and parses it as JSON, so `change` can
        // alter one field. The result is then stored at the path this window's bounds map to.
        AlternateCache cache{alternateCacheVersion, ownerFingerprint(owner), source, duration, start, end,
                             QLatin1String(windowProvider), {{"word", start, start + 0.5, 0.9}}};
        nlohmann::json json = nlohmann::json::parse(JsonWriter::encode(cache).toStdString());
        change(json);
        const QString file = alternateCacheFile(owner, source, start, end);
        createFolder(alternateCacheFolder(owner));
        writeFileAtomically(file, QByteArray::fromStdString(json.dump()));
    }

    QTemporaryDir dir;
    QString owner;
    AlternateCacheWriter writer;
};

TEST_F(AlternateCacheTest, ReadsOnlyWhatFitsThisWindowAndSource)
{
    write(transcript("first", 2, 4));
    // Another id with the same bounds shares the file and gets its own id back.
    const auto hit = loadAlternate(owner, source, "second", duration, 2, 4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->window.id, "second");
    EXPECT_EQ(hit->provider, windowProvider);
    EXPECT_EQ(hit->words.size(), 1);
    // The stored source duration matches within a tolerance between 0.019 s and 0.021 s.
    EXPECT_TRUE(loadAlternate(owner, source, "x", duration + 0.019, 2, 4));
    EXPECT_FALSE(loadAlternate(owner, source, "x", duration + 0.021, 2, 4));
    EXPECT_FALSE(loadAlternate(owner, {source.sha256, 999}, "x", duration, 2, 4));
    // An empty id makes the window invalid, and that counts as a miss rather than an error.
    EXPECT_FALSE(loadAlternate(owner, source, "", duration, 2, 4)) << "an invalid window is a miss";

    // Each change spoils an otherwise valid record. A word ending at 6.001 goes past the window's
    // end of 6. The unchanged record at the end hits, which shows that each miss comes from its
    // change alone.
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    } misses[] = {
        {"version 2", [](nlohmann::json& j) { j["version"] = 2; }},
        {"another owner", [](nlohmann::json& j) { j["ownerFingerprint"] = std::string(64, 'b'); }},
        {"another provider", [](nlohmann::json& j) { j["provider"] = "compat-asr-1.1.0-small.en-v1"; }},
        {"a word past the window", [](nlohmann::json& j) { j["words"][0]["end"] = 6.001; }},
        {"a missing key", [](nlohmann::json& j) { j.erase("sourceDuration"); }},
        {"a wrong type", [](nlohmann::json& j) { j["start"] = "5"; }},
    };
    for (const auto& c : misses) {
        SCOPED_TRACE(c.name);
        writeRecord(5, 6, c.change);
        EXPECT_FALSE(loadAlternate(owner, source, "x", duration, 5, 6));
    }
    writeRecord(5, 6, [](nlohmann::json&) {});
    EXPECT_TRUE(loadAlternate(owner, source, "x", duration, 5, 6));

    // Sizes: 131,072 bytes are read, 131,073 and 0 are not; damaged bytes miss.
    const QString file = alternateCacheFile(owner, source, 5, 6);
    // The valid record is the base for the size cases. Spaces pad it without breaking the JSON, so
    // only the length decides: the limit hits and one byte more misses.
    const QByteArray record = readSmallFile(file, maximumAlternateCacheBytes);
    const struct {
        const char* name;
        QByteArray bytes;
        bool hit;
    } files[] = {
        {"131,072 bytes", record + QByteArray(maximumAlternateCacheBytes - record.size(), ' '), true},
        {"131,073 bytes", record + QByteArray(maximumAlternateCacheBytes + 1 - record.size(), ' '), false},
        {"empty", {}, false},
        {"a huge number", QByteArray(record).replace("\"start\":5", "\"start\":1e999"), false},
        {"deep nesting", QByteArray(100'000, '['), false},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.bytes);
        out.close();
        EXPECT_EQ(loadAlternate(owner, source, "x", duration, 5, 6).has_value(), c.hit);
    }
}

TEST_F(AlternateCacheTest, WritingRefusesWhatDoesNotFitAndKeepsTheOldFile)
{
    // Three refused writes. A word ends 0.001 s past the window. Another provider is given. 3,000
    // words of 60 characters hold 180,000 bytes of text alone, more than the 131,072 a record may
    // have. Each one throws invalidTranscript and leaves no file.
    AlternateTranscript outside = transcript("a", 2, 4);
    outside.words[0].end = 4.001;
    AlternateTranscript otherProvider = transcript("a", 2, 4);
    otherProvider.provider = "compat-asr-1.1.0-small.en-v1";
    AlternateTranscript huge = transcript("a", 2, 4);
    huge.words = QList<PhoneAutoEditWord>(3000, {QString(60, 'w'), 2, 3, 0.5});
    for (const AlternateTranscript& bad : {outside, otherProvider, huge}) {
        try {
            write(bad);
            ADD_FAILURE() << "written";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), Failure::Kind::invalidTranscript);
        }
    }
    EXPECT_FALSE(QFile::exists(alternateCacheFile(owner, source, 2, 4)));

    write(transcript("a", 2, 4));
    const QByteArray before = readSmallFile(alternateCacheFile(owner, source, 2, 4), maximumAlternateCacheBytes);
    AlternateTranscript changed = transcript("a", 2, 4);
    changed.words[0].word = "changed";
    {
        // With every write failing, the replacement throws FileError, and the file still holds the
        // earlier bytes unchanged.
        FileSystemFaults faults(FileOperation::write);
        EXPECT_THROW(write(changed), FileError);
    }
    EXPECT_EQ(readSmallFile(alternateCacheFile(owner, source, 2, 4), maximumAlternateCacheBytes), before);
}

void setModified(const QString& path, qint64 seconds)
{
    // Sets both access and modification time to `seconds`. AT_SYMLINK_NOFOLLOW sets a link's own
    // times rather than its target's.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(AlternateCacheTest, PruningDeletesTheOldestWindowFilesOnly)
{
    // 32 windows, dated 1000 + i, except two sharing the oldest date.
    QStringList files;
    for (int i = 0; i < 32; ++i) {
        write(transcript(QString::number(i), i, i + 0.5));
        files.append(alternateCacheFile(owner, source, i, i + 0.5));
    }
    for (int i = 0; i < 32; ++i)
        setModified(files[i], i < 2 ? 500 : 1000 + i);
    // Things that are never counted or deleted.
    const QString folder = alternateCacheFolder(owner);
    const QString digits(64, 'c');
    // These decoys are regular files older than every window file. Their names are one digit
    // short, use an upper-case extension or have another prefix, so they must be neither counted
    // nor deleted.
    const QStringList decoys{folder + "/window-" + digits.left(63) + ".json", folder + "/window-" + digits + ".JSON",
                             folder + "/other-" + digits + ".json"};
    for (const QString& decoy : decoys) {
        writeFileAtomically(decoy, "{}");
        setModified(decoy, 1);
    }
    // A folder and a link with well-formed window names must also be left alone. The link points
    // at files[5], which also stays.
    ASSERT_TRUE(QDir().mkpath(folder + "/window-" + QString(64, 'd') + ".json"));
    ASSERT_TRUE(QFile::link(files[5], folder + "/window-" + QString(64, 'e') + ".json"));

    // The 33rd write: the first listed of the two oldest goes.
    const QStringList listing = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Two files tie for the oldest time, and the one the directory listing gives first is the one
    // that goes.
    const QString firstListed = listing.indexOf(QFileInfo(files[0]).fileName())
                                        < listing.indexOf(QFileInfo(files[1]).fileName())
                                    ? files[0]
                                    : files[1];
    // The 33rd file pushes the count over the limit, so exactly one of the 32 earlier files is
    // deleted.
    write(transcript("new", 40, 40.5));
    for (const QString& file : files)
        EXPECT_EQ(QFile::exists(file), file != firstListed) << file.toStdString();
    for (const QString& decoy : decoys)
        EXPECT_TRUE(QFile::exists(decoy));
    EXPECT_TRUE(QFileInfo(folder + "/window-" + QString(64, 'd') + ".json").isDir());
    EXPECT_TRUE(QFileInfo(folder + "/window-" + QString(64, 'e') + ".json").isSymLink());

    // The byte limit: window files left by another writer that are too big
    // to read still count; the oldest go until 4 MiB are left.
    QTemporaryDir other;
    const QString bigFolder = alternateCacheFolder(other.path());
    createFolder(bigFolder);
    // Three 2,000,000-byte files dated 100, 101 and 102, plus the new record, come to about 6 MB,
    // which is over 4 MiB (4,194,304 bytes). Deleting the oldest leaves about 4,000,000 bytes plus
    // the small record, so only file 0 goes and three files remain.
    for (int i = 0; i < 3; ++i) {
        const QString big = bigFolder + "/window-" + QString(63, 'a') + QString::number(i) + ".json";
        writeFileAtomically(big, QByteArray(2'000'000, ' '));
        setModified(big, 100 + i);
    }
    testing::runTask(writer.write(transcript("small", 1, 2), other.path(), source, duration));
    EXPECT_FALSE(QFile::exists(bigFolder + "/window-" + QString(63, 'a') + "0.json"));
    EXPECT_TRUE(QFile::exists(bigFolder + "/window-" + QString(63, 'a') + "1.json"));
    EXPECT_EQ(QDir(bigFolder).entryList(QDir::Files).size(), 3);
}

TEST(AlternateWords, MovedIntoSourceTime)
{
    const AlternateWindow w = window("w", 0.1, 0.4);
    // Ends exactly at the window's end, although 0.3 + 0.1 rounds above 0.4.
    const auto moved = shiftWindowWords({{"end", 0.2, 0.3, 0.8}}, w, duration);
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(moved[0].end, 0.4);
    EXPECT_DOUBLE_EQ(moved[0].start, 0.30000000000000004);
    EXPECT_EQ(moved[0].confidence, 0.8);
    try {
        // The window lasts 0.3 s, so a word ending at 0.31 is over the window's end by more than
        // rounding and is refused rather than clamped.
        shiftWindowWords({{"late", 0.2, 0.31, 0.8}}, w, duration);
        ADD_FAILURE() << "moved";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Failure::Kind::invalidTranscript);
    }
}

// ---- the recheck run -----------------------------------------------------------

class AlternateRecheckTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Built once for the suite, because making the movie is slow. Tests copy it rather than
        // use it directly, since some change the copy's modification time.
        s_dir = new QTemporaryDir;
        s_movie = new testing::SpokenScriptMovie(testing::writeSpokenScriptMovie(
            s_dir->filePath("spoken.mp4"), {{"one two three", 0.5}, {"four five six", 0.5}}));
    }
    static void TearDownTestSuite()
    {
        delete s_movie;
        delete s_dir;
    }
    void SetUp() override
    {
        movie = dir.filePath("original.mp4");
        ASSERT_TRUE(QFile::copy(s_movie->path, movie));
        owner = dir.filePath("owner");
        // Two overlapping windows, so each is cut and recognized on its own.
        windows = {window("first", 0.5, 1.5), window("second", 1.2, 2.0)};
    }

    // Answers one word per window, 0.1…0.3 s into it, and notes the files.
    WindowTranscriber transcriber()
    {
        // The fake recognizer returns window-relative times. Window 0.5–1.5 gives a start of 0.5 +
        // 0.1 = 0.6, and window 1.2–2.0 gives an end of 1.2 + 0.3 = 1.5.
        return [this](QString audio, double length) -> QCoro::Task<QList<PhoneAutoEditWord>> {
            audioFiles.append(QFileInfo(audio).fileName());
            EXPECT_TRUE(QFile::exists(audio));
            if (onRecognize)
                onRecognize();
            co_return QList<PhoneAutoEditWord>{{"word", 0.1, std::min(0.3, length), 0.9}};
        };
    }

    Background<QList<AlternateTranscript>> run(ProgressLog& log, IsCurrent isCurrent = {})
    {
        return Background(transcribeAlternates({whisper, folders, writer}, movie, owner, windows, std::nullopt,
                                               std::move(isCurrent), log.callback(), transcriber(), {}));
    }

    // Only folders with alternateWorkFolderPrefix count here, because other kinds of work folder
    // may share the owner folder.
    QStringList workFolders() const
    {
        QStringList found;
        for (const QString& name : QDir(owner).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (name.startsWith(alternateWorkFolderPrefix))
                found.append(name);
        return found;
    }
    QStringList cacheFiles() const { return QDir(alternateCacheFolder(owner)).entryList(QDir::Files); }

    QTemporaryDir dir;
    QString movie;
    QString owner;
    QList<AlternateWindow> windows;
    QStringList audioFiles;
    std::function<void()> onRecognize;
    QTemporaryDir models;
    KavroLocalWhisper whisper{std::make_shared<testing::FakeSpeechEngine>(), models.path()};
    TranscriptionWorkFolders folders;
    AlternateCacheWriter writer;

    static QTemporaryDir* s_dir;
    static testing::SpokenScriptMovie* s_movie;
};

QTemporaryDir* AlternateRecheckTest::s_dir = nullptr;
testing::SpokenScriptMovie* AlternateRecheckTest::s_movie = nullptr;

TEST_F(AlternateRecheckTest, RechecksThenAnswersFromTheCache)
{
    ProgressLog log;
    auto first = run(log);
    ASSERT_TRUE(first.waitDone());
    const auto results = first.take();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].window, windows[0]);
    EXPECT_EQ(results[1].window, windows[1]);
    EXPECT_EQ(results[0].provider, windowProvider);
    EXPECT_DOUBLE_EQ(results[0].words[0].start, 0.6);
    EXPECT_DOUBLE_EQ(results[1].words[0].end, 1.5);
    EXPECT_EQ(log.texts(), QStringList({"Rechecking passage 1 of 2 locally…", "Rechecking passage 2 of 2 locally…"}));
    // Each window is cut into its own numbered audio file, and the work folder holding them is
    // gone once the run ends.
    EXPECT_EQ(audioFiles, QStringList({"window-0.caf", "window-1.caf"}));
    EXPECT_TRUE(workFolders().isEmpty());
    EXPECT_EQ(cacheFiles().size(), 2);

    // Everything cached: no text, no folder, no recognition; other ids answered.
    windows[0].id = "renamed";
    QStringList made;
    // A fault hook that always returns 0 only watches operations. It records any folder creation
    // or write the cached run makes.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::createFolder || operation == FileOperation::write)
            made.append(path);
        return 0;
    });
    ProgressLog again;
    int asked = 0;
    auto second = run(again, [&asked]() -> QCoro::Task<bool> {
        ++asked;
        co_return true;
    });
    ASSERT_TRUE(second.waitDone());
    const auto cached = second.take();
    EXPECT_EQ(cached[0].window.id, "renamed");
    EXPECT_EQ(cached[1].words, results[1].words);
    EXPECT_TRUE(again.texts().isEmpty());
    EXPECT_TRUE(made.isEmpty()) << made.join(' ').toStdString();
    // The count stays at 2 from the first run, so nothing was recognized again.
    EXPECT_EQ(audioFiles.size(), 2);
    EXPECT_EQ(asked, 2 + 2 + 1 + 1) << "start, before the windows, each window, the end and the return";
}

TEST_F(AlternateRecheckTest, EndsWithoutCachingWhenTheSourceOrContextChanges)
{
    const struct {
        const char* name;
        std::function<void(AlternateRecheckTest&)> arrange;
        Failure::Kind kind;
    } cases[] = {
        {"the source touched between windows",
         [](AlternateRecheckTest& t) {
             t.onRecognize = [&t] {
                 if (t.audioFiles.size() == 1)
                     setModified(t.movie, 12345);
             };
         },
         Failure::Kind::sourceChanged},
        {"the context stale after the last window",
         [](AlternateRecheckTest& t) {
             // No hook here. Instead, isCurrent, set below, turns false once both windows have
             // been recognized.
             t.onRecognize = {};
         },
         Failure::Kind::staleContext},
        {"an invalid list", [](AlternateRecheckTest& t) { t.windows.append(window("first", 3, 4)); },
         Failure::Kind::invalidAlternateWindows},
        {"a movie without a usable duration",
         [](AlternateRecheckTest& t) {
             ASSERT_TRUE(QFile::remove(t.movie));
             ASSERT_TRUE(QFile::copy(QStringLiteral(KAVRO_TEST_DATA_DIR "/zero-duration.mp4"), t.movie));
         },
         Failure::Kind::invalidAlternateWindows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's state carries over between loop passes, so the movie, windows and recorded
        // files are reset each time.
        audioFiles.clear();
        QFile::remove(movie);
        ASSERT_TRUE(QFile::copy(s_movie->path, movie));
        windows = {window("first", 0.5, 1.5), window("second", 1.2, 2.0)};
        c.arrange(*this);
        ProgressLog log;
        IsCurrent isCurrent;
        if (c.kind == Failure::Kind::staleContext) {
            isCurrent = [this]() -> QCoro::Task<bool> { co_return audioFiles.size() < 2; };
        }
        auto call = run(log, isCurrent);
        ASSERT_TRUE(call.waitDone());
        EXPECT_EQ(failureKind(call.state->error), c.kind);
        // In every case nothing is cached, not even a window finished before the failure, and no
        // work folder is left.
        EXPECT_TRUE(cacheFiles().isEmpty());
        EXPECT_TRUE(workFolders().isEmpty());
    }
}

TEST_F(AlternateRecheckTest, AFailingCacheWriteEndsTheRun)
{
    FileSystemFaults faults([](FileOperation operation, const QString& path) {
        // Only writes into the cache folder fail. Cutting and recognizing the audio still work, so
        // both windows are recognized before the error ends the run.
        return operation == FileOperation::write && path.contains("alternate-passages-v1") ? EIO : 0;
    });
    ProgressLog log;
    auto call = run(log);
    ASSERT_TRUE(call.waitDone());
    EXPECT_TRUE(transcriptiontest::holds<FileError>(call.state->error));
    EXPECT_EQ(audioFiles.size(), 2);
    EXPECT_TRUE(workFolders().isEmpty());
}

TEST_F(AlternateRecheckTest, SweepsStaleWorkFoldersButNotOwnedOnes)
{
    ASSERT_TRUE(QDir().mkpath(owner));
    // A leftover folder with this run's prefix and a UUID name, as a crashed run would leave it.
    const QString stale = owner + "/asr-alternate-work-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(QDir().mkpath(stale));
    // A work folder of a recheck of this process that is still running.
    const TranscriptionWorkFolders::Lease running = folders.create(owner, alternateWorkFolderPrefix);
    const QString transcriptionFolder = owner + "/asr-work-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(QDir().mkpath(transcriptionFolder));

    ProgressLog log;
    auto call = run(log);
    ASSERT_TRUE(call.waitDone());
    EXPECT_FALSE(call.state->error);
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_TRUE(QFileInfo::exists(running.path()));
    EXPECT_TRUE(QFileInfo::exists(transcriptionFolder)) << "only its own kind of folder is swept";
}

TEST_F(AlternateRecheckTest, TheGatewayRecognizesInPassageMode)
{
    auto engine = std::make_shared<testing::FakeSpeechEngine>();
    engine->setResults(testing::resultsOfWords({{"word", 0.1, 0.3, 0.9}}));
    KavroLocalWhisper gateway(engine, models.path());
    ProgressLog log;
    // With no transcriber given, the gateway's engine recognizes the passage itself. Its word at
    // 0.1 moves by the window's 0.5 s start to 0.6.
    auto call = Background(transcribeAlternates({gateway, folders, writer}, movie, owner, {windows[0]},
                                                std::nullopt, {}, log.callback(), std::nullopt, {}));
    ASSERT_TRUE(call.waitDone());
    const auto results = call.take();
    ASSERT_EQ(results.size(), 1);
    EXPECT_DOUBLE_EQ(results[0].words[0].start, 0.6);
    EXPECT_TRUE(log.texts().contains("Rechecking a short passage on this device…"));
    EXPECT_EQ(engine->transcriptions(), 1);
}

} // namespace
} // namespace kavro::KavroRecordingTranscriber
