// kavro-account-service: the account service for one computer (or a small
// local network). Serves the account client's endpoints and the browser
// sign-in page over HTTPS, keeps its state in SQLite and its keys in its data
// folder ($XDG_DATA_HOME/kavro-account-service).
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceServer.h"
#include "accountservice/AccountStore.h"
#include "accountservice/ServiceKeys.h"
#include "accountservice/WordingJudge.h"
#include "base/Clock.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLockFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kavro;
using namespace kavro::accountservice;

namespace {

// Index 1 is the write end, used by the signal handler. Index 0 is the read end, watched by the Qt
// notifier. Both stay -1 until socketpair fills them.
int g_signalPipe[2] = {-1, -1};

// SIGUSR1 asks for a new pairing code; the others stop the service.
void onSignal(int signal)
{
    // A signal handler should do only async-signal-safe work, so it passes the signal as one byte
    // to the event loop: 2 means a new pairing code, 1 means stop.
    const char byte = signal == SIGUSR1 ? 2 : 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// stdout is block-buffered when it is not a terminal. Flushing after each line lets a program
// reading through a pipe see each line at once.
void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

} // namespace

// Exit codes: 2 for bad options, 3 when another instance holds the folder's lock, 1 for any
// exception, and otherwise the event loop's result.
int main(int argc, char** argv)
{
    // Keys, database and address file are for this user only.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavro-account-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Kavro Vrel account service for this computer."));
    parser.addHelpOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("The address to listen on (default 127.0.0.1)."),
                                    QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The port (default 0: any free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    // The default limits supply the defaults shown in help and, through connections and requestMs,
    // the upper bounds checked below.
    const ServerLimits defaults;
    const QCommandLineOption perAddress(
        QStringLiteral("connections-per-address"),
        QStringLiteral("Connections open at once from one source: an IPv4 address, or the whole /64 network of an "
                       "IPv6 address off the local network (default %1). Raise it when many computers reach the "
                       "service through one address.")
            .arg(defaults.perAddress),
        QStringLiteral("count"), QString::number(defaults.perAddress));
    const QCommandLineOption handshaking(
        QStringLiteral("handshaking-connections"),
        QStringLiteral("Connections still in their TLS handshake at once (default %1, at most %2).")
            .arg(defaults.handshaking)
            .arg(defaults.connections),
        QStringLiteral("count"), QString::number(defaults.handshaking));
    const QCommandLineOption handshakeSeconds(
        QStringLiteral("handshake-seconds"),
        QStringLiteral("Seconds a connection has to finish its TLS handshake, and again to send its request's head "
                       "(default %1, at most %2).")
            .arg(defaults.handshakeMs / 1000)
            .arg(defaults.requestMs / 1000),
        QStringLiteral("seconds"), QString::number(defaults.handshakeMs / 1000));
    parser.addOption(listen);
    parser.addOption(port);
    parser.addOption(perAddress);
    parser.addOption(handshaking);
    parser.addOption(handshakeSeconds);
    parser.process(app);

    ServerLimits limits;
    bool perAddressOk = false;
    bool handshakingOk = false;
    bool secondsOk = false;
    limits.perAddress = parser.value(perAddress).toInt(&perAddressOk);
    limits.handshaking = parser.value(handshaking).toInt(&handshakingOk);
    const int seconds = parser.value(handshakeSeconds).toInt(&secondsOk);
    // Each value must parse and be at least 1. Handshaking connections may not exceed the total
    // connection limit, and handshake seconds may not exceed the request time in seconds.
    if (!perAddressOk || limits.perAddress < 1 || !handshakingOk || limits.handshaking < 1
        || limits.handshaking > limits.connections || !secondsOk || seconds < 1
        || seconds > limits.requestMs / 1000) {
        std::fprintf(stderr,
                     "kavro-account-service: give --connections-per-address a number of at least 1, "
                     "--handshaking-connections one from 1 to %d and --handshake-seconds one from 1 to %d\n",
                     limits.connections, limits.requestMs / 1000);
        return 2;
    }
    // Stored in milliseconds: --handshake-seconds 10 gives 10000.
    limits.handshakeMs = seconds * 1000;

    const QHostAddress address(parser.value(listen));
    bool portOk = false;
    // toUInt fails on negative or non-numeric text. 0 is accepted and means any free port.
    const uint portNumber = parser.value(port).toUInt(&portOk);
    // A null QHostAddress means the text was not an IP literal, such as a host name.
    if (address.isNull() || !portOk || portNumber > 65535) {
        std::fprintf(stderr, "kavro-account-service: give --listen an IP address and --port a number up to 65535\n");
        return 2;
    }
    // The service announces the address it listens on (the sign-in page's
    // host, the certificate's name): "every address" names none another
    // computer could reach.
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6)) {
        std::fprintf(stderr,
                     "kavro-account-service: %s is not an address other computers can reach; give --listen this "
                     "computer's own network address (such as 192.168.1.20)\n",
                     qPrintable(parser.value(listen)));
        return 2;
    }

    // Follows the XDG rule: when XDG_DATA_HOME is empty or unset, use ~/.local/share.
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    const QString folder = dataHome + QStringLiteral("/kavro-account-service");

    try {
        // Makes or loads the keys and throws on any folder or file failure, which the catch below
        // turns into exit code 1.
        ServiceKeys keys(folder, address);
        // One service per data folder.
        QLockFile lock(folder + QStringLiteral("/service.lock"));
        // A stale time of 0 means the lock's age alone never marks it stale, so a long-running
        // instance keeps its lock.
        lock.setStaleLockTime(0);
        if (!lock.tryLock()) {
            // Reads the address file the running instance wrote, so the message can say where it
            // listens.
            QFile running(folder + QStringLiteral("/address"));
            const QString where = running.open(QIODevice::ReadOnly) ? QString::fromUtf8(running.readAll()).trimmed()
                                                                    : QString();
            std::fprintf(stderr, "kavro-account-service: already running for %s%s%s\n", qPrintable(folder),
                         where.isEmpty() ? "" : " at ", qPrintable(where));
            return 3;
        }
        // Shared ownership: the engine keeps its own reference to the store.
        const auto store = std::make_shared<AccountStore>(folder + QStringLiteral("/accounts.sqlite"));
        SystemClock clock;
        AccountServiceEngine engine(clock, keys.issuerKey(), store);
        // The local judge answers with no scores, so every passage it is asked about stays for
        // review.
        engine.judge = judgeWordingLocally;
        AccountServiceServer server(engine, keys.serverConfiguration(), address, static_cast<quint16>(portNumber),
                                    limits);

        // IPv6 literals need brackets in a URL authority: ::1 on port 8443 becomes "[::1]:8443".
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
            ? QStringLiteral("[%1]").arg(address.toString())
            : address.toString();
        // The port is read from the server, not from the option, so a start with --port 0
        // announces the port actually used.
        const QString authority = QStringLiteral("%1:%2").arg(host).arg(server.port());
        engine.setLaunchHost(authority);
        const QString baseURL = QStringLiteral("https://%1/api").arg(authority);
        // The running service's base URL, for other programs and for the "already running" message
        // above. It is removed after the event loop ends.
        ServiceKeys::writePrivateFile(folder + QStringLiteral("/address"), baseURL.toUtf8() + '\n');

        // Stopping is handled before the address is announced: whoever reads
        // it may ask the service to stop at once.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
            throw std::runtime_error("cannot make the signal pipe");
        QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&engine] {
            char byte = 0;
            // A failed or empty read leaves byte at 0, which quits. Byte 2 makes a new code only
            // when the engine requires one and is otherwise ignored. Any other byte quits.
            if (::read(g_signalPipe[0], &byte, 1) == 1 && byte == 2 && engine.requiresPairingCode())
                engine.newPairingCode();
            else if (byte != 2)
                QCoreApplication::quit();
        });
        // The handlers are installed only after the pipe exists, so onSignal never writes to -1.
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
        std::signal(SIGHUP, onSignal);
        std::signal(SIGUSR1, onSignal);

        // Each line is flushed as it is printed, so a launcher reading stdout gets the URL before
        // the loop starts.
        say(QStringLiteral("Listening on %1").arg(baseURL));
        say(QStringLiteral("Sign-in host: %1").arg(authority));
        say(QStringLiteral("Certificate authority: %1").arg(keys.caPath()));
        // Other computers can reach this service: the name alone must not
        // sign anyone in, so the page also asks for a code only the person
        // at this computer sees.
        if (!address.isLoopback()) {
            // The callback is set before the first newPairingCode call, so the very first code is
            // printed too. A later SIGUSR1 reuses the same callback.
            engine.onPairingCode = [](const QString& code) {
                say(QStringLiteral("Pairing code: %1 (type it on the sign-in page with the name; kill -USR1 %2 "
                                   "makes a new one)")
                        .arg(code)
                        .arg(QCoreApplication::applicationPid()));
            };
            engine.newPairingCode();
        }
        say(QStringLiteral("Issuer public key: %1").arg(keys.issuerPublicKeyPath()));

        // Returns once the notifier calls quit after a stop signal.
        const int result = QCoreApplication::exec();
        // Removed so a later reader does not find the address of a stopped service. The lock file
        // is released when lock goes out of scope.
        QFile::remove(folder + QStringLiteral("/address"));
        return result;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro-account-service: %s\n", error.what());
        return 1;
    }
}
