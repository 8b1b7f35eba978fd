/*
 * Tests the pieces the transcriber rests on: the SHA-256 identity of a source file, validation of
 * word lists, conversion of timed text runs into words, and the JSON transcript cache with its
 * size limits, acceptance rules and replacement on save. Small helpers build words and runs and
 * turn a thrown Failure into its kind, so each table case compares one value. TranscriptCacheTest
 * gives each test an empty temporary folder and loads with a fixed digest and byte count. The last
 * test respawns this binary as a writer that keeps replacing the cache file, kills it at different
 * moments, and checks that a complete transcript is found every time.
 */
#include "transcription/KavroRecordingTranscriber.h"

#include "base/Files.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

#include <cmath>
#include <limits>

namespace kavro::KavroRecordingTranscriber {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Builds a word; a missing confidence stays std::nullopt, which the cache leaves out when writing.
PhoneAutoEditWord word(QString text, double start, double end, std::optional<double> confidence = std::nullopt)
{
    return {std::move(text), start, end, confidence};
}

// Runs f and returns the kind of any Failure it throws, or nothing if it returns; any other
// exception passes to the caller.
template <typename F>
std::optional<Failure::Kind> failureOf(F&& f)
{
    try {
        f();
    } catch (const Failure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// Truncates and writes data, failing the test unless every byte was written; empty data makes an
// empty file.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

TEST(TranscriptIdentity, HashesEveryByteAndRefusesEmptyFiles)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath("empty.mov");
    writeFile(empty, {});
    EXPECT_EQ(failureOf([&] { identity(empty); }), Failure::Kind::invalidSource);

    // Two and a half hashing pieces, checked against the system's sha256sum.
    QByteArray data(qsizetype(hashReadSize * 5 / 2), Qt::Uninitialized);
    // Two and a half pieces make the hash read whole pieces and a partial last one; the bytes are
    // computed from their index so the content is not uniform.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char((i * 131 + i / 7) & 0xff);
    const QString path = dir.filePath("original.mov");
    writeFile(path, data);
    QProcess sum;
    sum.start("sha256sum", {path});
    ASSERT_TRUE(sum.waitForFinished(30000));
    // sha256sum prints the digest before a space; only that first field is kept.
    const QString expected = QString::fromLatin1(sum.readAllStandardOutput()).section(' ', 0, 0);
    EXPECT_EQ(identity(path), (Identity{expected, data.size()}));

    CancellationToken cancelled;
    cancelled.cancel();
    // An already cancelled token stops hashing with CancellationError.
    EXPECT_THROW(identity(path, cancelled), CancellationError);
    // A file system error is passed on as it is, not as a transcription failure.
    EXPECT_THROW(identity(dir.filePath("missing.mov")), Error);
    // The inner handler rethrows a Failure and swallows any other Error, so failureOf returns
    // nothing only when the missing file's error is not a Failure.
    EXPECT_FALSE(failureOf([&] {
        try {
            identity(dir.filePath("missing.mov"));
        } catch (const Failure&) {
            throw;
        } catch (const Error&) {
        }
    }));
}

TEST(TranscriptWords, Validation)
{
    // These three values pin the limit at a recording of under a second, ten minutes and six
    // hours; 0.99 s is the duration checked by count below.
    EXPECT_EQ(wordLimit(600), 13'000);
    EXPECT_EQ(wordLimit(21'600), 400'000);
    EXPECT_EQ(wordLimit(0.99), 1019);

    const QList<PhoneAutoEditWord> one{word("a", 0, 1)};
    // In this table an empty list is valid only with a positive duration, words may overlap but
    // starts must not decrease, text must be at most 4,096 UTF-8 bytes and more than white space,
    // a confidence must lie in 0…1, and each start is at least 0 with its end after it and no
    // later than the duration.
    struct Case {
        const char* name;
        QList<PhoneAutoEditWord> words;
        double duration;
        bool valid;
    };
    // UTF-8 example: 2,048 copies of U+00E9 take two bytes each, so with "x" the text is 4,097
    // bytes though only 2,049 characters long, and it is refused.
    const QList<Case> cases{
        {"empty", {}, 10, true},
        {"empty, duration 0", {}, 0, false},
        {"duration negative", one, -1, false},
        {"duration NaN", one, nan, false},
        {"duration infinite", one, inf, false},
        {"overlap allowed", {word("a", 0, 1), word("b", 0.5, 0.8)}, 10, true},
        {"starts out of order", {word("a", 1.0, 1.5), word("b", 0.9, 1.2)}, 10, false},
        {"4,096 bytes", {word(QString(4096, 'x'), 0, 1)}, 10, true},
        {"4,097 bytes", {word(QString(4097, 'x'), 0, 1)}, 10, false},
        {"4,097 bytes counted in UTF-8", {word(QString(2048, QChar(0xe9)) + "x", 0, 1)}, 10, false},
        {"spaces only", {word("   ", 0, 1)}, 10, false},
        {"line break only", {word("\n\t", 0, 1)}, 10, false},
        {"confidence 1", {word("a", 0, 1, 1.0)}, 10, true},
        {"confidence 0", {word("a", 0, 1, 0.0)}, 10, true},
        {"confidence 1.0000001", {word("a", 0, 1, 1.0000001)}, 10, false},
        {"confidence -0.1", {word("a", 0, 1, -0.1)}, 10, false},
        {"confidence NaN", {word("a", 0, 1, nan)}, 10, false},
        {"start negative", {word("a", -0.1, 1)}, 10, false},
        {"end equals start", {word("a", 1, 1)}, 10, false},
        {"end at duration", {word("a", 9, 10)}, 10, true},
        {"end after duration", {word("a", 9, 10.001)}, 10, false},
        {"end infinite", {word("a", 9, inf)}, 10, false},
        {"start NaN", {word("a", nan, 1)}, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validateWords(c.words, c.duration), c.valid);
    }

    // The count limit: 1,019 words fit 0.99 s, 1,020 do not.
    QList<PhoneAutoEditWord> many(1019, word("a", 0, 0.5));
    EXPECT_TRUE(validateWords(many, 0.99));
    // The 1,020th word is refused though every word alone is valid, so the count itself is checked
    // against wordLimit(0.99).
    many.append(word("a", 0, 0.5));
    EXPECT_FALSE(validateWords(many, 0.99));
}

// Builds a run from its text, its own times, the times of the whole result it came from and an
// optional confidence.
TimedRun run(QString text, double start, double end, double resultStart, double resultEnd,
             std::optional<double> confidence = std::nullopt)
{
    return {std::move(text), start, end, resultStart, resultEnd, confidence};
}

// Times are compared to within 1e-12 because split times such as 1/9 come from division; text and
// confidence must match exactly.
void expectWords(const QList<PhoneAutoEditWord>& got, const QList<PhoneAutoEditWord>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].word, expected[i].word);
        EXPECT_NEAR(got[i].start, expected[i].start, 1e-12);
        EXPECT_NEAR(got[i].end, expected[i].end, 1e-12);
        EXPECT_EQ(got[i].confidence, expected[i].confidence);
    }
}

TEST(TranscriptWords, RunsBecomeWords)
{
    // In these expectations a run split into several words shares its span by user-perceived
    // characters and gives each word confidence 0, while a single token keeps a confidence in 0…1;
    // for "a abcdefgh" over 0…1 s, "a" holds 1 of 9 characters and ends at 1/9 s.
    struct Case {
        const char* name;
        QList<TimedRun> runs;
        QList<PhoneAutoEditWord> expected;
    };
    // A run whose own times are unusable takes them from its neighbours: an infinite start runs
    // from the result's start 3.5 to the next run's start 5.0, an empty span at 4.2 from the
    // previous end 4.0 to 5.0, and a missing or earlier next start reaches the result's end; with
    // no room inside the result it takes the whole result, and output is stably sorted by start
    // and clamped to the length.
    const QList<Case> cases{
        {"two five-letter words share a measured span",
         {run("hello world", 2, 3, 0, 10, 0.9)},
         {word("hello", 2, 2.5, 0.0), word("world", 2.5, 3, 0.0)}},
        {"one token keeps the run's confidence", {run("hello,", 2, 3, 0, 10, 0.9)}, {word("hello,", 2, 3, 0.9)}},
        {"a confidence outside 0…1 is dropped", {run("hello", 2, 3, 0, 10, 1.5)}, {word("hello", 2, 3)}},
        {"weights by characters", {run("a abcdefgh", 0, 1, 0, 10)}, {word("a", 0, 1.0 / 9, 0.0), word("abcdefgh", 1.0 / 9, 1, 0.0)}},
        {"user-perceived characters: e + combining accent counts once",
         {run(QString("e") + QChar(0x301) + " ab", 0, 3, 0, 10)},
         {word(QString("e") + QChar(0x301), 0, 1, 0.0), word("ab", 1, 3, 0.0)}},
        {"infinite start between neighbours",
         {run("x", 3.5, 4.0, 3.5, 6.0, 0.8), run("word", inf, inf, 3.5, 6.0, 0.8), run("y", 5.0, 5.5, 3.5, 6.0, 0.8)},
         {word("x", 3.5, 4.0, 0.8), word("word", 3.5, 5.0, 0.0), word("y", 5.0, 5.5, 0.8)}},
        {"empty own span",
         {run("x", 3.5, 4.0, 3.5, 6.0), run("word", 4.2, 4.2, 3.5, 6.0), run("y", 5.0, 5.5, 3.5, 6.0)},
         {word("x", 3.5, 4.0), word("word", 4.0, 5.0, 0.0), word("y", 5.0, 5.5)}},
        {"next start not finite: up to the result's end",
         {run("word", nan, nan, 1, 2), run(" ", nan, nan, 1, 2)},
         {word("word", 1, 2, 0.0)}},
        {"no room before the next run: the whole result",
         {run("a", 2.2, 2.4, 2, 3), run("word", 2.5, 2.5, 1, 2)},
         {word("word", 1, 2, 0.0), word("a", 2.2, 2.4)}},
        {"an earlier next start: up to the result's end",
         {run("a", 1.5, 1.8, 1, 2), run("word", 1.9, 1.9, 1, 2), run("b", 1.2, 1.4, 1, 2)},
         {word("b", 1.2, 1.4), word("a", 1.5, 1.8), word("word", 1.8, 2, 0.0)}},
        {"white space only is dropped, infinite times or not",
         {run(" \t\n", inf, -inf, nan, nan), run("ok", 1, 2, 0, 3)},
         {word("ok", 1, 2)}},
        {"unicode white space splits", {run(QString("a") + QChar(0x3000) + "b", 0, 2, 0, 3)}, {word("a", 0, 1, 0.0), word("b", 1, 2, 0.0)}},
        {"clamped to the recording", {run("late", 9.5, 12, 0, 12, 0.7)}, {word("late", 9.5, 10, 0.7)}},
        {"stable sort keeps equal starts in order",
         {run("b", 2, 3, 0, 10), run("a", 1, 2, 0, 10), run("c", 2, 2.5, 0, 10)},
         {word("a", 1, 2), word("b", 2, 3), word("c", 2, 2.5)}},
        {"no tokens at all", {run("  ", 1, 2, 0, 3)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every conversion here uses a recording length of 10 s.
        expectWords(words(c.runs, 10), c.expected);
    }
}

TEST(TranscriptWords, InvalidRunsFailTheConversion)
{
    struct Case {
        const char* name;
        QList<TimedRun> runs;
    };
    // Conversion fails when a result range is inverted, empty or not finite, or when a run lies
    // wholly after 10 s or wholly before 0.
    const QList<Case> cases{
        {"inverted result range", {run("ok", 1, 2, 3, 0)}},
        {"empty result range", {run("ok", 1, 2, 3, 3)}},
        {"result range not finite", {run("ok", 1, 2, 0, inf)}},
        {"a run after the recording's end", {run("ok", 11, 12, 0, 13)}},
        {"a run before 0 only", {run("ok", -2, -1, -3, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { words(c.runs, 10); }), Failure::Kind::invalidTranscript);
    }
    // The words are validated at the end: an invalid duration fails even with no words.
    EXPECT_EQ(failureOf([&] { words({}, 0); }), Failure::Kind::invalidTranscript);
}

// The digest every cache test uses: 64 lower-case hexadecimal characters, the form the cache
// accepts.
const QString kSha = QString(64, 'a');

// A cache the loader accepts at duration 10: two words ending by 1.25 s, the second without a
// confidence.
Cache sampleCache(double duration = 10)
{
    Cache cache;
    cache.identity = {kSha, 1234};
    cache.duration = duration;
    cache.provider = compatibilityProvider;
    cache.words = {word("Hello", 0.5, 1.0, 0.9), word("a/b", 1.0, 1.25)};
    return cache;
}

class TranscriptCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString folder() const { return m_dir.path(); }
    QString cacheFile() const { return cacheURL(folder(), kSha); }
    // Loads with the sample's digest and byte count, so only the duration varies between calls.
    std::optional<QList<PhoneAutoEditWord>> load(double duration = 10)
    {
        return loadCache(folder(), kSha, 1234, duration);
    }
    QTemporaryDir m_dir;
};

TEST_F(TranscriptCacheTest, SavesCompactJsonAndReadsItBack)
{
    saveCache(sampleCache(), folder());
    // The file name carries the format version and the digest.
    EXPECT_EQ(QFileInfo(cacheFile()).fileName(), "recording-transcript-v1-" + kSha + ".json");
    // Output is compact and in a fixed key order: whole numbers print without a fraction, the
    // slash is escaped and a missing confidence is left out.
    EXPECT_EQ(readSmallFile(cacheFile(), maximumCacheBytes),
              QByteArray(R"({"version":1,"identity":{"sha256":")") + kSha.toLatin1()
                  + R"(","byteCount":1234},"duration":10,"provider":"compat-asr-1.1.0-small.en-v1",)"
                    R"("words":[{"word":"Hello","start":0.5,"end":1,"confidence":0.9},{"word":"a\/b","start":1,"end":1.25}]})");
    EXPECT_EQ(load(), sampleCache().words);

    // Written by the other engine, keys in another order, spaces around.
    writeFile(cacheFile(), QByteArray(R"( {"words":[{"end":2,"start":1,"word":"x"}],"provider":"apple-speech-analyzer-en-US-final-v1",)"
                                      R"("duration":10.019,"identity":{"byteCount":1234,"sha256":")")
                               + kSha.toLatin1() + R"("},"version":1,"extra":null} )");
    // Reading ignores key order, surrounding spaces and unknown keys, and accepts a transcript
    // from the other known provider saved for 10.019 s when asked for 10 s.
    EXPECT_EQ(load(), (QList<PhoneAutoEditWord>{word("x", 1, 2)}));
}

TEST_F(TranscriptCacheTest, AcceptanceRules)
{
    struct Case {
        const char* name;
        std::function<void(Cache&)> change;
        double duration;
        bool used;
    };
    // Worked rules: 10.019 is used while 10.021 and 9.979 are not; any other provider, or the
    // right one in another case, is refused; version, digest and byte count must match; an empty
    // list is refused; and a word ending at 10.001 is refused at 10 though its saved duration
    // 10.01 is within tolerance.
    const QList<Case> cases{
        {"as written", [](Cache&) {}, 10, true},
        {"duration 0.019 s away", [](Cache&) {}, 10.019, true},
        {"duration 0.021 s away", [](Cache&) {}, 10.021, false},
        {"duration 0.021 s away the other way", [](Cache&) {}, 9.979, false},
        {"a third provider", [](Cache& c) { c.provider = "other-engine-v1"; }, 10, false},
        {"provider in another case", [](Cache& c) { c.provider = "COMPAT-ASR-1.1.0-small.en-v1"; }, 10, false},
        {"version 2", [](Cache& c) { c.version = 2; }, 10, false},
        {"another digest", [](Cache& c) { c.identity.sha256 = QString(64, 'b'); }, 10, false},
        {"another byte count", [](Cache& c) { c.identity.byteCount = 1235; }, 10, false},
        {"no words", [](Cache& c) { c.words.clear(); }, 10, false},
        {"a word 0.001 s after the current duration", [](Cache& c) { c.words.back().end = 10.001; c.duration = 10.01; },
         10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cache cache = sampleCache();
        c.change(cache);
        // Written by hand: saveCache itself refuses some of these.
        writeFile(cacheFile(), JsonWriter::encode(cache));
        EXPECT_EQ(load(c.duration).has_value(), c.used);
    }
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(loadCache(folder(), kSha, 1234, 10, cancelled), CancellationError);
    // A digest shaped like a path is simply not found; nothing is thrown.
    EXPECT_FALSE(loadCache(folder(), "../" + kSha.left(61), 1234, 10));
}

TEST_F(TranscriptCacheTest, SizeLimitsAreCheckedBeforeReading)
{
    const QByteArray json = JsonWriter::encode(sampleCache());
    // Valid JSON padded with spaces to the limit, and one byte past it.
    QByteArray padded = json + QByteArray(maximumCacheBytes - json.size(), ' ');
    // The file is exactly maximumCacheBytes long, so a file at the limit itself is accepted.
    writeFile(cacheFile(), padded);
    EXPECT_TRUE(load());
    writeFile(cacheFile(), padded + ' ');
    EXPECT_FALSE(load());

    // A sparse terabyte is refused from its size alone (reading it would take hours).
    writeFile(cacheFile(), json);
    // ftruncate extends the file to 2^40 bytes without writing them; load must refuse it on its
    // size alone.
    const int fd = ::open(QFile::encodeName(cacheFile()).constData(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, qint64(1) << 40), 0);
    ::close(fd);
    EXPECT_FALSE(load());
}

TEST_F(TranscriptCacheTest, BadFilesAreIgnoredSilently)
{
    const QByteArray json = JsonWriter::encode(sampleCache());
    const QByteArray sha = kSha.toLatin1();
    // Each malformed file gives no transcript rather than an error: empty or truncated JSON, an
    // out-of-range number, wrong value types, a fractional version, a missing identity, a
    // top-level array, 100,000 nested brackets and invalid UTF-8.
    const QList<std::pair<const char*, QByteArray>> cases{
        {"empty", {}},
        {"truncated", json.left(json.size() - 3)},
        {"1e999", QByteArray(json).replace("\"duration\":10", "\"duration\":1e999")},
        {"duration as text", QByteArray(json).replace("\"duration\":10", "\"duration\":\"10\"")},
        {"version 1.5", QByteArray(json).replace("\"version\":1", "\"version\":1.5")},
        {"words not an array", QByteArray(json).replace("\"words\":[", "\"words\":{\"a\":[").replace("]}", "]}}")},
        {"identity missing", R"({"version":1,"duration":10,"provider":"compat-asr-1.1.0-small.en-v1","words":[]})"},
        {"a list", "[" + json + "]"},
        {"deep nesting", QByteArray(100000, '[')},
        {"invalid UTF-8", QByteArray(json).replace("Hello", "\xff\xfe")},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        writeFile(cacheFile(), data);
        EXPECT_FALSE(load());
    }

    // One word of almost 64 MiB.
    QByteArray huge = R"({"version":1,"identity":{"sha256":")" + sha
        + R"(","byteCount":1234},"duration":10,"provider":"compat-asr-1.1.0-small.en-v1","words":[{"word":")";
    const QByteArray tail = R"(","start":0,"end":1}]})";
    huge += QByteArray(maximumCacheBytes - huge.size() - tail.size(), 'w') + tail;
    // The single word fills the file to the limit exactly, so the size check passes and the
    // refusal has to come from the word itself.
    ASSERT_EQ(huge.size(), maximumCacheBytes);
    writeFile(cacheFile(), huge);
    EXPECT_FALSE(load());

    // A folder, and a link to a good file elsewhere.
    QFile::remove(cacheFile());
    // A folder at the cache file's path, and then a link to a valid copy, are both refused.
    ASSERT_TRUE(QDir().mkdir(cacheFile()));
    EXPECT_FALSE(load());
    ASSERT_TRUE(QDir().rmdir(cacheFile()));
    writeFile(folder() + "/elsewhere.json", json);
    ASSERT_TRUE(QFile::link(folder() + "/elsewhere.json", cacheFile()));
    EXPECT_FALSE(load());
}

TEST_F(TranscriptCacheTest, SavingRefusesWhatCouldNotBeRead)
{
    struct Case {
        const char* name;
        std::function<void(Cache&)> change;
    };
    // Each change makes saving fail with invalidTranscript: an unknown version, no words, the
    // second word ending at 1.25 s past a duration of 1.2 s, a digest holding a path, and an
    // upper-case digest.
    const QList<Case> cases{
        {"version 2", [](Cache& c) { c.version = 2; }},
        {"no words", [](Cache& c) { c.words.clear(); }},
        {"a word after its own duration", [](Cache& c) { c.duration = 1.2; }},
        {"a digest that is a path", [](Cache& c) { c.identity.sha256 = "../" + kSha.left(61); }},
        {"upper-case digest", [](Cache& c) { c.identity.sha256 = QString(64, 'A'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cache cache = sampleCache();
        c.change(cache);
        EXPECT_EQ(failureOf([&] { saveCache(cache, folder()); }), Failure::Kind::invalidTranscript);
    }
    // A refused save leaves nothing in the folder, hidden files included.
    EXPECT_TRUE(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());

    // 400,000 valid words of 200 bytes encode to more than 64 MiB.
    Cache big = sampleCache(30'000);
    big.words = QList<PhoneAutoEditWord>(400'000, word(QString(200, 'w'), 1, 2));
    EXPECT_EQ(failureOf([&] { saveCache(big, folder()); }), Failure::Kind::invalidTranscript);

    // A transcript of the longest words that encodes to the limit exactly is
    // saved: the count made before encoding never refuses what fits.
    Cache full = sampleCache(1'000);
    // Worked limit: as many maximum-length words as fit when each costs its text plus 30 bytes,
    // then one shorter word sized to the room left, so the encoding lands exactly on
    // maximumCacheBytes.
    full.words = QList<PhoneAutoEditWord>(maximumCacheBytes / (maximumWordBytes + 30),
                                          word(QString(maximumWordBytes, 'w'), 1, 2));
    // Each further word takes 30 bytes besides its text, comma included.
    const qint64 room = maximumCacheBytes - JsonWriter::encode(full).size();
    // The room must leave a last word of at least one character and at most the maximum length.
    ASSERT_GT(room, 30);
    ASSERT_LE(room, 30 + maximumWordBytes);
    full.words.append(word(QString(room - 30, 'w'), 1, 2));
    saveCache(full, folder());
    EXPECT_EQ(QFileInfo(cacheFile()).size(), maximumCacheBytes);
    ASSERT_TRUE(QFile::remove(cacheFile()));

    CancellationToken cancelled;
    cancelled.cancel();
    // A cancelled save throws and writes no cache file.
    EXPECT_THROW(saveCache(sampleCache(), folder(), cancelled), CancellationError);
    EXPECT_FALSE(QFile::exists(cacheFile()));

    // A write error is the file system's own.
    FileSystemFaults faults(FileOperation::write);
    EXPECT_THROW(saveCache(sampleCache(), folder()), FileError);
}

// A process that keeps replacing the cache file is killed at arbitrary points
// of its writes; a new process then always finds one complete transcript.
TEST_F(TranscriptCacheTest, SurvivesAWriterKilledMidWrite)
{
    // first loads only at duration 10 and second only at 20,000, so each load below recognises
    // exactly one of them.
    Cache first = sampleCache();
    Cache second = sampleCache();
    // Large enough that a write takes a while: many points to be killed at.
    second.duration = 20'000;
    second.words = QList<PhoneAutoEditWord>(100'000, word(QString(40, 'w'), 1, 2));
    // In the child the variable names the folder; it saves first and second alternately without
    // end until the parent kills it.
    if (const QByteArray folderVariable = qgetenv("KAVRO_TRANSCRIPT_KILL_FOLDER"); !folderVariable.isEmpty()) {
        for (int i = 0;; ++i)
            saveCache(i % 2 ? second : first, QString::fromLocal8Bit(folderVariable));
    }

    const std::string program = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    const std::string filter = "--gtest_filter=TranscriptCacheTest.SurvivesAWriterKilledMidWrite";
    const std::string variable = "KAVRO_TRANSCRIPT_KILL_FOLDER=" + QFile::encodeName(folder()).toStdString();
    std::vector<char*> envp;
    // envp reuses this process's environment pointers and adds the folder variable, which stays
    // alive in variable.
    for (char** entry = environ; *entry; ++entry)
        envp.push_back(*entry);
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};

    int checked = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Removing the file first lets the wait below detect the child's first write of this
        // round.
        QFile::remove(cacheFile());
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // A loaded machine may take seconds to start the child: kill it only
        // once it has written, at a different moment of its writes each round.
        QElapsedTimer started;
        started.start();
        while (!QFile::exists(cacheFile()) && started.elapsed() < 60'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Each round waits 97 ms longer after the first write, so the kill lands at a different
        // point of the write cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(97 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (!QFile::exists(cacheFile()))
            continue; // never wrote within the minute
        const auto loaded = loadCache(folder(), kSha, 1234, 10);
        const auto loadedSecond = loadCache(folder(), kSha, 1234, 20'000);
        // Wherever the write was cut off, the file holds one of the two transcripts complete.
        EXPECT_TRUE(loaded == first.words || loadedSecond == second.words);
        ++checked;
    }
    // Every round must have seen the child write before the kill.
    EXPECT_EQ(checked, 8);
}

} // namespace
} // namespace kavro::KavroRecordingTranscriber
