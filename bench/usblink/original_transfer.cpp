// A 2 GiB camera original sent from one USB camera link to another over a
// UNIX socket pair, against socat doing the plain part of the same job, in the
// same run on the same page-cached source:
//
//   ours:  KavroWiredCameraLink → KavroWiredCameraLink, both authenticated
//          (hello and proof) on the same socket pair, as the camera and the
//          controller of one account: the sender measures the take (playable
//          movie check, size, SHA-256) against its receipt, announces it and
//          streams it in 1 MiB chunks; the receiver writes each chunk into its
//          staging file, flushes it to storage, measures it again with the
//          same check, moves it to its final name and acknowledges; timed from
//          sendOriginal until it returns on the positive acknowledgement.
//          Both links are main-thread objects, so here the two ends share one
//          main thread, where two devices would each have their own.
//   peer:  socat -u OPEN:FILE UNIX-CONNECT:SOCKET
//          → socat -u UNIX-LISTEN:SOCKET CREATE:COPY, then sync COPY and
//          openssl dgst -sha256 COPY (the copy flushed to storage and hashed,
//          as our receiver does before it acknowledges).
//
// The sides take turns round by round, the first alternating, so drift in the
// machine's load falls on both. Before each timed run every dirty page is
// written back (sync) and the previous run's copy is deleted, so no side pays
// for another's writeback.
//
// Usage: bench_usblink_original_transfer [rounds] [MiB]   (default 3 rounds, 2048 MiB)
// Prints each run (ours with its phases), per side the median and best wall
// time and the CPU time of the median run, throughput (MB/s, 10^6 bytes), the
// rounds' ratios of our throughput to the peer's (min and median; goal: at
// least 0.8) and the machine's load average before and after.

#include "../BenchFiles.h"
#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/Json.h"
#include "capture/MacCaptureController.h"
#include "platform/NetworkInterfaceSource.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/FakeAccountService.h"
#include "testing/FakeNetworkPath.h"
#include "usblink/KavroWiredCameraLink.h"
#include "usblink/KavroWiredLinkRole.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace kavro;
using namespace std::chrono_literals;
using Clocked = std::chrono::steady_clock;

double secondsSince(Clocked::time_point start)
{
    return std::chrono::duration<double>(Clocked::now() - start).count();
}

double secondsBetween(Clocked::time_point from, Clocked::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Runs the event loop until `condition` holds or `limit` passes.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto start = Clocked::now();
    while (!condition()) {
        if (Clocked::now() - start > limit)
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Both devices run in the Control role: the link runs only there, so the
// camera's side is reached this way.
class ControlRole final : public KavroWiredLinkRole {
public:
    KavroDeviceRole role() const override { return KavroDeviceRole::control; }
};

// No network interfaces: the links are handed their socket.
class NoInterfaces final : public NetworkInterfaceSource {
public:
    QList<NetworkInterfaceEntry> interfaces() const override { return {}; }
    bool isBelowUsbDevice(const QString&) const override { return false; }
    std::optional<NetworkIPv4State> ipv4State(const QString&) const override { return std::nullopt; }
};

// One device of the account with its own account client and link.
struct Device {
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    EcPrivateKey key = EcPrivateKey::generate();
    std::unique_ptr<VrelV2Account> account;
    std::unique_ptr<KavroWiredCameraLink> link;

    void make(testing::FakeAccountService& service, const QString& accountID, const QString& name, const Clock& clock,
              KavroWiredLinkRole& role)
    {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString keychain = QString::fromLatin1(VrelV2Account::kKeychainService);
        service.registerDevice(accountID, id, name, key.publicKey());
        secrets.write(keychain, QStringLiteral("deviceKey"), key.rawRepresentation());
        secrets.write(keychain, QStringLiteral("session"), JsonWriter::encode(service.createSession(accountID, id)));
        VrelV2Account::Options accountOptions;
        accountOptions.baseURL = service.baseURL();
        accountOptions.sslConfiguration = service.clientConfiguration();
        accountOptions.issuerKey = service.minter().issuerKey();
        account = std::make_unique<VrelV2Account>(secrets, settings, clock, accountOptions);
        KavroWiredCameraLink::Options options;
        options.sandboxed = [] { return true; };
        options.computerName = [name] { return name; };
        options.interfaceSource = std::make_shared<NoInterfaces>();
        options.pathSource = std::make_shared<testing::FakeNetworkPathSource>();
        link = std::make_unique<KavroWiredCameraLink>(*account, role, clock, options);
    }
};

// What one run of ours took: the whole call and its parts as the receiver saw
// them (the sender's measurement until the announcement arrived, the chunks
// until the end, the flush, check, move and acknowledgement after it).
struct Phases {
    double checking = 0;
    double streaming = 0;
    double verifying = 0;
};

// Whether something listens on the UNIX socket at `path`.
bool isListening(const QString& path)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    return table.readAll().contains(" " + QFile::encodeName(path) + "\n");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const qint64 fileSize = (argc > 2 ? std::max(8, std::atoi(argv[2])) : 2048) * (qint64(1) << 20);

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // Both links keep their files below this home.
    qputenv("HOME", QFile::encodeName(dir.path()));
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CACHE_HOME");
    const QString loadBefore = loadAverage();

    SystemClock clock;
    testing::FakeAccountService service(clock);
    const QString accountID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    ControlRole role;
    Device camera;
    Device controller;
    camera.make(service, accountID, QStringLiteral("Bench iPhone"), clock, role);
    controller.make(service, accountID, QStringLiteral("Bench Computer"), clock, role);
    KavroWiredCameraLink& sender = *camera.link;
    KavroWiredCameraLink& receiver = *controller.link;
    for (KavroWiredCameraLink* link : {&sender, &receiver}) {
        const QString failure = bench::runToCompletion(link->start());
        if (!failure.isEmpty() || !link->isRunning()) {
            std::fprintf(stderr, "the link did not start: %s %s\n", qPrintable(failure), qPrintable(link->status()));
            return 1;
        }
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("socketpair");
        return 1;
    }
    receiver.finishUsbmuxAttempt(ends[0], receiver.generation());
    sender.finishUsbmuxAttempt(ends[1], sender.generation());
    if (!spinUntil([&] { return sender.isAuthenticated() && receiver.isAuthenticated(); }, 30s)) {
        std::fprintf(stderr, "the links did not authenticate: %s / %s\n", qPrintable(sender.status()),
                     qPrintable(receiver.status()));
        return 1;
    }

    // The take as the camera keeps it: "<CAPTURE>.mov" in the account's captures folder,
    // with sound, since both ends check for a playable movie with video and audio.
    const QUuid capture = QUuid::createUuid();
    const QString source =
        MacCaptureController::capturesDirectory(accountID) + QLatin1Char('/') + MacCaptureController::movieFileName(capture);
    createFolder(QFileInfo(source).absolutePath());
    if (!bench::writeRandomMovie(source, fileSize, 11, /*audio=*/true)) {
        std::fprintf(stderr, "could not write the source movie (ffmpeg)\n");
        return 1;
    }
    bench::settle();                                   // the source's own writeback is nobody's cost
    const QString digest = fileSHA256Hex(source);      // also brings the source into the page cache
    VrelV2OriginalReceipt receipt;
    receipt.captureID = capture;
    receipt.sourceDeviceID = QStringLiteral("bench");
    receipt.sourceObjectID = QStringLiteral("take");
    receipt.bytes = fileSize;
    receipt.localURL = source;
    receipt.sha256 = digest;

    QString lastCopy;
    const auto removeCopy = [&]() {
        if (!lastCopy.isEmpty())
            QFile::remove(lastCopy);
        lastCopy.clear();
    };

    std::vector<Phases> phases;
    const auto ours = [&](bench::Measurement& m) {
        removeCopy();
        bench::settle();
        const QUuid transfer = QUuid::createUuid();
        receiver.expectOriginal(transfer, capture);
        // The receiver's progress marks the phases: the announcement arrived
        // (stage receiving), the end arrived (stage verifying), verified (none).
        Clocked::time_point announced, ended;
        const auto watch = QObject::connect(&receiver, &KavroWiredCameraLink::changed, &receiver, [&] {
            const auto& progress = receiver.originalTransferProgress();
            if (!progress || progress->id.compare(transfer.toString(QUuid::WithoutBraces), Qt::CaseInsensitive) != 0)
                return;
            if (progress->stage == VrelLinkFileProgress::Stage::receiving && announced == Clocked::time_point())
                announced = Clocked::now();
            if (progress->stage == VrelLinkFileProgress::Stage::verifying && ended == Clocked::time_point())
                ended = Clocked::now();
        });
        const double cpu0 = bench::cpuSeconds(RUSAGE_SELF);
        const auto start = Clocked::now();
        const QString failure = bench::runToCompletion(sender.sendOriginal(receipt, transfer, capture));
        m.wall = secondsSince(start);
        m.cpu = bench::cpuSeconds(RUSAGE_SELF) - cpu0;
        const auto finished = Clocked::now();
        QObject::disconnect(watch);
        if (!failure.isEmpty()) {
            std::fprintf(stderr, "transfer failed: %s (%s)\n", qPrintable(failure), qPrintable(receiver.status()));
            return false;
        }
        lastCopy = receiver.received().value(transfer);
        if (lastCopy.isEmpty() || QFileInfo(lastCopy).size() != fileSize) {
            std::fprintf(stderr, "the receiver holds no copy of the right size\n");
            return false;
        }
        phases.push_back({secondsBetween(start, announced), secondsBetween(announced, ended),
                          secondsBetween(ended, finished)});
        std::printf("         measure+announce %.3f s, stream %.3f s, flush+check+move+ack %.3f s\n",
                    phases.back().checking, phases.back().streaming, phases.back().verifying);
        return true;
    };

    const QString socket = dir.filePath(QStringLiteral("socat.sock"));
    const QString socatCopy = dir.filePath(QStringLiteral("socat-copy.mov"));
    const auto peer = [&](bench::Measurement& m) {
        removeCopy();
        QFile::remove(socket);
        bench::settle();
        QProcess listener;
        listener.start(QStringLiteral("socat"),
                       {QStringLiteral("-u"), QStringLiteral("UNIX-LISTEN:") + socket,
                        QStringLiteral("CREATE:") + socatCopy});
        if (!spinUntil([&] { return isListening(socket) || listener.state() == QProcess::NotRunning; }, 10s)
            || !isListening(socket)) {
            std::fprintf(stderr, "socat did not listen: %s\n", listener.readAllStandardError().constData());
            return false;
        }
        const double cpu0 = bench::cpuSeconds(RUSAGE_CHILDREN);
        const auto start = Clocked::now();
        QProcess connector;
        connector.start(QStringLiteral("socat"),
                        {QStringLiteral("-u"), QStringLiteral("OPEN:") + source, QStringLiteral("UNIX-CONNECT:") + socket});
        const bool copied = connector.waitForFinished(-1) && connector.exitCode() == 0 && listener.waitForFinished(-1)
            && listener.exitCode() == 0;
        lastCopy = socatCopy;
        // The copy flushed to storage and hashed, as the receiving link does
        // before it acknowledges.
        const bool flushed = copied && bench::runProgram(QStringLiteral("sync"), {socatCopy}).has_value();
        const std::optional<QByteArray> hashed = flushed
            ? bench::runProgram(QStringLiteral("openssl"),
                                {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), socatCopy})
            : std::nullopt;
        m.wall = secondsSince(start);
        m.cpu = bench::cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        if (!hashed || !hashed->startsWith(digest.toLatin1())) {
            std::fprintf(stderr, "socat | sync | openssl dgst failed: %s%s\n", listener.readAllStandardError().constData(),
                         connector.readAllStandardError().constData());
            return false;
        }
        return true;
    };

    const char* const names[2] = {"usb links (ours)", "socat + sync + openssl"};
    const std::function<bool(bench::Measurement&)> runs[2] = {ours, peer};
    std::vector<bench::Measurement> results[2];
    const bool ok = bench::runAlternatingRounds(rounds, names, runs, results);
    removeCopy();
    camera.link->stop();
    controller.link->stop();
    if (!ok)
        return 1;

    const double mb = double(fileSize) / 1e6;
    std::printf("\n");
    bench::reportMedians(names, results);
    // The phases of our median run.
    std::vector<size_t> order(results[0].size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return results[0][a].wall < results[0][b].wall; });
    const Phases& mid = phases[order[order.size() / 2]];
    std::printf("ours (median run): measure+announce %.3f s, stream %.3f s (%.1f MB/s), flush+check+move+ack %.3f s\n",
                mid.checking, mid.streaming, mb / mid.streaming, mid.verifying);
    std::printf("median throughput: ours %.1f MB/s, socat %.1f MB/s\n", mb / bench::median(results[0]).wall,
                mb / bench::median(results[1]).wall);
    bench::printRoundRatios("throughput ours / socat + sync + openssl", bench::throughputRatios(results), "at least 0.8");
    std::printf("load average before: %s, after: %s (%d cores)\n", qPrintable(loadBefore), qPrintable(loadAverage()),
                QThread::idealThreadCount());
    return 0;
}
