// One frame of the teleprompter canvas: a timer tick plus a paint of a
// 1920 × 1080 canvas showing a 40,000-character script at 180 points,
// mirrored, playing, mid-script, into an image on the offscreen platform;
// against drawing a pre-rendered 1920 × 1080 image of the same frame (the
// least any frame can cost), in the same run. Printed at the end: the ratio
// of the two means (goal: at most 4) and the frame's share of the 1/60 s
// frame period (goal: under a quarter).

#include "base/Clock.h"
#include "coordination/KavroPrompterModel.h"
#include "coordination/ui/KavroPrompterCanvas.h"

#include <benchmark/benchmark.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

constexpr QSize kFrame(1920, 1080);

struct Setup {
    kavro::ManualClock clock;
    std::unique_ptr<kavro::KavroPrompterCanvas> canvas;
    QImage target{ kFrame, QImage::Format_RGB32 };
    QImage prerendered;
};
Setup* g_setup = nullptr;
double g_canvasMean = 0;
double g_copyMean = 0;

// Prose-like text of exactly `length` characters, with a line break now and then.
QString script(int length)
{
    static const char* words[] = { "the", "camera", "light", "morning", "we", "record", "every", "story",
                                   "begins", "with", "a", "simple", "question", "about", "what", "matters",
                                   "teleprompter", "scrolling", "gently", "while", "you", "speak", "clearly" };
    std::mt19937 random(7);
    QString text;
    int sinceBreak = 0;
    while (text.size() < length) {
        text += QString::fromLatin1(words[random() % std::size(words)]);
        ++sinceBreak;
        if (sinceBreak > 60 && random() % 8 == 0) {
            text += QStringLiteral(".\n");
            sinceBreak = 0;
        } else {
            text += QLatin1Char(' ');
        }
    }
    text.truncate(length);
    return text;
}

template <typename F>
void timeFrames(benchmark::State& state, double& mean, F&& frame)
{
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    mean = total / double(state.iterations());
}

void BM_CanvasTickAndPaint(benchmark::State& state)
{
    timeFrames(state, g_canvasMean, [] {
        g_setup->clock.advance(1.0 / 60);
        g_setup->canvas->tick();
        g_setup->canvas->render(&g_setup->target, QPoint(), QRegion(), QWidget::DrawChildren);
    });
}

void BM_DrawPrerenderedFrame(benchmark::State& state)
{
    timeFrames(state, g_copyMean, [] {
        QPainter painter(&g_setup->target);
        painter.drawImage(0, 0, g_setup->prerendered);
    });
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kavro::KavroPrompterCanvas::cacheLargeGlyphs();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Setup setup;
    g_setup = &setup;
    setup.canvas = std::make_unique<kavro::KavroPrompterCanvas>(1.0, [](double, double) {}, nullptr, &setup.clock);
    kavro::TeleprompterState state = kavro::KavroPrompterModel::defaultState();
    state.script = script(40000);
    state.fontSize = 180;
    state.mirror = true;
    state.speed = 300;
    setup.canvas->setState(state);
    setup.canvas->resize(kFrame);
    const auto layoutStart = std::chrono::steady_clock::now();
    setup.canvas->show();
    setup.canvas->render(&setup.target, QPoint(), QRegion(), QWidget::DrawChildren);
    const double layoutSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - layoutStart).count();
    // Frames that draw every visible line afresh.
    for (double at : { 0.3, 0.7, 0.1 }) {
        state.seekProgress = at;
        ++state.seekToken;
        setup.canvas->setState(state);
        const auto start = std::chrono::steady_clock::now();
        setup.canvas->render(&setup.target, QPoint(), QRegion(), QWidget::DrawChildren);
        std::printf("first frame after a seek to %.0f %%: %.1f ms\n", at * 100,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000);
    }
    // Mid-script and playing; the copy's picture is this frame.
    state.seekProgress = 0.5;
    ++state.seekToken;
    state.isPlaying = true;
    setup.canvas->setState(state);
    setup.canvas->tick();
    setup.canvas->render(&setup.target, QPoint(), QRegion(), QWidget::DrawChildren);
    setup.prerendered = setup.target.copy();
    std::printf("script: %d lines, %.0f points high; first layout and frame %.1f ms\n", setup.canvas->lineCount(),
                setup.canvas->laidOutHeight(), layoutSeconds * 1000);

    // Alternate the two so that neither always runs on a warmer machine.
    for (int round = 0; round < 3; ++round) {
        benchmark::RegisterBenchmark("canvas_tick_and_paint/1920x1080", BM_CanvasTickAndPaint)
            ->UseManualTime()
            ->Iterations(600)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("draw_prerendered_frame/1920x1080", BM_DrawPrerenderedFrame)
            ->UseManualTime()
            ->Iterations(600)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g_canvasMean > 0 && g_copyMean > 0) {
        std::printf("\nlast round means: canvas frame %.3f ms, pre-rendered copy %.3f ms, ratio %.2f (goal <= 4); "
                    "%.1f %% of the 1/60 s frame period (goal < 25 %%); %lld line images made\n",
                    g_canvasMean * 1000, g_copyMean * 1000, g_canvasMean / g_copyMean,
                    g_canvasMean * 60 * 100, static_cast<long long>(setup.canvas->renderedLineCount()));
    }
    setup.canvas.reset();
    return EXIT_SUCCESS;
}
