// Importing a 1 GiB camera original from the PTP/IP camera simulator over
// loopback (16 MiB partial reads, each piece appended and hashed on the
// import's worker, fsync, a full re-read compared by SHA-256, the card
// listed again before and after) against the plain form of the same result:
//
//   peer:  one thread sends the file over a loopback TCP connection, another
//          receives it into a new file and fsyncs it; then `sha256sum` of
//          that file.
//
// The simulator runs on a thread of its own, as a camera is another device;
// the session runs on the main thread with its state poll. The sides take
// turns round by round; before each timed run every dirty page is written
// back (sync) and the previous copy is deleted. The source is read once
// first, so both sides read it from the page cache.
//
// Usage: bench_original_import [rounds]   (default 3)
// Prints each run, then per side the median wall time, the ratio of ours to
// the peer's (goal: at most 1.5) and the longest stall of the main thread's
// event loop seen during an import (a 1 ms timer's largest gap).

#include "../BenchFiles.h"

#include "base/FileDigest.h"
#include "platform/SettingsStore.h"
#include "sony/SonyCameraSession.h"
#include "testing/PtpIpCameraSimulator.h"
#include "testing/SonyCameraSessionTestAccess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr qint64 kBlock = 1 << 20;

struct Run {
    bool done = false;
    QString failure;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<Run> run)
{
    try {
        co_await task;
    } catch (const std::exception& e) {
        run->failure = QString::fromUtf8(e.what());
    }
    run->done = true;
    if (run->loop)
        run->loop->quit();
}

// Runs the task on this thread's event loop until it finishes; its failure text.
template <typename T>
QString runToCompletion(QCoro::Task<T> task)
{
    auto run = std::make_shared<Run>();
    QEventLoop loop;
    run->loop = &loop;
    auto driver = drive(std::move(task), run);
    if (!run->done)
        loop.exec();
    run->loop = nullptr;
    return run->failure;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The peer: the file over loopback TCP into a new file, fsync, sha256sum.
// Returns the digest sha256sum printed, or nothing on failure.
std::optional<QString> plainCopy(const QString& source, const QString& target)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;

    bool sent = false;
    std::thread sender([&] {
        const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        const int input = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
        std::vector<char> block(kBlock);
        ssize_t got = 0;
        bool ok = input >= 0;
        while (ok && (got = ::read(input, block.data(), block.size())) > 0) {
            for (ssize_t offset = 0; ok && offset < got;) {
                const ssize_t put = ::send(connection, block.data() + offset, size_t(got - offset), 0);
                ok = put > 0;
                offset += put;
            }
        }
        sent = ok && got == 0;
        ::close(input);
        ::close(connection);
    });

    bool received = false;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int output = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (connection >= 0 && output >= 0) {
        std::vector<char> block(kBlock);
        ssize_t got = 0;
        bool ok = true;
        while (ok && (got = ::recv(connection, block.data(), block.size(), 0)) > 0)
            ok = ::write(output, block.data(), size_t(got)) == got;
        received = ok && got == 0 && ::fsync(output) == 0;
    }
    ::close(output);
    ::close(connection);
    ::close(listener);
    sender.join();
    if (!sent || !received)
        return std::nullopt;

    QProcess sum;
    sum.start(QStringLiteral("sha256sum"), {QStringLiteral("--"), target});
    if (!sum.waitForFinished(-1) || sum.exitCode() != 0)
        return std::nullopt;
    return QString::fromLatin1(sum.readAllStandardOutput().left(64));
}

// Measures the largest gap between the ticks of a 1 ms timer.
class StallMeter {
public:
    StallMeter()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start(1);
    }
    double stop()
    {
        m_timer.stop();
        return double(m_longest) / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    using namespace kavro;
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    const QString source = root + QStringLiteral("/C0001.MP4");
    if (!bench::writeRandomFile(source, kFileSize, 11)) {
        std::fprintf(stderr, "could not write the source\n");
        return 1;
    }
    ::sync();
    const QString digest = fileSHA256Hex(source); // also brings it into the page cache

    // The camera on its own thread.
    QThread cameraThread;
    cameraThread.start();
    QObject cameraContext;
    cameraContext.moveToThread(&cameraThread);
    PtpIpCameraSimulator* camera = nullptr;
    quint16 port = 0;
    QMetaObject::invokeMethod(
        &cameraContext,
        [&] {
            camera = new PtpIpCameraSimulator;
            camera->listen();
            port = camera->port();
            ptpsim::ContentFileSpec file;
            file.fileID = 1;
            file.path = QByteArrayLiteral("PRIVATE\\M4ROOT\\CLIP\\C0001.MP4");
            file.bytes = quint64(kFileSize);
            file.umid = QByteArray(32, '\x21');
            file.video = QList<quint32>(19, 0);
            ptpsim::ContentSpec content;
            content.contentID = 1;
            content.created = 1'700'000'000'000ULL;
            content.files = {file};
            ptpsim::ContentListSpec list;
            list.contents = {content};
            camera->setContentKeys(1, {1});
            camera->setContentList(1, ptpsim::contentListDataset(list));
            ptpsim::PropertySpec ready;
            ready.code = 0xD1D4;
            ready.dataType = 0x0002;
            ready.getSet = 0;
            ready.currentValue = ptpsim::u8Value(1);
            camera->setProperty(ready);
            ptpsim::PropertySpec listed;
            listed.code = 0xD1D6;
            listed.dataType = 0x0008;
            listed.getSet = 0;
            listed.currentValue = ptpsim::u64Value(list.dataTime);
            camera->setProperty(listed);
            camera->setContentBytes(1, 1, 1, ptpsim::ContentBytes::file(source));
        },
        Qt::BlockingQueuedConnection);

    SonySessionConfiguration configuration;
    configuration.ptpPort = port;
    InMemorySettingsStore settings;
    SonyCameraSession session(configuration, settings);
    SonyCameraSessionTestAccess::Options options;
    QString failure = runToCompletion(SonyCameraSessionTestAccess::connect(session, *camera, options));
    if (failure.isEmpty())
        failure = runToCompletion(session.loadMovies(1));
    if (!failure.isEmpty() || session.movies().size() != 1) {
        std::fprintf(stderr, "no movie to import: %s\n", qPrintable(failure));
        return 1;
    }
    const SonyCameraMovie movie = session.movies().first();

    const QString target = root + QStringLiteral("/copy.mp4");
    std::vector<double> ours;
    std::vector<double> peer;
    double longestStall = 0.0;
    StallMeter meter;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (turn + round) % 2 == 0;
            QFile::remove(target);
            ::sync();
            const auto start = std::chrono::steady_clock::now();
            if (oursNow) {
                meter.start();
                auto result = std::make_shared<std::optional<SonyOriginalTransferResult>>();
                const QString importFailure = runToCompletion(
                    [](SonyCameraSession& s, SonyCameraMovie m, QString t,
                       std::shared_ptr<std::optional<SonyOriginalTransferResult>> out) -> QCoro::Task<void> {
                        auto importing = s.importOriginal(std::move(m), std::move(t));
                        *out = co_await importing;
                    }(session, movie, target, result));
                const double wall = seconds(start);
                const double stall = meter.stop();
                if (!importFailure.isEmpty() || !*result || (*result)->sha256 != digest) {
                    std::fprintf(stderr, "import failed: %s\n", qPrintable(importFailure));
                    return 1;
                }
                longestStall = std::max(longestStall, stall);
                ours.push_back(wall);
                std::printf("round %d  import (ours)          %7.3f s  %7.1f MB/s  longest stall %.1f ms\n", round + 1,
                            wall, double(kFileSize) / 1e6 / wall, stall);
            } else {
                const std::optional<QString> sum = plainCopy(source, target);
                const double wall = seconds(start);
                if (!sum || *sum != digest) {
                    std::fprintf(stderr, "plain copy failed\n");
                    return 1;
                }
                peer.push_back(wall);
                std::printf("round %d  TCP copy + fsync + sha256sum %7.3f s  %7.1f MB/s\n", round + 1, wall,
                            double(kFileSize) / 1e6 / wall);
            }
            std::fflush(stdout);
        }
    }
    QFile::remove(target);

    const double oursMedian = median(ours);
    const double peerMedian = median(peer);
    std::printf("\nmedian  import (ours) %.3f s, peer %.3f s, ratio %.2f (goal <= 1.5)\n", oursMedian, peerMedian,
                oursMedian / peerMedian);
    std::printf("longest main-thread stall during an import: %.1f ms\n", longestStall);
    if (const auto& figures = session.lastOriginalTransfer())
        std::printf("last import: %lld bytes in %.3f s, pieces of %lld bytes\n", (long long)figures->bytes,
                    figures->seconds, (long long)figures->pieceBytes);

    runToCompletion(session.disconnect());
    QMetaObject::invokeMethod(&cameraContext, [&] { delete camera; }, Qt::BlockingQueuedConnection);
    cameraThread.quit();
    cameraThread.wait();
    return 0;
}
