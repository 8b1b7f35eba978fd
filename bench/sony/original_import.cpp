// Importing a 1 GiB camera original from the PTP/IP camera simulator over
// loopback (16 MiB partial reads, each piece appended and hashed on the
// import's worker, fsync, a full re-read compared by SHA-256, the card
// listed again before and after) against the plain form of the same result:
//
//   like for like:  one thread sends the file over a loopback TCP connection,
//                   another receives it into a new file and fsyncs it; then
//                   `openssl dgst -sha256` of that file (OpenSSL's SHA-256,
//                   as ours)
//   for reference:  the same copy, then `sha256sum` (coreutils' own SHA-256,
//                   which does not use the CPU's SHA instructions)
//
// The simulator runs on a thread of its own, as a camera is another device;
// the session runs on the main thread with its state poll. The sides take
// turns, each round in a rotated order; before each timed run the previous
// copy is deleted and every dirty page written back (sync), then a scratch
// file as large as the source is written and deleted: every side starts with
// that much page cache just freed. On this machine new page-cache pages cost
// several times what just-freed ones do (docs/pitfalls.md), so without it a
// peer's buffered copy ran fast or slow depending on whether the side before
// it had left its copy in the page cache (ours writes past it). The source is
// read once first, so every side reads it from the page cache.
//
// Usage: bench_original_import [rounds]   (default 3)
// Prints each run, then per side the median wall time, the ratios of ours to
// each peer (goal: at most 1.2 against the like-for-like peer) and the longest
// stall of the main thread's event loop seen during an import (a 1 ms timer's
// largest gap; goal: at most 50 ms), beside the
// longest seen on the idle loop before the rounds, and the load average.

#include "../BenchFiles.h"

#include "base/FileDigest.h"
#include "platform/SettingsStore.h"
#include "sony/SonyCameraSession.h"
#include "testing/PtpIpCameraSimulator.h"
#include "testing/SonyCameraSessionTestAccess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr qint64 kBlock = 1 << 20;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The file over loopback TCP into a new file, then fsync: the plain copy
// both peers start with.
bool loopbackCopy(const QString& source, const QString& target)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;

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
    return sent && received;
}

// The copy, then the digest by `program` (`openssl dgst -sha256 -r` or
// `sha256sum`, both printing the hexadecimal digest first); the digest, or
// nothing on failure.
std::optional<QString> copyAndHash(const QString& source, const QString& target, const QString& program,
                                   QStringList arguments)
{
    if (!loopbackCopy(source, target))
        return std::nullopt;
    arguments << QStringLiteral("--") << target;
    const std::optional<QByteArray> out = kavro::bench::runProgram(program, arguments);
    if (!out)
        return std::nullopt;
    return QString::fromLatin1(out->left(64));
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

// The first field of /proc/loadavg: how busy the machine was.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 0);
}

// Writes `bytes` into a new file at `path` and deletes it unflushed: its
// page cache is freed again at once.
bool freeScratchPageCache(const QString& path, qint64 bytes)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> block(kBlock, '\x5a');
    bool ok = true;
    for (qint64 done = 0; ok && done < bytes; done += kBlock)
        ok = ::write(fd, block.data(), block.size()) == ssize_t(block.size());
    ::close(fd);
    return ::unlink(name.constData()) == 0 && ok;
}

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
    QString failure = bench::runToCompletion(SonyCameraSessionTestAccess::connect(session, *camera, options));
    if (failure.isEmpty())
        failure = bench::runToCompletion(session.loadMovies(1));
    if (!failure.isEmpty() || session.movies().size() != 1) {
        std::fprintf(stderr, "no movie to import: %s\n", qPrintable(failure));
        return 1;
    }
    const SonyCameraMovie movie = session.movies().first();

    const QString loadBefore = loadAverage();
    const QString target = root + QStringLiteral("/copy.mp4");
    struct Side {
        const char* name;
        std::function<bool()> run; // timed from outside; false on failure
        std::vector<double> seconds;
    };
    double longestStall = 0.0;
    double stall = 0.0;
    StallMeter meter;
    std::array<Side, 3> sides {{
        {"import (ours)",
         [&] {
             meter.start();
             auto result = std::make_shared<std::optional<SonyOriginalTransferResult>>();
             const QString importFailure = bench::runToCompletion(
                 [](SonyCameraSession& s, SonyCameraMovie m, QString t,
                    std::shared_ptr<std::optional<SonyOriginalTransferResult>> out) -> QCoro::Task<void> {
                     auto importing = s.importOriginal(std::move(m), std::move(t));
                     *out = co_await importing;
                 }(session, movie, target, result));
             stall = meter.stop();
             longestStall = std::max(longestStall, stall);
             if (!importFailure.isEmpty())
                 std::fprintf(stderr, "import failed: %s\n", qPrintable(importFailure));
             return importFailure.isEmpty() && *result && (*result)->sha256 == digest;
         },
         {}},
        {"TCP copy + fsync + openssl dgst",
         [&] {
             return copyAndHash(source, target, QStringLiteral("openssl"),
                                {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r")})
                 == digest;
         },
         {}},
        {"TCP copy + fsync + sha256sum",
         [&] { return copyAndHash(source, target, QStringLiteral("sha256sum"), {}) == digest; },
         {}},
    }};

    // The same meter on the idle event loop: what the machine's own load
    // makes of a 1 ms timer, for reading the stalls measured during imports.
    meter.start();
    {
        QEventLoop idle;
        QTimer::singleShot(2000, &idle, &QEventLoop::quit);
        idle.exec();
    }
    const double idleStall = meter.stop();

    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(size_t(round) + k) % sides.size()];
            QFile::remove(target);
            bench::settle();
            if (!freeScratchPageCache(root + QStringLiteral("/scratch"), kFileSize)) {
                std::fprintf(stderr, "could not write the scratch file\n");
                return 1;
            }
            const auto start = std::chrono::steady_clock::now();
            if (!side.run()) {
                std::fprintf(stderr, "%s failed in round %d\n", side.name, round + 1);
                return 1;
            }
            const double wall = seconds(start);
            side.seconds.push_back(wall);
            std::printf("round %d  %-32s %7.3f s  %7.1f MB/s", round + 1, side.name, wall,
                        double(kFileSize) / 1e6 / wall);
            if (&side == &sides[0])
                std::printf("  longest stall %.1f ms", stall);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    QFile::remove(target);

    const double oursMedian = median(sides[0].seconds);
    std::printf("\n");
    for (const Side& side : sides)
        std::printf("median  %-32s %7.3f s\n", side.name, median(side.seconds));
    std::printf("ratio  ours / like-for-like peer (openssl): %.2f (goal <= 1.2)\n",
                oursMedian / median(sides[1].seconds));
    std::printf("ratio  ours / reference peer (sha256sum):   %.2f\n", oursMedian / median(sides[2].seconds));
    std::printf("longest main-thread stall during an import: %.1f ms (goal <= 50 ms; idle event loop over 2 s: %.1f ms)\n",
                longestStall, idleStall);
    std::printf("load average: %s before the rounds, %s after\n", qPrintable(loadBefore), qPrintable(loadAverage()));
    if (const auto& figures = session.lastOriginalTransfer())
        std::printf("last import: %lld bytes received in %.3f s, pieces of %lld bytes\n", (long long)figures->bytes,
                    figures->seconds, (long long)figures->pieceBytes);

    bench::runToCompletion(session.disconnect());
    QMetaObject::invokeMethod(&cameraContext, [&] { delete camera; }, Qt::BlockingQueuedConnection);
    cameraThread.quit();
    cameraThread.wait();
    return 0;
}
