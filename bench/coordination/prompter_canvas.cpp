// One frame of the teleprompter canvas: taking what its workers finished (a
// layout, a blank line image), the line image the canvas draws between frames
// (when one is wanted), a timer tick and a paint of a
// 1920 × 1080 canvas showing a 40,000-character script at 180 points,
// mirrored, playing, mid-script, into an image on the offscreen platform;
// against drawing a pre-rendered 1920 × 1080 image of the same frame (the
// least any frame can cost), in the same run. Printed first: the frames after
// the canvas is shown, after seeks to places no line image was drawn for yet
// and after a new script, one every 1/60 s so the workers run between them,
// until nothing is left to do between frames. Each round of 600 frames gives
// the 99th percentile and the worst frame (goal: no frame over 8 ms, half the
// 1/60 s frame period), the window thread's own processor time in the worst
// frame and how many frames it was preempted in; a worst frame much longer
// than its processor time waited for another program, not for the canvas.
// Printed at the end: the last round's mean and worst frame, the ratio of the
// two means (goal: at most 4) and the frame's share of the frame period
// (goal: under a quarter). On a busy machine the copy's worst frame shows how
// much of a worst frame is the machine's.

#include "base/Clock.h"
#include "coordination/KavroPrompterModel.h"
#include "coordination/ui/KavroPrompterCanvas.h"

#include <benchmark/benchmark.h>

#include <QtCore/QEvent>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

namespace {

constexpr QSize kFrame(1920, 1080);

struct Setup {
    kavro::ManualClock clock;
    std::unique_ptr<kavro::KavroPrompterCanvas> canvas;
    QImage target{ kFrame, QImage::Format_RGB32 };
    QImage prerendered;
};
Setup* g_setup = nullptr;
// Seconds per frame over one benchmark run.
struct FrameTimes {
    double mean = 0;
    double worst = 0;
    double p99 = 0;
    // The window thread's own processor time in the worst frame, and the
    // frames in which it was made to wait for another thread (an involuntary
    // switch): a worst frame far longer than its processor time waited on
    // the machine, not on the canvas.
    double worstCpu = 0;
    int preempted = 0;
};
FrameTimes g_canvas;
FrameTimes g_copy;

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

long involuntarySwitches()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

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
void timeFrames(benchmark::State& state, FrameTimes& times, F&& frame)
{
    std::vector<double> seconds;
    seconds.reserve(std::size_t(state.max_iterations));
    times = {};
    for (auto _ : state) {
        const long switches = involuntarySwitches();
        const double cpu = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        frame();
        const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpuTaken = threadCpuSeconds() - cpu;
        state.SetIterationTime(taken);
        if (involuntarySwitches() != switches)
            ++times.preempted;
        if (taken > times.worst) {
            times.worst = taken;
            times.worstCpu = cpuTaken;
        }
        seconds.push_back(taken);
    }
    double total = 0;
    for (const double s : seconds)
        total += s;
    times.mean = total / double(seconds.size());
    std::sort(seconds.begin(), seconds.end());
    times.p99 = seconds[std::min(seconds.size() - 1, seconds.size() * 99 / 100)];
    state.counters["p99_ms"] = times.p99 * 1000;
    state.counters["worst_ms"] = times.worst * 1000;
    state.counters["worst_cpu_ms"] = times.worstCpu * 1000;
    state.counters["preempted"] = times.preempted;
}

// What the event loop does for the canvas in one 1/60 s frame period: taking
// what its workers finished, at most one line image between frames, a tick
// and a paint. True when a line image was drawn.
bool frame()
{
    // The workers' results reach the canvas through future watchers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
    const bool drew = g_setup->canvas->prepareNextLine();
    g_setup->clock.advance(1.0 / 60);
    g_setup->canvas->tick();
    g_setup->canvas->render(&g_setup->target, QPoint(), QRegion(), QWidget::DrawChildren);
    return drew;
}

void BM_CanvasTickAndPaint(benchmark::State& state)
{
    timeFrames(state, g_canvas, [] { frame(); });
}

void BM_DrawPrerenderedFrame(benchmark::State& state)
{
    timeFrames(state, g_copy, [] {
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
    // Written once, as a window's buffer is before the canvas draws into it:
    // its first page faults are not the canvas's.
    setup.target.fill(Qt::black);
    const auto showStart = std::chrono::steady_clock::now();
    setup.canvas->show();
    const double showSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - showStart).count();
    // The frames after the canvas is shown, after seeks and after a new
    // script, until nothing is left to do between frames.
    const std::pair<QString, std::function<void()>> changes[] = {
        { QStringLiteral("shown"), [] {} },
        { QStringLiteral("a seek to 30 %"), [&] { state.seekProgress = 0.3; } },
        { QStringLiteral("a seek to 70 %"), [&] { state.seekProgress = 0.7; } },
        { QStringLiteral("a seek to 10 %"), [&] { state.seekProgress = 0.1; } },
        { QStringLiteral("a new script"), [&] { state.script = script(39000); } },
    };
    for (const auto& [when, change] : changes) {
        double setStateSeconds = showSeconds;
        if (when != changes[0].first) {
            change();
            ++state.seekToken;
            const auto start = std::chrono::steady_clock::now();
            setup.canvas->setState(state);
            setStateSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        double first = 0;
        double worst = 0;
        double worstCpu = 0;
        int frames = 0;
        int laidOutAt = 0;
        const auto period = std::chrono::microseconds(16667);
        auto next = std::chrono::steady_clock::now();
        for (bool drew = true; drew || setup.canvas->waitsForWorker(); ++frames) {
            std::this_thread::sleep_until(next);
            next += period;
            const bool layingOut = setup.canvas->layingOut();
            const double cpu = threadCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            drew = frame();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            first = frames == 0 ? seconds : first;
            if (seconds > worst) {
                worst = seconds;
                worstCpu = threadCpuSeconds() - cpu;
            }
            if (layingOut && !setup.canvas->layingOut())
                laidOutAt = frames + 1;
        }
        const QString layout = laidOutAt ? QStringLiteral("layout shown in frame %1").arg(laidOutAt)
                                         : QStringLiteral("no new layout");
        std::printf("after %s (%s %.2f ms): first frame %.1f ms, worst %.1f ms (%.1f ms processor); %s, nothing left "
                    "to do after frame %d\n",
                    qPrintable(when), when == changes[0].first ? "show()" : "setState", setStateSeconds * 1000,
                    first * 1000, worst * 1000, worstCpu * 1000, qPrintable(layout), frames);
    }
    // The first script again, mid-script and playing, every line drawn; the
    // copy's picture is this frame.
    state.script = script(40000);
    state.seekProgress = 0.5;
    ++state.seekToken;
    state.isPlaying = true;
    setup.canvas->setState(state);
    while (setup.canvas->prepareNextLine() || setup.canvas->waitsForWorker()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    setup.canvas->tick();
    setup.canvas->render(&setup.target, QPoint(), QRegion(), QWidget::DrawChildren);
    setup.prerendered = setup.target.copy();
    std::printf("script: %d lines, %.0f points high\n", setup.canvas->lineCount(), setup.canvas->laidOutHeight());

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

    if (g_canvas.mean > 0 && g_copy.mean > 0) {
        std::printf("\nlast round: canvas frame mean %.3f ms, p99 %.3f ms, worst %.3f ms (%.3f ms processor; goal <= 8); "
                    "pre-rendered copy mean %.3f ms; ratio of the means %.2f (goal <= 4); mean %.1f %% of the 1/60 s "
                    "frame period (goal < 25 %%); %lld line images made\n",
                    g_canvas.mean * 1000, g_canvas.p99 * 1000, g_canvas.worst * 1000, g_canvas.worstCpu * 1000,
                    g_copy.mean * 1000, g_canvas.mean / g_copy.mean,
                    g_canvas.mean * 60 * 100, static_cast<long long>(setup.canvas->renderedLineCount()));
    }
    setup.canvas.reset();
    return EXIT_SUCCESS;
}
