/*
 * These tests drive the local speech gateway against a fake engine and check its progress texts,
 * results, errors and engine counters. Each test builds a Gateway fixture and starts
 * transcriptions as Background tasks. A test calls waitDone on a task before it reads the words
 * with take or checks the error. The concurrency tests give the fake engine a delay and use
 * spinUntil, so they can check a second call while the first one is still decoding.
 */
#include "transcription/KavroLocalWhisper.h"

#include "base/CancellationToken.h"
#include "testing/FakeSpeechEngine.h"
#include "transcription/tests/TranscriptionTestSupport.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kavro {
namespace {

using KavroRecordingTranscriber::Failure;
using testing::FakeSpeechEngine;
using testing::resultsOfWords;
using transcriptiontest::Background;
using transcriptiontest::failureKind;
using transcriptiontest::holds;
using transcriptiontest::ProgressLog;

// Stands for an unusable time or fraction in several cases below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// ProgressLog texts are compared exactly, so these strings must match the gateway's wording
// character for character.
const QString checking = QStringLiteral("Checking the local compatibility speech model…");
const QString loading = QStringLiteral("Loading the local compatibility speech model…");
const QString fullRecording = QStringLiteral("Transcribing the full recording with the local compatibility model…");
const QString passage = QStringLiteral("Rechecking a short passage on this device…");

// Member order matters: models and engine are declared before whisper, and C++ initializes members
// in declaration order. whisper's initializer reads both, so moving it up would build it from
// unconstructed members.
struct Gateway {
    QTemporaryDir models;
    std::shared_ptr<FakeSpeechEngine> engine = std::make_shared<FakeSpeechEngine>();
    // Each fixture gets a fresh temporary model directory, so no loaded or downloaded state
    // carries over between tests.
    KavroLocalWhisper whisper{engine, models.filePath("KavroVrel/LocalSpeechModels")};

    // Two default words; every test that expects a size of 2 relies on this list.
    Gateway() { engine->setResults(resultsOfWords({{"hello", 0.5, 0.9, 0.8}, {"there", 1.0, 1.4, 0.7}})); }

    QCoro::Task<QList<PhoneAutoEditWord>> run(ProgressLog& log, CancellationToken token = {}, bool isPassage = false,
                                              double duration = 10)
    {
        // No audio file exists at this path. The words the tests check come from the results set
        // on the fake engine.
        return whisper.transcribe("/nonexistent/audio.caf", isPassage, duration, log.callback(), token);
    }
};

TEST(LocalWhisper, SecondRecognitionWaitsSilentlyAndReusesTheLoadedEngine)
{
    Gateway gateway;
    // 400 ms keeps the first decode running long enough to see the second call waiting behind it.
    gateway.engine->setDelay(std::chrono::milliseconds(400));
    ProgressLog firstLog, secondLog;
    Background first(gateway.run(firstLog));
    Background second(gateway.run(secondLog));

    // Waits until the first call is really decoding; without this, the checks below would race
    // with startup.
    ASSERT_TRUE(testing::spinUntil([&] { return gateway.engine->running() == 1; }));
    EXPECT_TRUE(gateway.whisper.isRecognizing());
    EXPECT_TRUE(secondLog.texts().isEmpty()) << "a waiting call reports nothing";
    EXPECT_FALSE(second.state->done);

    ASSERT_TRUE(first.waitDone());
    ASSERT_TRUE(second.waitDone());
    EXPECT_EQ(first.take().size(), 2);
    EXPECT_EQ(second.take().size(), 2);
    // One decode at a time proves the calls are serialized, and a single load proves the second
    // call reuses the engine.
    EXPECT_EQ(gateway.engine->mostAtOnce(), 1);
    EXPECT_EQ(gateway.engine->loads(), 1);
    EXPECT_EQ(firstLog.texts(), QStringList({checking, loading, fullRecording}));
    // The second call skips the checking and loading texts because the model is already loaded
    // when it gets its turn.
    EXPECT_EQ(secondLog.texts(), QStringList({fullRecording}));
    EXPECT_FALSE(gateway.whisper.isRecognizing());
    EXPECT_TRUE(gateway.whisper.isLoaded());
    // Every transcription gets the fixed decoding settings.
    const DecodingOptions options = *gateway.engine->lastOptions();
    EXPECT_EQ(options.language, "en");
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_TRUE(options.wordTimestamps);
}

TEST(LocalWhisper, CancelledWaitingCallEndsPromptlyAndLeavesTheRunningOne)
{
    Gateway gateway;
    // 1500 ms is well past the 400 ms limit below, so the first call is surely still running when
    // the cancelled one returns.
    gateway.engine->setDelay(std::chrono::milliseconds(1500));
    ProgressLog firstLog, secondLog;
    CancellationToken secondToken;
    Background first(gateway.run(firstLog));
    Background second(gateway.run(secondLog, secondToken));
    ASSERT_TRUE(testing::spinUntil([&] { return gateway.engine->running() == 1; }));

    QElapsedTimer sinceCancel;
    secondToken.cancel();
    sinceCancel.start();
    ASSERT_TRUE(second.waitDone());
    const qint64 waited = sinceCancel.elapsed();
    EXPECT_TRUE(holds<CancellationError>(second.state->error));
    EXPECT_LT(waited, 400) << "one look every 50 ms, with slack for a loaded machine";
    EXPECT_TRUE(gateway.whisper.isRecognizing()) << "the running call still holds the recognizer";
    EXPECT_FALSE(first.state->done);

    ASSERT_TRUE(first.waitDone());
    EXPECT_EQ(first.take().size(), 2);
    // Cancelling a call that is only waiting must not send a stop to the engine that serves the
    // other call.
    EXPECT_FALSE(gateway.engine->sawStop());
    EXPECT_EQ(gateway.engine->transcriptions(), 1);
}

TEST(LocalWhisper, CancellingDuringDecodingAsksTheEngineToStop)
{
    Gateway gateway;
    // The 20 s delay exceeds the 10 s limit checked below, so finishing early shows the stop
    // request cut decoding short.
    gateway.engine->setDelay(std::chrono::seconds(20));
    ProgressLog log;
    CancellationToken token;
    Background call(gateway.run(log, token));
    ASSERT_TRUE(testing::spinUntil([&] { return gateway.engine->running() == 1; }));
    token.cancel();
    ASSERT_TRUE(call.waitDone());
    EXPECT_TRUE(holds<CancellationError>(call.state->error));
    EXPECT_TRUE(gateway.engine->sawStop());
    EXPECT_LT(call.state->endedAfterMs, 10000);
    EXPECT_FALSE(gateway.whisper.isRecognizing());
}

TEST(LocalWhisper, DownloadProgressTexts)
{
    // The fraction is clamped to [0, 1] and truncated, not rounded: 0.4567 gives 45% and 0.999
    // gives 99%. NaN and infinity give no text at all.
    const struct {
        double fraction;
        std::optional<QString> text;
    } cases[] = {
        {0.4567, "Downloading local compatibility model: 45%"},
        {1.2, "Downloading local compatibility model: 100%"},
        {-0.1, "Downloading local compatibility model: 0%"},
        {0.999, "Downloading local compatibility model: 99%"},
        {nan, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(KavroLocalWhisper::downloadProgressText(c.fraction), c.text);
    }
}

TEST(LocalWhisper, PassageWordsAreCheckedAndWholeRecordingsAreNot)
{
    const double duration = 3;
    // With a duration of 3, a passage word may end at most 0.02 s past it: 3.02 is accepted and
    // 3.021 is not. Each word must also hold one token, have a start of at least 0 and an end
    // later than its start.
    const struct {
        const char* name;
        RecognizedWordTiming word;
        bool accepted;
    } cases[] = {
        {"ends 0.02 s after the duration", {"late", 2.5, 3.02, 0.9}, true},
        {"ends later than that", {"later", 2.5, 3.021, 0.9}, false},
        {"two words in one timing", {"two words", 1.0, 1.5, 0.9}, false},
        {"surrounding white space", {"  padded ", 1.0, 1.5, 0.9}, true},
        {"negative start", {"early", -0.01, 0.5, 0.9}, false},
        {"inverted", {"backwards", 1.5, 1.0, 0.9}, false},
        {"end equal to start", {"instant", 1.0, 1.0, 0.9}, false},
        {"not a number", {"unknown", nan, 1.0, 0.9}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KavroLocalWhisper::passageWordAccepted(c.word, duration), c.accepted);

        // Through the gateway: a rejected passage word fails the whole passage;
        // the same word of a whole recording goes on to the conversion.
        Gateway gateway;
        gateway.engine->setResults(resultsOfWords({{"fine", 0.1, 0.4, 0.9}, c.word}));
        ProgressLog log;
        // The same word, run as a passage with a duration of 3 s.
        Background asPassage(gateway.run(log, {}, true, duration));
        ASSERT_TRUE(asPassage.waitDone());
        if (c.accepted)
            EXPECT_FALSE(asPassage.state->error);
        else
            EXPECT_EQ(failureKind(asPassage.state->error), Failure::Kind::invalidTranscript);
        // The passage text is logged whether the word is then accepted or rejected.
        EXPECT_TRUE(log.texts().contains(passage));

        // As a whole recording (false), every case word passes through with its text unchanged,
        // even a rejected or padded one.
        const auto runs = KavroLocalWhisper::timedRuns(resultsOfWords({c.word}), false, duration);
        ASSERT_EQ(runs.size(), 1);
        EXPECT_EQ(runs[0].text, c.word.text);
    }
}

TEST(LocalWhisper, UnusableWordTimingsAreEstimatedOrRefusedNeverACrash)
{
    // A segment [1, 3] with words whose own times are unusable: their spans
    // are estimated inside the segment with confidence 0.
    RecognitionResult estimated;
    // The three words are broken in different ways: alpha has NaN times, beta is inverted and
    // gamma is negative. The test expects all three to get spans estimated inside [1, 3], each
    // with confidence 0.
    estimated.segments.append({1.0, 3.0, {{"alpha", nan, nan, 0.9}, {"beta", 2.5, 2.0, 0.8}, {"gamma", -1, -2, 0.7}}});
    // A segment without word timings adds nothing.
    estimated.segments.append({3.0, 4.0, {}});
    {
        Gateway gateway;
        gateway.engine->setResults({estimated});
        ProgressLog log;
        Background call(gateway.run(log));
        ASSERT_TRUE(call.waitDone());
        const auto words = call.take();
        ASSERT_EQ(words.size(), 3);
        for (const PhoneAutoEditWord& word : words) {
            EXPECT_GE(word.start, 1.0);
            EXPECT_LE(word.end, 3.0);
            EXPECT_EQ(word.confidence, 0.0) << word.word.toStdString();
        }
    }
    // A segment whose own range is unusable makes the transcript invalid.
    RecognitionResult broken;
    // A NaN segment start makes the transcript invalid, even though this segment's word times are
    // fine.
    broken.segments.append({nan, 2.0, {{"word", 0.5, 1.0, 0.9}}});
    {
        Gateway gateway;
        gateway.engine->setResults({broken});
        ProgressLog log;
        Background call(gateway.run(log));
        ASSERT_TRUE(call.waitDone());
        EXPECT_EQ(failureKind(call.state->error), Failure::Kind::invalidTranscript);
        // The recognizer is released after an invalid transcript as well.
        EXPECT_FALSE(gateway.whisper.isRecognizing());
    }
    // No word timings at all: no words.
    {
        Gateway gateway;
        // A single segment [0, 2] with no words yields an empty list, not a failure.
        gateway.engine->setResults({RecognitionResult{{{0, 2, {}}}}});
        ProgressLog log;
        Background call(gateway.run(log));
        ASSERT_TRUE(call.waitDone());
        EXPECT_TRUE(call.take().isEmpty());
    }
}

TEST(LocalWhisper, FailuresFreeTheRecognizerAndKeepOrRetryTheLoad)
{
    Gateway gateway;
    ProgressLog log;

    // A failed load leaves the engine unloaded: the next call starts over.
    gateway.engine->setLoadFailure(std::make_exception_ptr(std::runtime_error("weights unreadable")));
    Background failedLoad(gateway.run(log));
    ASSERT_TRUE(failedLoad.waitDone());
    EXPECT_TRUE(holds<std::runtime_error>(failedLoad.state->error));
    EXPECT_FALSE(gateway.whisper.isLoaded());
    EXPECT_FALSE(gateway.whisper.isRecognizing());

    gateway.engine->setLoadFailure(nullptr);
    gateway.engine->setTranscribeFailure(std::make_exception_ptr(std::runtime_error("decoder broke")));
    ProgressLog retryLog;
    Background failedDecode(gateway.run(retryLog));
    ASSERT_TRUE(failedDecode.waitDone());
    EXPECT_TRUE(holds<std::runtime_error>(failedDecode.state->error));
    // Checking and loading appear again because the failed load left the engine unloaded.
    EXPECT_EQ(retryLog.texts(), QStringList({checking, loading, fullRecording}));
    EXPECT_TRUE(gateway.whisper.isLoaded()) << "an engine that throws stays loaded";
    EXPECT_FALSE(gateway.whisper.isRecognizing());

    gateway.engine->setTranscribeFailure(nullptr);
    Background works(gateway.run(log));
    ASSERT_TRUE(works.waitDone());
    EXPECT_EQ(works.take().size(), 2);
    // Two loads: the failed attempt and the retry's load. The third call reuses the engine that
    // stayed loaded after the decoder failure.
    EXPECT_EQ(gateway.engine->loads(), 2);

    // No engine at all.
    QTemporaryDir models;
    // A null engine yields a localRecognitionUnavailable failure rather than a crash.
    KavroLocalWhisper none(nullptr, models.path());
    Background unavailable(none.transcribe("/nonexistent.caf", false, 10, log.callback(), {}));
    ASSERT_TRUE(unavailable.waitDone());
    EXPECT_EQ(failureKind(unavailable.state->error), Failure::Kind::localRecognitionUnavailable);
    EXPECT_FALSE(none.isRecognizing());
}

} // namespace
} // namespace kavro
