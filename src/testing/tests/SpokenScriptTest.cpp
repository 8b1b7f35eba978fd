// The spoken-script movie: what ffprobe reads of it, and that its words lie
// where the voice is.
#include "testing/MovieInspection.h"
#include "testing/SpokenScript.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace kavro::testing {
namespace {

double rmsOf(const DecodedAudio& audio, double from, double to)
{
    const auto begin = qsizetype(std::max(0.0, from) * audio.sampleRate);
    const auto end = std::min(audio.samples.size(), qsizetype(to * audio.sampleRate));
    double sum = 0;
    for (qsizetype i = begin; i < end; ++i)
        sum += double(audio.samples[i]) * audio.samples[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0;
}

TEST(SpokenScript, WordsLieWhereTheVoiceIs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The gap between "studio" (word 5, the last of the first line) and "Today" (word 6) is later
    // checked against the first line's 1.0.
    const QList<SpokenLine> lines{{QStringLiteral("Hello and welcome to the studio"), 1.0},
                                  {QStringLiteral("Today we talk about silence"), 0.6}};
    const SpokenScriptMovie movie = writeSpokenScriptMovie(dir.filePath(QStringLiteral("spoken.mp4")), lines);

    QStringList words;
    for (const PhoneAutoEditWord& word : movie.words)
        words.append(word.word);
    EXPECT_EQ(words.join(u' '), QStringLiteral("Hello and welcome to the studio Today we talk about silence"));
    for (qsizetype i = 0; i < movie.words.size(); ++i) {
        const PhoneAutoEditWord& word = movie.words[i];
        EXPECT_LT(word.start, word.end) << word.word.toStdString();
        // Every word must start at least 0.5 s in. The silence check on 0.05 to 0.45 s below looks
        // inside this lead-in.
        EXPECT_GE(word.start, 0.5) << word.word.toStdString(); // the lead-in
        if (i > 0) {
            // The 1e-9 slack lets adjacent words share a boundary despite floating-point rounding.
            EXPECT_LE(movie.words[i - 1].end, word.start + 1e-9) << word.word.toStdString();
        }
    }
    // The pause between the lines, exactly as asked.
    EXPECT_NEAR(movie.words[6].start - movie.words[5].end, 1.0, 0.01);

    const ProbedMovie probed = ffprobe(movie.path);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1);
    ASSERT_EQ(probed.ofType(QStringLiteral("audio")).size(), 1);
    EXPECT_EQ(probed.ofType(QStringLiteral("video")).first().codecName, QStringLiteral("h264"));
    EXPECT_EQ(probed.ofType(QStringLiteral("audio")).first().codecName, QStringLiteral("aac"));
    EXPECT_NEAR(probed.duration, movie.duration, 0.1);

    // Voice inside every word, digital silence in the pauses.
    const DecodedAudio audio = decodeAudio(movie.path);
    // rmsOf turns seconds into sample indices with this rate, so it must match the movie's or
    // every window would land in the wrong place.
    ASSERT_EQ(audio.sampleRate, movie.sampleRate);
    for (const PhoneAutoEditWord& word : movie.words)
        EXPECT_GT(rmsOf(audio, word.start, word.end), 0.02) << word.word.toStdString();
    EXPECT_LT(rmsOf(audio, 0.05, 0.45), 0.001);
    // The pause is shrunk by 0.05 s on each side so the edges of the neighbouring words stay out
    // of the silence check.
    EXPECT_LT(rmsOf(audio, movie.words[5].end + 0.05, movie.words[6].start - 0.05), 0.001);
}

} // namespace
} // namespace kavro::testing
