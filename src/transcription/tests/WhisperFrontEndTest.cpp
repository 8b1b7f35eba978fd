// The recognizer's front end: the log-mel spectrogram against an independent
// numpy computation, windows against the whole computation, the model file
// reader on generated and damaged files, and the token vocabulary.

#include "testing/SpokenScript.h"
#include "testing/TestServices.h"
#include "testing/WhisperTestModel.h"
#include "transcription/KavroRecordingTranscriber.h"
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModelFile.h"
#include "transcription/WhisperTokenizer.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <numbers>
#include <random>
#include <vector>

namespace kavro {
namespace {

using testing::WhisperModelDamage;
using Kind = WhisperModelFileError::Kind;

// The reference script lives in the test data directory that the build supplies through
// KAVRO_TEST_DATA_DIR.
const QString referenceScript = QStringLiteral(KAVRO_TEST_DATA_DIR "/whisper_mel_reference.py");

// Reads the whole file as raw 8-byte doubles in host byte order and drops any trailing bytes short
// of a full value. A file that cannot be opened gives an empty vector, which the callers' size
// assertions then report.
std::vector<double> readDoubles(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<double> values(size_t(bytes.size()) / 8);
    std::memcpy(values.data(), bytes.constData(), values.size() * 8);
    return values;
}

class WhisperMelTest : public ::testing::Test {
protected:
    // Runs the reference script; an empty optional when Python with numpy is
    // missing (the test is skipped by hand, failed under scripts/test).
    std::vector<double> reference(const QStringList& arguments)
    {
        // An empty path means no interpreter with numpy was found. The caller's
        // KAVRO_REQUIRE_NUMPY decides whether that is a skip or a failure.
        const QString python = testing::pythonWithNumpy();
        if (python.isEmpty())
            return {};
        QProcess script;
        script.start(python, QStringList{referenceScript} + arguments);
        // The script gets up to 120 seconds. A timeout or a nonzero exit is recorded as a failure,
        // but the output file is still read, so the size checks that follow also fail instead of
        // reading stale data.
        EXPECT_TRUE(script.waitForFinished(120000));
        EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
        // Each caller passes the output path as its last argument, both for "filters" and for
        // "mel".
        return readDoubles(arguments.last());
    }

    bool havePython()
    {
        return !testing::pythonWithNumpy().isEmpty();
    }

    std::vector<double> referenceMel(const std::vector<float>& samples)
    {
        // The samples go to the script as raw native float32 values, 4 bytes each, with no header.
        const QString in = m_dir.filePath("samples.f32");
        QFile file(in);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * 4));
        file.close();
        return reference({"mel", in, m_dir.filePath("mel.f64")});
    }

    QTemporaryDir m_dir;
    // The front end is built from the same filterbank the test model generator writes.
    // MatchesTheNumpyReference first checks that this filterbank equals the script's.
    WhisperMel m_mel{testing::slaneyMelFilters()};
};

// FAIL() and GTEST_SKIP() both return from the enclosing function, so the macro must be used
// directly in a test body. When services are required, the failure returns before the skip is
// reached.
#define KAVRO_REQUIRE_NUMPY()                                                                  \
    do {                                                                                       \
        if (!havePython()) {                                                                   \
            if (testing::servicesRequired())                                                   \
                FAIL() << "python3 with numpy (python3-numpy) is missing";                     \
            GTEST_SKIP() << "python3 with numpy is missing";                                   \
        }                                                                                      \
    } while (false)

// The phase term hz·t, with hz rising linearly in t, gives an instantaneous frequency of 100 +
// 6900·t/seconds Hz. That sweeps from 100 Hz at the start to 7000 Hz at the end, with Gaussian
// noise of deviation 0.05 on a 0.5 amplitude. The seed makes every run identical.
std::vector<float> chirpWithNoise(double seconds, quint32 seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // The sample count is seconds × sampleRate, truncated to a whole number.
    std::vector<float> samples(size_t(seconds * WhisperMel::sampleRate));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / WhisperMel::sampleRate;
        const double hz = 100 + (7000 - 100) * t / seconds / 2;
        samples[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * t)) + noise(random);
    }
    return samples;
}

TEST_F(WhisperMelTest, MatchesTheNumpyReference)
{
    KAVRO_REQUIRE_NUMPY();

    // The generator's filterbank is the reference's.
    const std::vector<double> filters = reference({"filters", m_dir.filePath("filters.f64")});
    // Every weight must match the script's to within 1e-7. Otherwise mel differences below could
    // come from the filterbank rather than from the spectrogram.
    const QVector<float> ours = testing::slaneyMelFilters();
    ASSERT_EQ(filters.size(), size_t(ours.size()));
    for (size_t i = 0; i < filters.size(); ++i)
        ASSERT_NEAR(ours[qsizetype(i)], filters[i], 1e-7) << "weight " << i;

    // Integer division by 40 flips the sign every 40 samples, so one period is 80 samples long.
    std::vector<float> square(2 * WhisperMel::sampleRate);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 40) % 2 ? 1.0f : -1.0f; // 200 Hz, full scale
    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    // The cases cover a short signal, one longer than a single window, an all-zero input and a
    // full-scale signal.
    const std::vector<Case> cases{
        {"chirp with noise, 3 s", chirpWithNoise(3, 1)},
        {"31 s, across a window boundary", chirpWithNoise(31, 2)},
        {"digital silence", std::vector<float>(WhisperMel::sampleRate, 0.0f)},
        {"full-scale square wave", square},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> expected = referenceMel(c.samples);
        const QVector<float> actual = m_mel.whole(c.samples);
        // The features are laid out one mel band after another, each band a row of `frames`
        // values. So index i is band i / frames and frame i % frames, as the failure message
        // decodes it.
        const qint64 frames = WhisperMel::frameCount(qint64(c.samples.size()));
        ASSERT_EQ(actual.size(), frames * WhisperMel::melCount);
        ASSERT_EQ(expected.size(), size_t(actual.size()));
        double worst = 0;
        qsizetype worstAt = 0;
        for (qsizetype i = 0; i < actual.size(); ++i) {
            const double difference = std::abs(actual[i] - expected[size_t(i)]);
            if (difference > worst) {
                worst = difference;
                worstAt = i;
            }
        }
        // The tolerance is absolute, 1e-4, on the single largest difference over all bands and
        // frames.
        EXPECT_LE(worst, 1e-4) << "mel " << worstAt / frames << " frame " << worstAt % frames;
    }
}

TEST_F(WhisperMelTest, WindowsAreSlicesOfTheWholeComputation)
{
    const std::vector<float> samples = chirpWithNoise(31, 3);
    const QVector<float> whole = m_mel.whole(samples);
    const qint64 frames = WhisperMel::frameCount(qint64(samples.size()));
    // For 31 seconds this pins the frame count at 100 frames per second, 3100, plus windowFrames
    // more from the padding.
    ASSERT_EQ(frames, 3100 + WhisperMel::windowFrames);

    WhisperMemorySamples source(samples);
    // The maximum is taken once over the whole source and passed to every window.
    const float maximum = m_mel.maximum(source);
    // The offsets cover the first frame, a shift of one frame, and a window that ends at frame
    // 2999 + windowFrames, still inside the 3100 + windowFrames frames.
    for (qint64 offset : {0, 1, 2999}) {
        SCOPED_TRACE(offset);
        const QVector<float> window = m_mel.window(source, offset, maximum);
        ASSERT_EQ(window.size(), WhisperMel::melCount * WhisperMel::windowFrames);
        for (int m = 0; m < WhisperMel::melCount; ++m)
            for (int f = 0; f < WhisperMel::windowFrames; ++f)
                ASSERT_EQ(window[m * WhisperMel::windowFrames + f], whole[m * frames + offset + f])
                    << "mel " << m << " frame " << f;
    }
}

TEST_F(WhisperMelTest, NonFiniteAndHugeSamplesGiveFiniteFeatures)
{
    std::vector<float> samples = chirpWithNoise(2, 4);
    std::vector<float> silenced = samples;
    // Index 1 gets +infinity. The even indices 0, 5000 and 20000 get NaN, and index 30000 gets
    // -infinity below. The silenced copy holds zeros at all five places.
    for (size_t i : {size_t(0), size_t(1), size_t(5000), size_t(20000)}) {
        samples[i] = i % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
        silenced[i] = 0.0f;
    }
    samples[30000] = -std::numeric_limits<float>::infinity();
    silenced[30000] = 0.0f;
    // Read as silence: the same features as zeros in their place.
    EXPECT_EQ(m_mel.whole(samples), m_mel.whole(silenced));

    // Samples alternate between +FLT_MAX and -FLT_MAX, whose squares lie beyond float range. Only
    // finiteness of the output is checked here, not its values.
    std::vector<float> huge(8000, std::numeric_limits<float>::max());
    for (size_t i = 0; i < huge.size(); i += 2)
        huge[i] = -huge[i];
    for (float value : m_mel.whole(huge))
        ASSERT_TRUE(std::isfinite(value));
}

TEST_F(WhisperMelTest, ReadsTheWorkFileOfASpokenMovie)
{
    const testing::SpokenScriptMovie movie = testing::writeSpokenScriptMovie(
        m_dir.filePath("spoken.mp4"), {{"the quick brown fox jumps over the lazy dog"}, {"and then it rests"}});
    const QString workFile = m_dir.filePath("original.caf");
    // prepareAudio turns the movie's audio into the work file that WhisperWorkFileSamples reads
    // below.
    KavroRecordingTranscriber::prepareAudio(movie.path, workFile, movie.duration);

    WhisperWorkFileSamples file(workFile);
    const qint64 count = file.count();
    // The decoded sample count must lie within 0.05 seconds' worth of the movie's duration.
    EXPECT_NEAR(double(count), movie.duration * WhisperMel::sampleRate, 0.05 * WhisperMel::sampleRate);
    EXPECT_EQ(WhisperMel::frameCount(count), (count + WhisperMel::paddingSamples) / WhisperMel::hopLength);

    // All samples are read at once to build the whole computation. Windows read through the file
    // object must match it exactly.
    std::vector<float> all(static_cast<size_t>(count));
    file.read(0, count, all.data());
    const QVector<float> whole = m_mel.whole(all);
    const qint64 frames = WhisperMel::frameCount(count);
    const float maximum = m_mel.maximum(file);
    // A later window first, then an earlier one: the file is read again.
    for (qint64 offset : {200, 7}) {
        SCOPED_TRACE(offset);
        const QVector<float> window = m_mel.window(file, offset, maximum);
        for (int m = 0; m < WhisperMel::melCount; ++m)
            for (int f = 0; f < WhisperMel::windowFrames; ++f)
                ASSERT_EQ(window[m * WhisperMel::windowFrames + f], whole[m * frames + offset + f]);
    }
}

TEST(WhisperModelFileTest, ReadsGeneratedFilesOfBothValueTypes)
{
    QTemporaryDir dir;
    testing::WhisperTestModelSpec spec;
    // Only the audio context and audio state are set here. The remaining fields keep the spec's
    // defaults, which the expected hyperparameters below spell out.
    spec.audioContext = 1500;
    spec.audioState = 16;
    // Holds a copy of the first model read, so that its filterbank can be handed to WhisperMel
    // after the loop.
    std::optional<WhisperModelFile> first;
    for (bool half : {false, true}) {
        SCOPED_TRACE(half ? "float16" : "float32");
        spec.float16 = half;
        const QString path = dir.filePath(half ? "f16.bin" : "f32.bin");
        testing::writeWhisperTestModel(path, spec);
        const WhisperModelFile model = WhisperModelFile::read(path);

        // The spec's 1500 and 16 appear as the second and third values. The last value is 1 for
        // the float16 file and 0 for the float32 one.
        const WhisperHyperparameters expected{51864, 1500, 16, 2, 2, 448, 16, 2, 2, 80, half ? 1 : 0};
        EXPECT_EQ(model.hyperparameters(), expected);
        EXPECT_EQ(model.filters(), testing::slaneyMelFilters());
        EXPECT_EQ(model.vocabulary(), testing::whisperTestVocabulary());

        const QList<testing::WhisperTestTensor> written = testing::whisperTestTensors(spec);
        ASSERT_EQ(model.tensors().size(), written.size());
        // end is the byte just past the previous tensor's data. It starts at 0 only for the first
        // tensor, which skips the offset check.
        qint64 end = 0;
        for (qsizetype i = 0; i < written.size(); ++i) {
            const WhisperTensorEntry& entry = model.tensors()[i];
            ASSERT_EQ(entry.name, written[i].name);
            EXPECT_EQ(entry.dimensionCount, written[i].dimensions.size());
            for (int d = 0; d < entry.dimensionCount; ++d)
                EXPECT_EQ(entry.dimensions[size_t(d)], written[i].dimensions[d]);
            EXPECT_EQ(entry.type, written[i].float16 ? WhisperValueType::float16 : WhisperValueType::float32);
            EXPECT_EQ(entry.byteCount, entry.elementCount * (written[i].float16 ? 2 : 4));
            // Data follow the header directly: 12 bytes, the dimensions, the name.
            if (i > 0) {
                // For example, a one-dimensional tensor named "decoder.ln.bias" (15 bytes) has a
                // header of 12 + 4 + 15 = 31 bytes before its data.
                EXPECT_EQ(entry.offset, end + 12 + 4 * entry.dimensionCount + entry.name.size());
            }
            end = entry.offset + entry.byteCount;
        }
        // The last tensor's data must end exactly at the end of the file, leaving no trailing
        // bytes.
        EXPECT_EQ(end, QFileInfo(path).size());
        const WhisperTensorEntry* embedding = model.tensor("decoder.token_embedding.weight");
        ASSERT_NE(embedding, nullptr);
        // Dimensions are stored innermost first: the 16-wide state, then the 51864 rows. Unused
        // dimensions are 1.
        EXPECT_EQ(embedding->dimensions, (std::array<qint64, 4>{16, 51864, 1, 1}));
        EXPECT_EQ(embedding->type, half ? WhisperValueType::float16 : WhisperValueType::float32);
        // The positional embedding stays float32 even in the float16 file.
        EXPECT_EQ(model.tensor("encoder.positional_embedding")->type, WhisperValueType::float32);
        if (!first) {
            first = model;
        }
    }
    // The mel front end takes the file's filterbank as it is.
    EXPECT_NO_THROW(WhisperMel{first->filters()});
}

TEST(WhisperModelFileTest, DamagedFilesAreRefusedByKind)
{
    using D = WhisperModelDamage;
    const std::vector<std::pair<D, Kind>> cases{
        {D::empty, Kind::empty},
        {D::truncatedMagic, Kind::truncated},
        {D::truncatedHyperparameters, Kind::truncated},
        {D::truncatedFilterbank, Kind::truncated},
        {D::truncatedVocabulary, Kind::truncated},
        {D::truncatedTensorHeader, Kind::truncated},
        {D::truncatedTensorData, Kind::invalidTensor},
        {D::wrongMagic, Kind::wrongMagic},
        {D::vocabularyCountAboveSize, Kind::invalidVocabulary},
        {D::tokenLengthPastEnd, Kind::invalidVocabulary},
        {D::dimensionCountAboveFour, Kind::invalidTensor},
        {D::dimensionProductOverflows, Kind::invalidTensor},
        {D::tensorLargerThanRest, Kind::invalidTensor},
        {D::quantizedTensor, Kind::unsupportedType},
        {D::unknownTensorType, Kind::unsupportedType},
        {D::quantizedFile, Kind::unsupportedType},
        {D::multilingualVocabulary, Kind::notEnglishOnly},
        {D::zeroHyperparameter, Kind::invalidHyperparameter},
        {D::negativeHyperparameter, Kind::invalidHyperparameter},
        {D::nonFiniteFilter, Kind::invalidFilterbank},
        {D::duplicateTensorName, Kind::invalidTensor},
    };
    // Each damage must throw WhisperModelFileError of the listed kind, and a read that returns is
    // a failure. Note that cut-off tensor data counts as invalidTensor, while every other
    // truncation counts as truncated.
    for (const auto& [damage, kind] : cases) {
        SCOPED_TRACE(int(damage));
        QByteArray bytes = testing::whisperDamagedModel(damage);
        QBuffer buffer(&bytes);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        try {
            WhisperModelFile::read(buffer);
            ADD_FAILURE() << "read";
        } catch (const WhisperModelFileError& error) {
            // The underlying text is printed on a mismatch to help diagnosis. The user-facing
            // message must never be empty.
            EXPECT_EQ(error.kind(), kind) << error.underlying().toStdString();
            EXPECT_FALSE(error.message().isEmpty());
        }
    }
    // The undamaged small model reads.
    QByteArray bytes = testing::whisperTestModelBytes();
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_NO_THROW(WhisperModelFile::read(buffer));

    try {
        // A path that cannot be opened is reported as the unreadable kind.
        WhisperModelFile::read(QStringLiteral("/nonexistent/model.bin"));
        ADD_FAILURE() << "read";
    } catch (const WhisperModelFileError& error) {
        EXPECT_EQ(error.kind(), Kind::unreadable);
    }
}

TEST(WhisperTokenizerTest, TokensBecomeText)
{
    const WhisperTokenizer tokenizer(testing::whisperTestVocabulary());
    const auto split = testing::splitCharacterTokens;
    using T = WhisperTokenizer;
    // Start, no-timestamps, timestamp, end-of-text and no-speech tokens add no text. The four
    // split tokens produce whole UTF-8 characters only when their bytes are joined.
    const std::vector<int> tokens{T::startOfTranscript, T::noTimestamps, T::timestampBegin, 'A', split[0], split[1],
                                  split[2], split[3], 1000, T::timestampBegin + 1500, T::endOfText, T::noSpeech};
    EXPECT_EQ(tokenizer.text(tokens), QString::fromUtf8("Acaf\xC3\xA9 au \xE2\x82\xAC! t1000"));
    // The bytes are the expected text's UTF-8, 20 bytes long, because the accented letter takes
    // two bytes and the currency sign three.
    EXPECT_EQ(tokenizer.bytes(tokens).size(), 20);

    // Half a character: the bytes keep it, the text shows a replacement.
    const std::vector<int> half{split[0]};
    // The lone lead byte 0xC3 is kept as it is in the bytes. Only the text conversion turns it
    // into U+FFFD.
    EXPECT_EQ(tokenizer.bytes(half), QByteArray("caf\xC3"));
    EXPECT_EQ(tokenizer.text(half), QString::fromUtf8("caf") + QChar(QChar::ReplacementCharacter));

    // Ids give no bytes when they are negative, special tokens, timestamps, or at or past
    // vocabularySize.
    for (int id : {-1, T::endOfText, T::transcribe, T::timestampBegin, T::vocabularySize, 1 << 30})
        EXPECT_TRUE(tokenizer.bytes(id).isEmpty()) << id;
    EXPECT_TRUE(T::isTimestamp(T::timestampBegin));
    EXPECT_TRUE(T::isTimestamp(T::vocabularySize - 1));
    EXPECT_FALSE(T::isTimestamp(T::noTimestamps));
    EXPECT_FALSE(T::isTimestamp(T::vocabularySize));
    // 1500 timestamp steps equal 30 seconds, so each step is 30 / 1500 = 0.02 s.
    EXPECT_DOUBLE_EQ(T::timestampSeconds(T::timestampBegin + 1500), 30.0);
    EXPECT_EQ(T::vocabularySize, WhisperModelFile::englishVocabularySize);

    // A file's vocabulary shorter than the text range: missing ids add nothing.
    const WhisperTokenizer short_({"a", "b"});
    const std::vector<int> ids{0, 1, 2, 500};
    EXPECT_EQ(short_.text(ids), QStringLiteral("ab"));
}

} // namespace
} // namespace kavro
