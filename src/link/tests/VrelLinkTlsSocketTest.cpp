// The link's own TLS socket between two instances over loopback: flow
// control, the order of the last bytes and the end, and a peer that vanishes
// while this side writes. (Handshakes against OpenSSL's own client and server
// are in LinkOpenSslInteropTest.)
#include "link/VrelLinkTlsSocket.h"
#include "testing/WaitUntil.h"

#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>
#include <QtNetwork/QTcpServer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>

namespace kavro {
namespace {

class Listener final : public QTcpServer {
public:
    std::function<void(qintptr)> onAccept;

protected:
    void incomingConnection(qintptr descriptor) override { onAccept(descriptor); }
};

const QByteArray kIdentity = QByteArrayLiteral("room identity");
const QByteArray kKey = QByteArray(32, '\x5a');

// A connected, encrypted pair: `client` dialled `server`.
class VrelLinkTlsSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener.onAccept = [this](qintptr descriptor) {
            server = new VrelLinkTlsSocket();
            server->setServerKey([](const QByteArray& identity) -> std::optional<QByteArray> {
                return identity == kIdentity ? std::optional(kKey) : std::nullopt;
            });
            watch(server, serverEvents);
            ASSERT_TRUE(server->setSocketDescriptor(descriptor));
            server->startServerEncryption();
        };
        ASSERT_TRUE(listener.isListening() || listener.listen(QHostAddress(QHostAddress::LocalHost)));
        client = new VrelLinkTlsSocket();
        client->setClientKey([]() { return VrelLinkTlsSocket::PreSharedKey{kIdentity, kKey}; });
        watch(client, clientEvents);
        client->connectToHost(QHostAddress(QHostAddress::LocalHost), listener.serverPort());
        WAIT_UNTIL(client->isEncrypted() && server && server->isEncrypted());
    }
    void TearDown() override
    {
        delete client.data();
        delete server.data();
    }

    struct Events {
        int errors = 0;
        QAbstractSocket::SocketError lastError = QAbstractSocket::UnknownSocketError;
        int disconnects = 0;
        qint64 written = 0;
    };
    static void watch(VrelLinkTlsSocket* socket, Events& events)
    {
        QObject::connect(socket, &VrelLinkTlsSocket::errorOccurred, socket,
                         [&events](QAbstractSocket::SocketError error) {
                             ++events.errors;
                             events.lastError = error;
                         });
        QObject::connect(socket, &VrelLinkTlsSocket::disconnected, socket, [&events]() { ++events.disconnects; });
        QObject::connect(socket, &VrelLinkTlsSocket::bytesWritten, socket,
                         [&events](qint64 count) { events.written += count; });
    }

    // Reads until `bytes` arrived or the wait runs out.
    static QByteArray readAll(VrelLinkTlsSocket* socket, qsizetype bytes)
    {
        QByteArray got;
        (void)QTest::qWaitFor(
            [&] {
                got += socket->read(bytes - got.size());
                return got.size() >= bytes;
            },
            20'000);
        return got;
    }

public:
    // Reads on the server until it found the end of the stream.
    bool serverSawTheEnd()
    {
        if (server && server->isEncrypted())
            (void)server->read(100);
        return serverEvents.disconnects == 1;
    }

    Listener listener;
    QPointer<VrelLinkTlsSocket> client;
    QPointer<VrelLinkTlsSocket> server;
    Events clientEvents;
    Events serverEvents;
};

TEST_F(VrelLinkTlsSocketTest, CarriesBytesInOrderAndHoldsTheWriterBackWhileNothingIsRead)
{
    QByteArray payload(32 << 20, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(payload.data()), payload.size() / 4);
    for (qsizetype offset = 0; offset < payload.size(); offset += 1 << 20)
        ASSERT_EQ(client->write(payload.sliced(offset, 1 << 20)), 1 << 20);

    // Nothing is read, so the kernel's buffers fill and the rest waits here.
    QTest::qWait(300);
    EXPECT_GT(client->bytesToWrite(), 0);
    EXPECT_LT(clientEvents.written, payload.size());

    EXPECT_TRUE(readAll(server, payload.size()) == payload) << "every byte, in order";
    WAIT_UNTIL(client->bytesToWrite() == 0 && clientEvents.written == payload.size());

    ASSERT_EQ(server->write(QByteArrayLiteral("reply")), 5);
    EXPECT_EQ(readAll(client, 5), QByteArrayLiteral("reply"));
    EXPECT_EQ(clientEvents.errors + serverEvents.errors, 0);
}

TEST_F(VrelLinkTlsSocketTest, BytesWrittenBeforeAGracefulCloseAreReadBeforeTheEnd)
{
    // The server queues more than the kernel takes, then its last message,
    // and closes while the client is still sending and reads nothing yet.
    ASSERT_EQ(client->write(QByteArray(4 << 20, 'c')), 4 << 20);
    const QByteArray bulk(16 << 20, 's');
    ASSERT_EQ(server->write(bulk), bulk.size());
    ASSERT_EQ(server->write(QByteArrayLiteral("last message")), 12);
    server->closeAfterWriting(10'000);
    QTest::qWait(200);
    EXPECT_EQ(clientEvents.disconnects, 0) << "the end waits behind the unread bytes";

    EXPECT_TRUE(readAll(client, bulk.size() + 12) == bulk + QByteArrayLiteral("last message"));
    // The next read finds the end, which is then reported.
    EXPECT_TRUE(client->read(100).isEmpty());
    WAIT_UNTIL(clientEvents.disconnects == 1);
    EXPECT_EQ(clientEvents.lastError, QAbstractSocket::RemoteHostClosedError);

    // The closing side drops what still arrives and is gone once the peer closes too.
    client->abort();
    WAIT_UNTIL(server.isNull());
}

TEST_F(VrelLinkTlsSocketTest, APeerThatVanishesWhileThisSideWritesEndsTheConnectionNotTheProcess)
{
    server->abort();
    // Writing into a reset connection raises SIGPIPE unless the socket avoids it;
    // reaching the checks below is the test.
    const QByteArray block(1 << 20, 'x');
    (void)QTest::qWaitFor(
        [&] {
            if (client->isEncrypted())
                client->write(block);
            return clientEvents.errors > 0;
        },
        10'000);
    EXPECT_EQ(clientEvents.errors, 1);
    // The peer's kernel answered the bytes with a reset: no close.
    EXPECT_EQ(clientEvents.lastError, QAbstractSocket::NetworkError);
    WAIT_UNTIL(clientEvents.disconnects == 1);
    EXPECT_FALSE(client->isEncrypted());
    EXPECT_EQ(client->write(block), -1);
}

// A slot of any of the socket's signals may delete it, also when more
// signals were due after that one (ASan catches a socket that touches
// itself afterwards; without it, emitting on the freed socket tends to crash).
TEST_F(VrelLinkTlsSocketTest, ASlotMayDeleteTheSocket)
{
    struct Case {
        const char* name;
        // Connects `slot` to the signal and makes it come.
        std::function<void(VrelLinkTlsSocketTest&, const std::function<void()>& slot)> arrange;
    };
    const QList<Case> cases = {
        {"bytesWritten, with disconnected due after it",
         [](VrelLinkTlsSocketTest& t, const std::function<void()>& slot) {
             QObject::connect(t.client, &VrelLinkTlsSocket::bytesWritten, t.client, slot);
             ASSERT_EQ(t.client->write(QByteArrayLiteral("a few bytes")), 11);
             t.client->abort();
         }},
        {"errorOccurred, with disconnected due after it",
         [](VrelLinkTlsSocketTest& t, const std::function<void()>& slot) {
             QObject::connect(t.client, &VrelLinkTlsSocket::errorOccurred, t.client, slot);
             QObject::connect(t.client, &VrelLinkTlsSocket::readyRead, t.client, [&t] { (void)t.client->read(100); });
             EXPECT_TRUE(t.client->read(100).isEmpty());
             t.server->abort();
         }},
        {"readyRead",
         [](VrelLinkTlsSocketTest& t, const std::function<void()>& slot) {
             QObject::connect(t.client, &VrelLinkTlsSocket::readyRead, t.client, slot);
             EXPECT_TRUE(t.client->read(100).isEmpty());
             ASSERT_EQ(t.server->write(QByteArrayLiteral("news")), 4);
         }},
        {"readyRead for bytes already decrypted",
         [](VrelLinkTlsSocketTest& t, const std::function<void()>& slot) {
             ASSERT_EQ(t.server->write(QByteArrayLiteral("more news")), 9);
             WAIT_UNTIL(t.client->read(1) == "m");
             QObject::connect(t.client, &VrelLinkTlsSocket::readyRead, t.client, slot);
         }},
        {"disconnected",
         [](VrelLinkTlsSocketTest& t, const std::function<void()>& slot) {
             QObject::connect(t.client, &VrelLinkTlsSocket::disconnected, t.client, slot);
             t.client->abort();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!client) {
            SetUp();
            ASSERT_FALSE(HasFatalFailure());
        }
        int deleted = 0;
        c.arrange(*this, [this, &deleted] {
            ++deleted;
            delete client.data();
        });
        ASSERT_FALSE(HasFatalFailure());
        WAIT_UNTIL(client.isNull());
        EXPECT_EQ(deleted, 1);
        // The peer sees the end, and the event loop runs on.
        WAIT_UNTIL(serverSawTheEnd());
        delete server.data();
        clientEvents = {};
        serverEvents = {};
    }
    // The socket whose handshake just ended.
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
    delete client.data();
    delete server.data();
    client = new VrelLinkTlsSocket();
    client->setClientKey([]() { return VrelLinkTlsSocket::PreSharedKey{kIdentity, kKey}; });
    int deleted = 0;
    QObject::connect(client, &VrelLinkTlsSocket::encrypted, client, [this, &deleted] {
        ++deleted;
        delete client.data();
    });
    client->connectToHost(QHostAddress(QHostAddress::LocalHost), listener.serverPort());
    WAIT_UNTIL(client.isNull());
    EXPECT_EQ(deleted, 1);
    WAIT_UNTIL(server && serverSawTheEnd());
}

// The context refuses to be set up with a value OpenSSL does not take,
// rather than running with what it could make of it.
TEST(VrelLinkTlsSocket, TheContextSetUpNamesASettingOpenSslRefused)
{
    struct Case {
        const char* name;
        int version;
        const char* suite;
        const char* refused; // empty: set up
    };
    const QList<Case> cases = {
        {"the link's own", TLS1_2_VERSION, "PSK-AES128-GCM-SHA256", ""},
        {"a version that does not exist", 0x0399, "PSK-AES128-GCM-SHA256", "the lowest protocol version"},
        {"a suite that does not exist", TLS1_2_VERSION, "PSK-AES128-GCM-SHA257", "the cipher suite"},
        {"a second suite", TLS1_2_VERSION, "PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384", "the cipher suite"},
        {"a family of suites", TLS1_2_VERSION, "PSK", "the cipher suite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(VrelLinkTlsSocket::configureContext(context, c.version, c.suite), QString::fromLatin1(c.refused));
        SSL_CTX_free(context);
    }
}

TEST(VrelLinkTlsSocket, DialsOverIPv6)
{
    Listener listener;
    QPointer<VrelLinkTlsSocket> server;
    listener.onAccept = [&](qintptr descriptor) {
        server = new VrelLinkTlsSocket();
        server->setServerKey([](const QByteArray&) -> std::optional<QByteArray> { return kKey; });
        server->setSocketDescriptor(descriptor);
        server->startServerEncryption();
    };
    if (!listener.listen(QHostAddress(QHostAddress::LocalHostIPv6)))
        GTEST_SKIP() << "no IPv6 loopback here";
    auto client = std::make_unique<VrelLinkTlsSocket>();
    client->setClientKey([]() { return VrelLinkTlsSocket::PreSharedKey{kIdentity, kKey}; });
    client->connectToHost(QHostAddress(QHostAddress::LocalHostIPv6), listener.serverPort());
    WAIT_UNTIL(client->isEncrypted() && server && server->isEncrypted());
    EXPECT_EQ(client->localAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
    ASSERT_EQ(client->write(QByteArrayLiteral("over six")), 8);
    QByteArray got;
    WAIT_UNTIL((got += server->read(8)).size() == 8);
    EXPECT_EQ(got, QByteArrayLiteral("over six"));
    delete server.data();
}

TEST(VrelLinkTlsSocket, AServerRefusesAnIdentityItDoesNotKnow)
{
    Listener listener;
    QPointer<VrelLinkTlsSocket> server;
    bool serverFailed = false;
    listener.onAccept = [&](qintptr descriptor) {
        server = new VrelLinkTlsSocket();
        server->setServerKey([](const QByteArray&) -> std::optional<QByteArray> { return std::nullopt; });
        QObject::connect(server, &VrelLinkTlsSocket::errorOccurred, server, [&]() { serverFailed = true; });
        server->setSocketDescriptor(descriptor);
        server->startServerEncryption();
    };
    ASSERT_TRUE(listener.listen(QHostAddress(QHostAddress::LocalHost)));
    auto client = std::make_unique<VrelLinkTlsSocket>();
    client->setClientKey([]() { return VrelLinkTlsSocket::PreSharedKey{kIdentity, kKey}; });
    bool clientFailed = false;
    bool encrypted = false;
    QObject::connect(client.get(), &VrelLinkTlsSocket::errorOccurred, client.get(), [&]() { clientFailed = true; });
    QObject::connect(client.get(), &VrelLinkTlsSocket::encrypted, client.get(), [&]() { encrypted = true; });
    client->connectToHost(QHostAddress(QHostAddress::LocalHost), listener.serverPort());
    WAIT_UNTIL(clientFailed && serverFailed);
    EXPECT_FALSE(encrypted);
    EXPECT_TRUE(client->errorString().startsWith(QStringLiteral("Error during TLS handshake: ")))
        << client->errorString().toStdString();
    delete server.data();
}

} // namespace
} // namespace kavro
