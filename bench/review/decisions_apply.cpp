// Laying saved review choices over a new plan, at a hundred times the choices
// one editing session makes, and building the review's document from the
// result: what runs on a worker after each auto edit.
//
//   plan:     an hour of recording as 2,000 sections, with word timing
//             (about 9,000 words) or without
//   choices:  100,000 hand choices (the most the saved file may hold), each
//             partly over earlier ones, every fourth with a trimmed beginning
//
// Usage: bench_decisions_apply [rounds] [choices]   (default 5, 100000)
// Prints each run and the median for each plan (goal: under a second).

#include "review/KavroReviewDecisions.h"
#include "review/KavroTimelineDocument.h"

#include <QtCore/QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace kavro;

ReviewClip section(qint64 id, double start, double end, bool keep)
{
    ReviewClip made;
    made.id = id;
    made.start = start;
    made.end = end;
    made.keep = keep;
    made.reason = QStringLiteral("planned");
    return made;
}

QList<ReviewClip> plan(bool withWords)
{
    QList<ReviewClip> planned;
    for (int i = 0; i < 2000; ++i) {
        ReviewClip clip = section(i + 1, i * 1.8, (i + 1) * 1.8, i % 3 != 0);
        if (withWords) {
            QList<PhoneAutoEditWord> words;
            for (int w = 0; w < 4; ++w)
                words.append({QStringLiteral("word"), clip.start + w * 0.4 + 0.05, clip.start + w * 0.4 + 0.35, 0.9});
            clip.words = words;
        }
        planned.append(clip);
    }
    return planned;
}

QList<ReviewClip> choicesOf(int count)
{
    QList<ReviewClip> choices;
    QRandomGenerator random(7);
    for (int i = 0; i < count; ++i) {
        const double start = double(random.bounded(359000)) / 100;
        choices.append(section(5000 + i, start, start + 0.05 + double(random.bounded(100)) / 100, i % 2 == 0));
        if (i % 4 == 0)
            choices.last().originalStart = start - 0.02;
    }
    return choices;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
    const QList<ReviewClip> choices = choicesOf(count);
    PhoneSilenceAnalysis analysis;
    analysis.fps = 30;
    analysis.levels = QList<float>(3600 * 30, 30.0f);
    for (const bool withWords : {false, true}) {
        const QList<ReviewClip> planned = plan(withWords);
        std::vector<double> seconds;
        for (int round = 0; round < rounds; ++round) {
            const auto started = std::chrono::steady_clock::now();
            const QList<ReviewClip> applied = KavroReviewDecisions::apply(planned, analysis, choices);
            const KavroTimelineDocument document =
                KavroTimelineDocument::build(applied, std::nullopt, std::nullopt, 3600, 1.0 / 30);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            seconds.push_back(took);
            std::printf("%s words, %d choices: %.3f s (%lld sections)\n", withWords ? "with" : "without", count, took,
                        static_cast<long long>(document.sections().size()));
        }
        std::sort(seconds.begin(), seconds.end());
        std::printf("%s words: median %.3f s (goal: under 1 s)\n", withWords ? "with" : "without",
                    seconds[seconds.size() / 2]);
    }
    return 0;
}
