// The link's TLS socket against OpenSSL's own s_client and s_server over
// loopback: what is negotiated and what is refused, each way a stream ends
// (through a relay that passes whole records and can end the stream itself),
// readers that wait for readyRead(), and a PSK identity with a NUL inside.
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
    // The port an s_server listens on.
    quint16 acceptPort()
    {
        if (!waitFor("ACCEPT 127.0.0.1:"))
            return 0;
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromLatin1(m_output));
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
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
// only for the room's identity, and every identity asked about is noted.
class Server {
public:
    Server()
    {
        m_listener.onAccept = [this](qintptr descriptor) {
            socket = new VrelLinkTlsSocket();
            socket->setServerKey([this](const QByteArray& identity) -> std::optional<QByteArray> {
                identitiesAsked.append(identity);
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
    QList<QByteArray> identitiesAsked;

private:
    Listener m_listener;
};

// Our socket as a client dialling `port` with the room's identity and key.
std::unique_ptr<VrelLinkTlsSocket> dial(quint16 port, Events& events)
{
    auto socket = std::make_unique<VrelLinkTlsSocket>();
    socket->setClientKey([] { return VrelLinkTlsSocket::PreSharedKey{kIdentity, kKey}; });
    watch(socket.get(), events);
    readEverything(socket.get(), events);
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    return socket;
}

// A relay on loopback in front of a server: it passes TLS records whole,
// notes the type of each record the server sends, may rewrite a record of
// the client's, and ends the stream towards the server in the ways a stream
// ends.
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
    std::function<void(QByteArray& record)> rewriteFromClient;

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
            if (rewriteFromClient)
                rewriteFromClient(record);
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
    // s_server for one connection on a port of its choosing.
    static QStringList server(const QStringList& options)
    {
        return QStringList{QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                           QStringLiteral("-naccept"), QStringLiteral("1"), QStringLiteral("-msg"),
                           QStringLiteral("-tlsextdebug")}
            + options;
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

// OpenSSL hands the server's key callback the identity cut at its first NUL:
// an identity that is the room's followed by a NUL and more is refused
// before its key is looked up. (The relay writes the NUL: s_client cannot.)
TEST_F(VrelLinkTlsSocketOpenSsl, AnIdentityWithANulInsideIsRefused)
{
    const QByteArray sent = kIdentity + "#more";
    QByteArray withNul = sent;
    withNul[kIdentity.size()] = '\0';
    Server server;
    Relay relay(server.port());
    relay.rewriteFromClient = [&](QByteArray& record) {
        if (const qsizetype at = record.indexOf(sent); at >= 0)
            record.replace(at, sent.size(), withNul);
    };
    OpenSsl openssl;
    openssl.start(QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                              QStringLiteral("127.0.0.1:%1").arg(relay.port()), QStringLiteral("-tls1_2"),
                              QStringLiteral("-cipher"), kSuite}
                  + pskArguments(sent));
    WAIT_UNTIL(server.events.errors == 1);
    EXPECT_FALSE(server.events.encrypted);
    EXPECT_EQ(server.events.lastError, QAbstractSocket::SslHandshakeFailedError);
    EXPECT_TRUE(server.identitiesAsked.isEmpty()) << server.identitiesAsked.first().toStdString();
    ASSERT_TRUE(openssl.waitForExit());
    EXPECT_TRUE(openssl.output().contains("unknown psk identity")) << openssl.output().toStdString();

    // The same relay passes the room's identity as it is.
    Server second;
    Relay plain(second.port());
    OpenSsl room;
    room.start(client(plain.port(), {QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), kSuite}));
    WAIT_UNTIL(second.events.encrypted);
    EXPECT_EQ(second.identitiesAsked, QList<QByteArray>{kIdentity});
}

// As a server: s_client gets TLS 1.2 with the one suite, no compression and
// no resumption; TLS 1.3, older versions, other PSK suites and certificate
// suites are refused.
TEST_F(VrelLinkTlsSocketOpenSsl, AsAServerItNegotiatesOnlyTls12WithTheOneSuite)
{
    struct Case {
        const char* name;
        QStringList options;
        bool agreed;
    };
    const QString cipher = QStringLiteral("-cipher");
    const QList<Case> cases = {
        {"TLS 1.2, the suite", {QStringLiteral("-tls1_2"), cipher, kSuite}, true},
        {"TLS 1.3", {QStringLiteral("-tls1_3")}, false},
        {"TLS 1.1", {QStringLiteral("-tls1_1"), cipher, QStringLiteral("PSK-AES128-CBC-SHA:@SECLEVEL=0")}, false},
        {"TLS 1.0", {QStringLiteral("-tls1"), cipher, QStringLiteral("PSK-AES128-CBC-SHA:@SECLEVEL=0")}, false},
        {"another PSK suite", {QStringLiteral("-tls1_2"), cipher, QStringLiteral("PSK-AES256-GCM-SHA384")}, false},
        {"a PSK suite with ECDHE",
         {QStringLiteral("-tls1_2"), cipher, QStringLiteral("ECDHE-PSK-AES128-CBC-SHA256")},
         false},
        {"a certificate suite",
         {QStringLiteral("-tls1_2"), cipher, QStringLiteral("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256")},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        OpenSsl openssl;
        openssl.start(client(server.port(), c.options));
        if (c.agreed) {
            ASSERT_TRUE(openssl.waitFor("Compression: ")) << openssl.output().toStdString();
            EXPECT_TRUE(openssl.output().contains("New, TLSv1.2, Cipher is PSK-AES128-GCM-SHA256"))
                << openssl.output().toStdString();
            EXPECT_TRUE(openssl.output().contains("Compression: NONE"));
            WAIT_UNTIL(server.events.encrypted);
        } else {
            ASSERT_TRUE(openssl.waitForExit());
            EXPECT_TRUE(openssl.output().contains("Cipher is (NONE)")) << openssl.output().toStdString();
            WAIT_UNTIL(server.events.errors == 1);
            EXPECT_FALSE(server.events.encrypted);
        }
    }
}

// Nothing of one connection shortens the next: no session ticket is sent,
// and a session s_client kept is not resumed.
TEST_F(VrelLinkTlsSocketOpenSsl, AsAServerItResumesNoSession)
{
    const QTemporaryDir folder;
    const QString session = folder.filePath(QStringLiteral("session.pem"));
    const QStringList options = {QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), kSuite};
    {
        Server server;
        OpenSsl openssl;
        openssl.start(client(server.port(), options + QStringList{QStringLiteral("-sess_out"), session}));
        ASSERT_TRUE(openssl.waitFor("Timeout   :")) << openssl.output().toStdString();
        EXPECT_TRUE(openssl.output().contains("New, TLSv1.2")) << openssl.output().toStdString();
        EXPECT_FALSE(openssl.output().contains("TLS session ticket")) << openssl.output().toStdString();
        WAIT_UNTIL(server.events.encrypted);
        openssl.closeInput();
        ASSERT_TRUE(openssl.waitForExit());
    }
    if (!QFile::exists(session))
        return; // nothing was worth keeping
    Server server;
    OpenSsl openssl;
    openssl.start(client(server.port(), options + QStringList{QStringLiteral("-sess_in"), session}));
    ASSERT_TRUE(openssl.waitFor("Compression: ")) << openssl.output().toStdString();
    EXPECT_TRUE(openssl.output().contains("New, TLSv1.2, Cipher is PSK-AES128-GCM-SHA256"))
        << openssl.output().toStdString();
    EXPECT_FALSE(openssl.output().contains("Reused"));
    WAIT_UNTIL(server.events.encrypted);
}

// As a client against s_server: it offers the one suite and no session
// ticket, is refused by a server of TLS 1.3 only, of another PSK suite only
// or of certificates only, and refuses the server's renegotiation.
TEST_F(VrelLinkTlsSocketOpenSsl, AsAClientItOffersOnlyTls12WithTheOneSuite)
{
    const QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    const QString certificate = folder.filePath(QStringLiteral("certificate.pem"));
    {
        QProcess make;
        make.start(QStringLiteral("openssl"),
                   {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                    QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate, QStringLiteral("-subj"),
                    QStringLiteral("/CN=link test"), QStringLiteral("-days"), QStringLiteral("1")});
        ASSERT_TRUE(make.waitForFinished(30'000));
        ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();
    }
    const QString cipher = QStringLiteral("-cipher");
    struct Case {
        const char* name;
        QStringList options;
        bool agreed;
    };
    const QList<Case> cases = {
        // Every PSK suite on offer: the shared ones are what the client offered.
        {"TLS 1.2, any PSK suite",
         QStringList{QStringLiteral("-nocert"), QStringLiteral("-tls1_2"), cipher, QStringLiteral("PSK:@SECLEVEL=0")}
             + pskArguments(),
         true},
        {"TLS 1.3 only", QStringList{QStringLiteral("-nocert"), QStringLiteral("-tls1_3")} + pskArguments(), false},
        {"another PSK suite only",
         QStringList{QStringLiteral("-nocert"), QStringLiteral("-tls1_2"), cipher, QStringLiteral("PSK-AES256-GCM-SHA384")}
             + pskArguments(),
         false},
        {"certificates only",
         {QStringLiteral("-cert"), certificate, QStringLiteral("-key"), key, QStringLiteral("-tls1_2"), cipher,
          QStringLiteral("ECDHE-ECDSA-AES128-GCM-SHA256")},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSsl openssl;
        openssl.start(server(c.options));
        const quint16 port = openssl.acceptPort();
        ASSERT_NE(port, 0) << openssl.output().toStdString();
        Events events;
        const std::unique_ptr<VrelLinkTlsSocket> socket = dial(port, events);
        if (!c.agreed) {
            WAIT_UNTIL(events.errors == 1);
            EXPECT_FALSE(events.encrypted);
            EXPECT_EQ(events.lastError, QAbstractSocket::SslHandshakeFailedError);
            continue;
        }
        WAIT_UNTIL(events.encrypted);
        ASSERT_TRUE(openssl.waitFor("CIPHER is ")) << openssl.output().toStdString();
        EXPECT_TRUE(openssl.output().contains("Shared ciphers:PSK-AES128-GCM-SHA256\n"))
            << openssl.output().toStdString();
        EXPECT_TRUE(openssl.output().contains("CIPHER is PSK-AES128-GCM-SHA256"));
        EXPECT_FALSE(openssl.output().contains("session ticket")) << openssl.output().toStdString();

        // The server asks for a new handshake; the client declines (and
        // s_server then ends the connection).
        openssl.send("r\n");
        EXPECT_TRUE(openssl.waitFor("warning no_renegotiation")) << openssl.output().toStdString();
    }
}

} // namespace
} // namespace kavro
