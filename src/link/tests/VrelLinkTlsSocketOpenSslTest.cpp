// The link's TLS socket against OpenSSL's own s_client over loopback: each
// way a stream ends (through a relay that passes whole records and can end
// the stream itself) and readers that wait for readyRead().
#include "link/VrelLinkTlsSocket.h"
#include "testing/WaitUntil.h"

#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {
namespace {

const QByteArray kIdentity = QByteArrayLiteral("room identity");
const QByteArray kKey = QByteArray(32, '\x5a');
const QString kSuite = QStringLiteral("PSK-AES128-GCM-SHA256");

QStringList pskArguments(const QByteArray& identity = kIdentity)
{
    return {QStringLiteral("-psk"), QString::fromLatin1(kKey.toHex()), QStringLiteral("-psk_identity"),
            QString::fromLatin1(identity)};
}

// One openssl s_client or s_server; what it prints, errors included.
class OpenSsl {
public:
    OpenSsl() { m_process.setProcessChannelMode(QProcess::MergedChannels); }
    ~OpenSsl()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10'000);
        }
    }
    void start(const QStringList& arguments)
    {
        m_process.start(QStringLiteral("openssl"), arguments);
        ASSERT_TRUE(m_process.waitForStarted());
    }
    bool waitFor(const QByteArray& needle, int milliseconds = 10'000)
    {
        return QTest::qWaitFor(
            [&] {
                m_output += m_process.readAll();
                return m_output.contains(needle);
            },
            milliseconds);
    }
    bool waitForExit()
    {
        const bool exited =
            QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 10'000);
        m_output += m_process.readAll();
        return exited;
    }
    void send(const QByteArray& bytes) { m_process.write(bytes); }
    void closeInput() { m_process.closeWriteChannel(); }
    const QByteArray& output()
    {
        m_output += m_process.readAll();
        return m_output;
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// Runs the event loop until `done` holds. QTest::qWaitFor sleeps 10 ms
// between passes, which a reader taking ten bytes per readyRead() turns into
// minutes.
bool runUntil(const std::function<bool()>& done, int milliseconds)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

class Listener final : public QTcpServer {
public:
    std::function<void(qintptr)> onAccept;

protected:
    void incomingConnection(qintptr descriptor) override { onAccept(descriptor); }
};

// What one of our sockets went through.
struct Events {
    bool encrypted = false;
    int errors = 0;
    QAbstractSocket::SocketError lastError = QAbstractSocket::UnknownSocketError;
    QString errorText;
    int disconnects = 0;
    QByteArray received;
};

// A reader that reads everything there is each time readyRead() comes.
void readEverything(VrelLinkTlsSocket* socket, Events& events)
{
    QObject::connect(socket, &VrelLinkTlsSocket::readyRead, socket, [socket, &events] {
        for (QByteArray more = socket->read(64 * 1024); !more.isEmpty(); more = socket->read(64 * 1024))
            events.received += more;
    });
}

void watch(VrelLinkTlsSocket* socket, Events& events)
{
    QObject::connect(socket, &VrelLinkTlsSocket::encrypted, socket, [&events] { events.encrypted = true; });
    QObject::connect(socket, &VrelLinkTlsSocket::errorOccurred, socket,
                     [socket, &events](QAbstractSocket::SocketError error) {
                         ++events.errors;
                         events.lastError = error;
                         events.errorText = socket->errorString();
                     });
    QObject::connect(socket, &VrelLinkTlsSocket::disconnected, socket, [&events] { ++events.disconnects; });
}

// Our socket as the server of one connection on loopback; the key is given
// only for the room's identity.
class Server {
public:
    Server()
    {
        m_listener.onAccept = [this](qintptr descriptor) {
            socket = new VrelLinkTlsSocket();
            socket->setServerKey([](const QByteArray& identity) -> std::optional<QByteArray> {
                return identity == kIdentity ? std::optional(kKey) : std::nullopt;
            });
            watch(socket, events);
            if (onSocket)
                onSocket(socket);
            else
                readEverything(socket, events);
            ASSERT_TRUE(socket->setSocketDescriptor(descriptor));
            socket->startServerEncryption();
        };
        EXPECT_TRUE(m_listener.listen(QHostAddress(QHostAddress::LocalHost)));
    }
    ~Server() { delete socket.data(); }
    quint16 port() const { return m_listener.serverPort(); }

    // Wires a new socket's reader instead of readEverything().
    std::function<void(VrelLinkTlsSocket*)> onSocket;
    QPointer<VrelLinkTlsSocket> socket;
    Events events;

private:
    Listener m_listener;
};

// A relay on loopback in front of a server: it passes TLS records whole,
// notes the type of each record the server sends, and ends the stream
// towards the server in the ways a stream ends.
class Relay {
public:
    enum class End { finBetweenRecords, finInsideTheNextRecord, reset };

    explicit Relay(quint16 serverPort)
    {
        QObject::connect(&m_listener, &QTcpServer::newConnection, &m_listener, [this, serverPort] {
            m_client = m_listener.nextPendingConnection();
            QObject::connect(m_client, &QTcpSocket::readyRead, m_client, [this] { fromClient(); });
            QObject::connect(&m_server, &QTcpSocket::readyRead, &m_server, [this] { fromServer(); });
            m_server.connectToHost(QHostAddress(QHostAddress::LocalHost), serverPort);
        });
        EXPECT_TRUE(m_listener.listen(QHostAddress(QHostAddress::LocalHost)));
    }
    quint16 port() const { return m_listener.serverPort(); }

    void end(End end)
    {
        if (end == End::finInsideTheNextRecord) {
            m_cutNext = true;
            return;
        }
        m_server.flush();
        if (end == End::reset) {
            const linger abrupt{1, 0};
            ::setsockopt(int(m_server.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
            m_server.abort();
        } else {
            ::shutdown(int(m_server.socketDescriptor()), SHUT_WR);
        }
        m_ended = true;
    }

    // The content type of each record the server sent, in order.
    QByteArray typesFromServer;

private:
    // Whole records from the front of `buffer`.
    static QList<QByteArray> takeRecords(QByteArray& buffer)
    {
        QList<QByteArray> records;
        while (buffer.size() >= 5) {
            const qsizetype size = 5 + ((quint8(buffer[3]) << 8) | quint8(buffer[4]));
            if (buffer.size() < size)
                break;
            records.append(buffer.first(size));
            buffer.remove(0, size);
        }
        return records;
    }
    void fromClient()
    {
        m_fromClient += m_client->readAll();
        for (QByteArray& record : takeRecords(m_fromClient)) {
            if (m_ended)
                return;
            if (m_cutNext) {
                m_server.write(record.first(5 + (record.size() - 5) / 2));
                end(End::finBetweenRecords);
                return;
            }
            m_server.write(record);
        }
    }
    void fromServer()
    {
        m_fromServer += m_server.readAll();
        for (const QByteArray& record : takeRecords(m_fromServer)) {
            typesFromServer += record[0];
            if (m_client && m_client->state() == QAbstractSocket::ConnectedState)
                m_client->write(record);
        }
    }

    QTcpServer m_listener;
    QPointer<QTcpSocket> m_client;
    QTcpSocket m_server;
    QByteArray m_fromClient;
    QByteArray m_fromServer;
    bool m_cutNext = false;
    bool m_ended = false;
};

class VrelLinkTlsSocketOpenSsl : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            GTEST_FAIL() << "the openssl command is needed (scripts/setup installs it)";
    }
    // s_client dialling `port` with `options` and the room's PSK.
    static QStringList client(quint16 port, const QStringList& options)
    {
        return QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                           QStringLiteral("127.0.0.1:%1").arg(port)}
            + options + pskArguments();
    }
};

// Each end of the stream, after the bytes before it were read: the peer's
// close_notify is the clean end and is answered with this side's; a FIN
// between records reads as the peer's close too, but says that no closing
// alert came; a FIN inside a record and a reset are failures of their own.
// Every alert before the end is the handshake's, so an alert after it is
// this side's answer.
TEST_F(VrelLinkTlsSocketOpenSsl, EachEndOfTheStreamIsReportedForWhatItIs)
{
    struct Case {
        const char* name;
        std::optional<Relay::End> end; // none: s_client sends its close_notify
        QAbstractSocket::SocketError error;
        const char* text;
    };
    const QList<Case> cases = {
        {"close_notify", std::nullopt, QAbstractSocket::RemoteHostClosedError,
         "The remote host closed the connection"},
        {"FIN after a whole record", Relay::End::finBetweenRecords, QAbstractSocket::RemoteHostClosedError,
         "The remote host closed the connection without a closing alert"},
        {"FIN inside a record", Relay::End::finInsideTheNextRecord, QAbstractSocket::SslInternalError,
         "Secure connection failed: the connection ended inside a TLS record"},
        {"reset", Relay::End::reset, QAbstractSocket::NetworkError, "The remote host reset the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        Relay relay(server.port());
        OpenSsl openssl;
        openssl.start(client(relay.port(), {QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), kSuite}));
        WAIT_UNTIL(server.socket && server.socket->isEncrypted());
        openssl.send("first record\n");
        WAIT_UNTIL(server.events.received == "first record\n");

        if (!c.end) {
            openssl.closeInput();
        } else {
            relay.end(*c.end);
            if (*c.end == Relay::End::finInsideTheNextRecord)
                openssl.send("second record, cut in half\n");
        }
        WAIT_UNTIL(server.events.disconnects == 1);
        EXPECT_EQ(server.events.errors, 1);
        EXPECT_EQ(server.events.lastError, c.error);
        EXPECT_EQ(server.events.errorText.toStdString(), c.text);
        EXPECT_EQ(server.events.received, "first record\n");
        if (c.end != Relay::End::reset) {
            // An alert follows the end: this side's close_notify in reply to
            // the peer's, else OpenSSL's own on an end it was told of (the
            // peer shut only its sending side, so it may still read it).
            WAIT_UNTIL(relay.typesFromServer.contains('\x15'));
        }
    }
}

// However a reader reads (all there is, ten bytes, or a buffer that fills
// on the larger pieces) and whenever the bytes come (after the handshake,
// in pieces, many records at once), each read is followed by a readyRead()
// once more bytes are there, and every byte arrives.
TEST_F(VrelLinkTlsSocketOpenSsl, AReaderThatWaitsForReadyReadGetsEveryByte)
{
    struct Case {
        const char* name;
        qint64 perReadyRead; // 0: read until nothing is left
    };
    const QList<Case> cases = {{"reads all there is", 0}, {"reads ten bytes", 10}, {"reads 4096 bytes", 4096}};
    QByteArray pattern;
    for (int i = 0; pattern.size() < 60'000; ++i)
        pattern += QByteArray::number(i, 16) + ' ';
    const QList<QByteArray> pieces = {pattern.first(100), pattern.sliced(100, 3'000), pattern.sliced(3'100)};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.onSocket = [&server, &c](VrelLinkTlsSocket* socket) {
            QObject::connect(socket, &VrelLinkTlsSocket::readyRead, socket, [socket, &server, &c] {
                if (c.perReadyRead > 0) {
                    server.events.received += socket->read(c.perReadyRead);
                    return;
                }
                for (QByteArray more = socket->read(8192); !more.isEmpty(); more = socket->read(8192))
                    server.events.received += more;
            });
        };
        OpenSsl openssl;
        openssl.start(client(server.port(), {QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), kSuite}));
        WAIT_UNTIL(server.events.encrypted);
        // Apart, so that the reader is idle when each piece comes.
        for (const QByteArray& piece : pieces) {
            QTest::qWait(100);
            openssl.send(piece);
        }
        ASSERT_TRUE(runUntil([&] { return server.events.received.size() == pattern.size(); }, 20'000))
            << server.events.received.size() << " of " << pattern.size() << " bytes";
        EXPECT_TRUE(server.events.received == pattern);
        EXPECT_EQ(server.events.errors, 0);
    }
}

} // namespace
} // namespace kavro
