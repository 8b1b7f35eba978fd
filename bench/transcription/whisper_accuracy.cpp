// How well the speech engine recognizes speech: word error rate and word
// timing error of KavroWhisperEngine on a script spoken by libespeak-ng, whose
// word events give every word's true start (testing/SpokenScript).
//
// It needs the real model, which cannot be generated: give the folder the
// program installed it in (the model store's "whisper-small.en-…" folder,
// holding ggml-small.en.bin). With "--generated" it writes a small model of
// random weights and measures that, which recognizes nothing but shows the
// measurement itself running.
//
// Usage: bench_whisper_accuracy <model folder | --generated> [words per minute]   (160)
// Prints the word error rate (substitutions, deletions and insertions over
// the script's words, after lowercasing and dropping punctuation) and, for
// the words recognized as spoken, the mean and largest distance of their
// start and end from the synthesizer's.

#include "testing/SpokenScript.h"
#include "testing/WhisperTestModel.h"
#include "transcription/KavroRecordingTranscriber.h"
#include "transcription/KavroWhisperEngine.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

QString normalized(const QString& word)
{
    QString out;
    for (const QChar c : word.toLower()) {
        if (c.isLetterOrNumber() || c == QLatin1Char('\''))
            out += c;
    }
    return out;
}

struct Word {
    QString text;
    double start = 0;
    double end = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::printf("usage: bench_whisper_accuracy <model folder | --generated> [words per minute]\n");
        return 2;
    }
    QString folder = QString::fromLocal8Bit(argv[1]);
    // "--generated": a small model of random weights, to see the measurement
    // itself run (it recognizes nothing).
    QTemporaryDir generated;
    if (folder == QLatin1String("--generated")) {
        folder = generated.path();
        kavro::testing::writeWhisperTestModel(QDir(folder).filePath(QString::fromLatin1(kavro::kavroSpeechModelFileName)));
    }
    const QString path = QDir(folder).filePath(QString::fromLatin1(kavro::kavroSpeechModelFileName));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("cannot open %s\n", qPrintable(path));
        return 1;
    }
    QCryptographicHash sha1(QCryptographicHash::Sha1), sha256(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 20);
        sha1.addData(block);
        sha256.addData(block);
    }
    kavro::KavroWhisperEngine engine(kavro::kavroSpeechModelManifest(
        "https://models.invalid/x", QString::fromLatin1(sha1.result().toHex()), QString::number(file.size())));
    engine.load({folder, {{QString::fromLatin1(kavro::kavroSpeechModelFileName),
                           QString::fromLatin1(sha256.result().toHex())}}});

    const QList<kavro::testing::SpokenLine> script = {
        {"Welcome back to the channel and thank you for watching"},
        {"Today we are going to build a small wooden shelf for the kitchen"},
        {"First measure the wall twice and mark the height with a pencil"},
        {"Then drill two holes and push the plugs in until they sit flat"},
        {"The brackets go on next and the screws should be tight but not forced"},
        {"Put the board on top and check that it is level from end to end"},
        {"If it leans a little you can add a thin piece of card under one side"},
        {"That is all it takes and the whole job needs less than an hour"},
        {"Let me know in the comments what you would like to see next week"},
    };
    kavro::testing::SpokenScriptOptions options;
    if (argc > 2)
        options.wordsPerMinute = std::max(80, std::atoi(argv[2]));
    QTemporaryDir dir;
    const kavro::testing::SpokenScriptMovie movie =
        kavro::testing::writeSpokenScriptMovie(dir.filePath("spoken.mp4"), script, options);
    const QString work = dir.filePath("work.caf");
    kavro::KavroRecordingTranscriber::prepareAudio(movie.path, work, movie.duration);

    const auto start = std::chrono::steady_clock::now();
    const QList<kavro::RecognitionResult> results = engine.transcribe(work, kavro::DecodingOptions{}, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<Word> reference, recognized;
    for (const auto& word : movie.words) {
        const QString text = normalized(word.word);
        if (!text.isEmpty())
            reference.push_back({text, word.start, word.end});
    }
    QString heard;
    for (const auto& result : results) {
        for (const auto& segment : result.segments) {
            for (const auto& word : segment.words) {
                heard += word.text;
                // A timed word may hold several written words ("shelf," or
                // "o'clock"): each piece keeps the word's times.
                for (const QString& piece : word.text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                    const QString text = normalized(piece);
                    if (!text.isEmpty())
                        recognized.push_back({text, word.start, word.end});
                }
            }
        }
    }

    // Levenshtein alignment of the words, then the matched pairs.
    const size_t n = reference.size(), m = recognized.size();
    std::vector<std::vector<int>> cost(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = 0; i <= n; ++i)
        cost[i][0] = int(i);
    for (size_t j = 0; j <= m; ++j)
        cost[0][j] = int(j);
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const int same = reference[i - 1].text == recognized[j - 1].text ? 0 : 1;
            cost[i][j] = std::min({cost[i - 1][j - 1] + same, cost[i - 1][j] + 1, cost[i][j - 1] + 1});
        }
    }
    double startSum = 0, endSum = 0, startMax = 0, endMax = 0;
    int matched = 0;
    for (size_t i = n, j = m; i > 0 && j > 0;) {
        const int same = reference[i - 1].text == recognized[j - 1].text ? 0 : 1;
        if (cost[i][j] == cost[i - 1][j - 1] + same) {
            if (same == 0) {
                const double s = std::abs(recognized[j - 1].start - reference[i - 1].start);
                const double e = std::abs(recognized[j - 1].end - reference[i - 1].end);
                startSum += s;
                endSum += e;
                startMax = std::max(startMax, s);
                endMax = std::max(endMax, e);
                ++matched;
            }
            --i;
            --j;
        } else if (cost[i][j] == cost[i - 1][j] + 1) {
            --i;
        } else {
            --j;
        }
    }
    std::printf("heard: %s\n", qPrintable(heard.trimmed()));
    std::printf("%.1f s of speech recognized in %.1f s; %zu words spoken, %zu recognized\n", movie.duration, seconds,
                n, m);
    std::printf("word error rate: %.3f (%d edits over %zu words)\n", n ? double(cost[n][m]) / double(n) : 0.0,
                cost[n][m], n);
    if (matched > 0) {
        std::printf("word starts of %d matched words: mean %.3f s, largest %.3f s off\n", matched,
                    startSum / matched, startMax);
        std::printf("word ends: mean %.3f s, largest %.3f s off\n", endSum / matched, endMax);
    }
    return 0;
}
