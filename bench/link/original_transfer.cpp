// A 2 GiB camera original moved between two link engines over loopback
// TLS-PSK, against the OpenSSL command line doing the plain part of the same
// job, in the same run on the same page-cached source:
//
//   ours:  VrelLinkEngine → VrelLinkEngine, each on its own thread with its own
//          event loop (as two devices would run them), signed in to the fake
//          account service: the sender offers the take with its receipt's
//          size and digest (known since the take was finished) and proves the
//          digest with the hash it takes as it streams, the receiver writes
//          into staging, hashes,
//          flushes to storage, reads the copy back, checks it is a playable
//          movie, writes the receipt and commits; timed from sendOriginal to
//          the sender hearing "fileVerified".
//   peer:  openssl s_client -psk … -cipher PSK-AES128-GCM-SHA256 -tls1_2 < FILE
//          → openssl s_server -psk … | openssl dgst -sha256
//          (same suite, one hash at the receiving end with OpenSSL's own
//          SHA-256, nothing stored).
//
// The sides take turns round by round, in a rotated order, so that drift in
// the machine's load falls on both. Before each timed run every dirty page is
// written back (sync) and the previous run's received copy is deleted, so no
// side pays for another's writeback.
//
// Usage: bench_original_transfer [rounds] [MiB]   (default 3 rounds, 1024 MiB)
// Prints each run (ours with its phases), per side the median and best wall
// time, throughput (MB/s, 10^6 bytes) and CPU time, the rounds' ratios of
// our throughput to the peer's (min, median, max; goal: at least 1.0) for the whole send and for
// the transfer from the offer on, and the machine's load average before and
// after.

#include "../BenchFiles.h"
#include "account/VrelV2Account.h"
#include "account/VrelV2AccountLinkProvider.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/Json.h"
#include "link/VrelLinkEngine.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/FakeAccountService.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace kavro;
using Clocked = std::chrono::steady_clock;

double secondsSince(Clocked::time_point start)
{
    return std::chrono::duration<double>(Clocked::now() - start).count();
}


QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Runs `f` on `object`'s thread and waits for it.
void onThreadOf(QObject* object, const std::function<void()>& f)
{
    QMetaObject::invokeMethod(object, f, Qt::BlockingQueuedConnection);
}

// Spins the main thread's event loop (the account service lives there) until
// `condition` holds or `ms` pass.
bool waitUntil(const std::function<bool()>& condition, int ms)
{
    const auto start = Clocked::now();
    while (!condition()) {
        if (secondsSince(start) * 1000 > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// ---- discovery across threads -------------------------------------------------------------

// DNS-SD between two engines on different threads of one process: each sees
// the other's advertisement at the loopback address. Events are posted to the
// receiving object's thread.
class ThreadDiscovery final : public VrelLinkDiscovery {
public:
    struct Registry;

    class Advertisement final : public VrelLinkAdvertisement {
    public:
        std::function<void()> onDestroy;
        ~Advertisement() override
        {
            if (onDestroy)
                onDestroy();
        }
    };
    class Browser final : public VrelLinkBrowser {
    public:
        std::function<void()> onDestroy;
        ~Browser() override
        {
            if (onDestroy)
                onDestroy();
        }
    };

    struct Registry {
        QMutex lock;
        QMap<QString, VrelLinkBrowseResult> services;
        QList<Browser*> browsers;

        // Under `lock`: every live browser gets the whole set on its own thread.
        void announceLocked()
        {
            const QList<VrelLinkBrowseResult> results = services.values();
            for (Browser* browser : std::as_const(browsers)) {
                QMetaObject::invokeMethod(
                    browser, [browser, results]() { emit browser->resultsChanged(results); }, Qt::QueuedConnection);
            }
        }
    };

    explicit ThreadDiscovery(std::shared_ptr<Registry> registry)
        : m_registry(std::move(registry))
    {
    }

    std::unique_ptr<VrelLinkAdvertisement> advertise(const QString& name, quint16 port,
                                                     const QList<std::pair<QString, QString>>& txt) override
    {
        VrelLinkBrowseResult result;
        result.serviceName = name;
        for (const auto& [key, value] : txt)
            result.txt.insert(key, value);
        result.endpoint = {QHostAddress(QHostAddress::LocalHost), port};
        auto advertisement = std::make_unique<Advertisement>();
        Advertisement* raw = advertisement.get();
        QMetaObject::invokeMethod(
            raw, [raw]() { emit raw->stateChanged(VrelLinkAdvertisement::State::added, QString()); },
            Qt::QueuedConnection);
        {
            QMutexLocker locked(&m_registry->lock);
            m_registry->services.insert(name, result);
            m_registry->announceLocked();
        }
        std::shared_ptr<Registry> registry = m_registry;
        advertisement->onDestroy = [registry, name]() {
            QMutexLocker locked(&registry->lock);
            registry->services.remove(name);
            registry->announceLocked();
        };
        return advertisement;
    }

    std::unique_ptr<VrelLinkBrowser> browse() override
    {
        auto browser = std::make_unique<Browser>();
        Browser* raw = browser.get();
        QMetaObject::invokeMethod(
            raw, [raw]() { emit raw->stateChanged(VrelLinkBrowser::State::ready, QString()); }, Qt::QueuedConnection);
        {
            QMutexLocker locked(&m_registry->lock);
            m_registry->browsers.append(raw);
            m_registry->announceLocked();
        }
        std::shared_ptr<Registry> registry = m_registry;
        browser->onDestroy = [registry, raw]() {
            QMutexLocker locked(&registry->lock);
            registry->browsers.removeAll(raw);
        };
        return browser;
    }

private:
    std::shared_ptr<Registry> m_registry;
};

// ---- one device on its own thread ---------------------------------------------------------

struct Device {
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    std::unique_ptr<VrelV2Account> account;
    std::unique_ptr<VrelV2AccountLinkProvider> provider;
    std::unique_ptr<ThreadDiscovery> discovery;
    std::unique_ptr<VrelLinkEngine> engine;
    VrelV2AccountSession session;
    EcPrivateKey deviceKey = EcPrivateKey::generate();
    QThread thread;
    QObject* host = nullptr; // lives on `thread`; the target of calls made there

    // Creates everything on the device's thread and starts the engine.
    void start(testing::FakeAccountService& service, const QString& accountID, const Clock& clock,
               std::shared_ptr<ThreadDiscovery::Registry> registry, const QString& storage)
    {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        session = service.createSession(accountID, id);
        service.registerDevice(accountID, id, QStringLiteral("Mac"), deviceKey.publicKey());
        const QString keychain = QString::fromLatin1(VrelV2Account::kKeychainService);
        secrets.write(keychain, QStringLiteral("deviceKey"), deviceKey.rawRepresentation());
        secrets.write(keychain, QStringLiteral("session"), JsonWriter::encode(session));
        VrelV2Account::Options accountOptions;
        accountOptions.baseURL = service.baseURL();
        accountOptions.sslConfiguration = service.clientConfiguration();
        accountOptions.issuerKey = service.minter().issuerKey();
        const EcPublicKey trustRoot = service.minter().issuerKey();

        host = new QObject;
        host->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, host, &QObject::deleteLater);
        thread.start();
        onThreadOf(host, [&, accountOptions, trustRoot, registry, storage]() {
            account = std::make_unique<VrelV2Account>(secrets, settings, clock, accountOptions);
            provider = std::make_unique<VrelV2AccountLinkProvider>(*account);
            discovery = std::make_unique<ThreadDiscovery>(registry);
            VrelLinkEngine::Options options;
            options.storageFolder = storage;
            options.listenAddress = QHostAddress(QHostAddress::LocalHost);
            options.observeSystemSleep = false;
            engine = std::make_unique<VrelLinkEngine>(settings, *provider, *discovery, clock, trustRoot, options);
            engine->prepareAccount();
        });
    }

    void finish()
    {
        if (host) {
            onThreadOf(host, [this]() {
                engine.reset();
                discovery.reset();
                provider.reset();
                account.reset();
            });
        }
        thread.quit();
        thread.wait();
    }

    bool isVerifiedWith(const Device& peer)
    {
        bool verified = false;
        onThreadOf(host, [&]() {
            verified = engine->verifiedSession(peer.session.deviceID) != nullptr && engine->sessionCount() == 1;
        });
        return verified;
    }
};

// ---- the two sides ------------------------------------------------------------------------

struct Measurement {
    double wall = 0;
    double cpu = 0;
    // Ours only: the pre-hash until the offer, the stream until the sender's
    // end message, the receiver's verification and commit until fileVerified.
    double checking = 0;
    double streaming = 0;
    double verifying = 0;
};

struct Side {
    const char* name;
    std::function<bool(Measurement&)> run;
    std::vector<Measurement> runs;
};

// A free loopback port for s_server (which does not say the port it got when
// it is quiet, and its standard output is the data).
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

// Whether something listens on 127.0.0.1:`port` (read from the kernel's table,
// so that no probe connection uses up s_server's only accept).
bool isListening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray needle = QStringLiteral("0100007F:%1 00000000:0000 0A").arg(port, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
    return table.readAll().contains(needle);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const qint64 fileSize = (argc > 2 ? std::max(8, std::atoi(argv[2])) : 1024) * (qint64(1) << 20);

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString loadBefore = loadAverage();
    const QString source = dir.filePath(QStringLiteral("A001C002.MOV"));
    if (!bench::writeRandomMovie(source, fileSize, 11)) {
        std::fprintf(stderr, "could not write the source movie (ffmpeg)\n");
        return 1;
    }
    ::sync();                                          // the source's own writeback is nobody's cost
    const QString digest = fileSHA256Hex(source);      // also brings the source into the page cache
    const qint64 sourceBytes = QFileInfo(source).size();

    SystemClock clock;
    testing::FakeAccountService service(clock);
    const QString accountID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    service.pairingSecret = QString(64, QLatin1Char('b'));
    auto registry = std::make_shared<ThreadDiscovery::Registry>();
    Device sender;
    Device receiver;
    sender.start(service, accountID, clock, registry, dir.filePath(QStringLiteral("sender")));
    receiver.start(service, accountID, clock, registry, dir.filePath(QStringLiteral("receiver")));
    if (!waitUntil([&] { return sender.isVerifiedWith(receiver) && receiver.isVerifiedWith(sender); }, 30'000)) {
        std::fprintf(stderr, "the engines did not connect\n");
        sender.finish();
        receiver.finish();
        return 1;
    }
    const QString senderID = sender.session.deviceID;
    const QString receiverID = receiver.session.deviceID;
    std::optional<QString> lastReceived;
    const auto removeReceived = [&]() {
        if (lastReceived)
            removeTree(QFileInfo(*lastReceived).path());
        lastReceived.reset();
    };

    QByteArray keyBytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(keyBytes.data()), 8);
    const QByteArray key = keyBytes.toHex();

    std::vector<Side> sides {
        {"link engines (ours)",
         [&](Measurement& m) {
             removeReceived();
             ::sync();
             const QUuid id = QUuid::createUuid();
             struct Watch {
                 std::atomic<bool> done {false};
                 bool started = false;
                 Clocked::time_point offered, ended, finished;
                 QString failure;
             };
             auto watch = std::make_shared<Watch>();
             QMetaObject::Connection connection;
             onThreadOf(receiver.host, [&]() { receiver.engine->expectOriginal(id, senderID); });
             const double cpu0 = bench::cpuSeconds(RUSAGE_SELF);
             const auto start = Clocked::now();
             onThreadOf(sender.host, [&]() {
                 VrelLinkEngine* engine = sender.engine.get();
                 connection = QObject::connect(engine, &VrelLinkEngine::changed, engine, [engine, watch, id]() {
                     if (watch->done)
                         return;
                     const auto& progress = engine->fileProgress();
                     using Stage = VrelLinkFileProgress::Stage;
                     if (progress && progress->stage == Stage::awaitingAcceptance && watch->offered == Clocked::time_point())
                         watch->offered = Clocked::now();
                     if (progress && progress->stage == Stage::awaitingVerification && watch->ended == Clocked::time_point())
                         watch->ended = Clocked::now();
                     if (progress) {
                         watch->started = true;
                         return;
                     }
                     if (!watch->started && !engine->fileTransferError())
                         return;
                     watch->finished = Clocked::now();
                     if (!engine->verifiedSentOriginals().contains(id))
                         watch->failure = engine->fileTransferError().value_or(QStringLiteral("no outcome"));
                     watch->done = true;
                 });
                 VrelLinkPeer peer;
                 for (const VrelLinkPeer& row : engine->peers()) {
                     if (row.id == receiverID)
                         peer = row;
                 }
                 // As the camera sends a take: with its receipt's size and digest.
                 engine->sendOriginal(source, peer, id, VrelLinkFileSource::Known{sourceBytes, digest});
             });
             const bool done = waitUntil([&] { return watch->done.load(); }, 600'000);
             m.wall = secondsSince(start);
             m.cpu = bench::cpuSeconds(RUSAGE_SELF) - cpu0;
             onThreadOf(sender.host, [&]() { QObject::disconnect(connection); });
             if (!done || !watch->failure.isEmpty()) {
                 std::fprintf(stderr, "transfer failed: %s\n", done ? qPrintable(watch->failure) : "timed out");
                 return false;
             }
             m.checking = std::chrono::duration<double>(watch->offered - start).count();
             m.streaming = std::chrono::duration<double>(watch->ended - watch->offered).count();
             m.verifying = std::chrono::duration<double>(watch->finished - watch->ended).count();
             std::optional<VrelLinkReceivedFile> received;
             onThreadOf(receiver.host, [&]() {
                 if (!receiver.engine->receivedFiles().isEmpty())
                     received = receiver.engine->receivedFiles().first();
             });
             if (!received || received->transferID != id || received->sha256 != digest) {
                 std::fprintf(stderr, "the receiver lists no matching copy\n");
                 return false;
             }
             lastReceived = received->url;
             return true;
         },
         {}},
        {"openssl s_client | s_server | dgst",
         [&](Measurement& m) {
             removeReceived();
             ::sync();
             const quint16 port = freePort();
             const QStringList common {QStringLiteral("-psk"), QString::fromLatin1(key), QStringLiteral("-psk_identity"),
                                       QStringLiteral("bench"), QStringLiteral("-cipher"),
                                       QStringLiteral("PSK-AES128-GCM-SHA256"), QStringLiteral("-tls1_2"),
                                       QStringLiteral("-quiet")};
             QProcess server;
             QProcess hasher;
             server.setStandardOutputProcess(&hasher);
             server.setProcessChannelMode(QProcess::SeparateChannels);
             hasher.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r")});
             // Its standard input stays an open, silent pipe: s_server never sees an end there.
             server.start(QStringLiteral("openssl"),
                          QStringList {QStringLiteral("s_server"), QStringLiteral("-accept"),
                                       QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-naccept"),
                                       QStringLiteral("1"), QStringLiteral("-nocert")}
                              + common);
             if (!waitUntil([&] { return isListening(port) || server.state() == QProcess::NotRunning; }, 10'000)
                 || !isListening(port)) {
                 std::fprintf(stderr, "s_server did not listen\n");
                 return false;
             }
             QProcess client;
             client.setStandardInputFile(source);
             client.setStandardOutputFile(QProcess::nullDevice());
             const double cpu0 = bench::cpuSeconds(RUSAGE_CHILDREN);
             const auto start = Clocked::now();
             // -quiet implies ignoring the end of input; -no_ign_eof undoes that,
             // and -nocommands keeps lines starting with Q or R data.
             client.start(QStringLiteral("openssl"),
                          QStringList {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                       QStringLiteral("127.0.0.1:%1").arg(port)}
                              + common + QStringList {QStringLiteral("-no_ign_eof"), QStringLiteral("-nocommands")});
             const bool finished = client.waitForFinished(-1) && server.waitForFinished(-1)
                 && (hasher.closeWriteChannel(), hasher.waitForFinished(-1));
             m.wall = secondsSince(start);
             m.cpu = bench::cpuSeconds(RUSAGE_CHILDREN) - cpu0;
             const QByteArray out = hasher.readAllStandardOutput();
             if (!finished || !out.startsWith(digest.toLatin1())) {
                 std::fprintf(stderr, "openssl pipeline failed: %s\n", server.readAllStandardError().constData());
                 return false;
             }
             return true;
         },
         {}},
    };

    const double mb = double(fileSize) / 1e6;
    int status = 0;
    for (int round = 0; round < rounds && status == 0; ++round) {
        for (size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(size_t(round) + k) % sides.size()];
            Measurement m;
            if (!side.run(m)) {
                std::fprintf(stderr, "%s failed in round %d\n", side.name, round + 1);
                status = 1;
                break;
            }
            side.runs.push_back(m);
            std::printf("round %d  %-40s %7.3f s  %7.1f MB/s  (cpu %.3f s)", round + 1, side.name, m.wall, mb / m.wall,
                        m.cpu);
            if (&side == &sides[0])
                std::printf("  pre-hash %.3f s, stream %.3f s, verify+commit %.3f s", m.checking, m.streaming,
                            m.verifying);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    removeReceived();
    sender.finish();
    receiver.finish();
    if (status != 0)
        return status;

    const auto median = [](const Side& side) {
        std::vector<Measurement> runs = side.runs;
        std::sort(runs.begin(), runs.end(), [](const Measurement& a, const Measurement& b) { return a.wall < b.wall; });
        return std::pair {runs[runs.size() / 2], runs.front()};
    };
    std::printf("\n%-40s %10s %10s %12s %14s\n", "side", "median s", "best s", "median MB/s", "median cpu s");
    for (const Side& side : sides) {
        const auto [med, best] = median(side);
        std::printf("%-40s %10.3f %10.3f %12.1f %14.3f\n", side.name, med.wall, best.wall, mb / med.wall, med.cpu);
    }
    const auto [ours, oursBest] = median(sides[0]);
    const auto [peer, peerBest] = median(sides[1]);
    std::printf("\nours: pre-hash %.3f s, stream %.3f s (%.1f MB/s), verify+commit %.3f s (median run)\n", ours.checking,
                ours.streaming, mb / ours.streaming, ours.verifying);
    // The transfer proper, from the offer to "fileVerified": what the peer
    // does (send, receive, hash) plus the write and read-back. The pre-hash
    // before the offer has no counterpart in the peer.
    std::vector<double> offered;
    std::vector<double> pairedOffered;
    for (size_t i = 0; i < sides[0].runs.size(); ++i) {
        const double transfer = sides[0].runs[i].streaming + sides[0].runs[i].verifying;
        offered.push_back(transfer);
        pairedOffered.push_back(sides[1].runs[i].wall / transfer);
    }
    std::sort(offered.begin(), offered.end());
    const double offeredMedian = offered[offered.size() / 2];
    std::printf("from the offer: median %.3f s (%.1f MB/s)\n", offeredMedian, mb / offeredMedian);
    bench::printRoundRatios("from the offer, throughput ours / openssl", bench::spreadOf(pairedOffered), "at least 1.0");
    // Each round's own ratio: both sides of a round ran under the same load.
    std::vector<double> paired;
    for (size_t i = 0; i < sides[0].runs.size(); ++i)
        paired.push_back(sides[1].runs[i].wall / sides[0].runs[i].wall);
    bench::printRoundRatios("whole send, throughput ours / openssl", bench::spreadOf(paired), "at least 1.0");
    std::printf("load average before: %s, after: %s (%d cores)\n", qPrintable(loadBefore), qPrintable(loadAverage()),
                QThread::idealThreadCount());
    return 0;
}
