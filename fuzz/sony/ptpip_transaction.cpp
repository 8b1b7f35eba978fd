// One PTP/IP transaction over a real socket against an in-process camera
// whose answer to the operation request is the input: a response, data
// phases, events or nothing, in any split. The first byte picks the request
// (in or out of a session, with or without data going out); the camera closes
// the command connection after its answer. The transport either returns the
// camera's response, within its limits and for the transaction it sent, or
// throws SonyCameraError; either way every connection winds down.
#include "sony/PTPIPPacket.h"
#include "sony/SonyCameraError.h"
#include "sony/SonyPTPTransport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QtEndian>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using namespace kavro;

constexpr qint64 kMaximumPacketBytes = 64 * 1024;
constexpr qint64 kMaximumDatasetBytes = 256 * 1024;

// Answers the pairing of both connections, then the operation request (or,
// with data going out, its last data packet) with `answer`.
class FakeCamera : public QObject {
public:
    FakeCamera()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            std::abort();
        connect(&m_server, &QTcpServer::newConnection, this, &FakeCamera::accept);
    }

    quint16 port() const { return m_server.serverPort(); }
    int openConnections() const { return int(m_buffers.size()); }

    QByteArray answer;
    bool answerAfterData = false;
    // Called when a connection closed.
    std::function<void()> changed;

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            m_buffers.insert(socket, {});
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
                if (changed)
                    changed();
            });
        }
    }

    static QByteArray ackPayload()
    {
        QByteArray payload;
        ptpAppendUInt32(1, payload); // connection number
        payload += QByteArray::fromHex("a7a7a7a70001000200030004a7a7a7a7");
        for (const char16_t unit : u"FUZZ")
            ptpAppendUInt16(unit, payload);
        ptpAppendUInt16(0, payload);
        ptpAppendUInt32(ptpIPProtocolVersion, payload);
        return payload;
    }

    void serve(QTcpSocket* socket)
    {
        const auto found = m_buffers.find(socket);
        if (found == m_buffers.end())
            return;
        QByteArray& buffer = *found;
        buffer += socket->readAll();
        while (buffer.size() >= 8) {
            const quint32 length = qFromLittleEndian<quint32>(buffer.constData());
            const quint32 type = qFromLittleEndian<quint32>(buffer.constData() + 4);
            if (length < 8)
                std::abort(); // the transport wrote a broken packet
            if (quint32(buffer.size()) < length)
                return;
            buffer.remove(0, length);
            switch (PTPIPPacketType(type)) {
            case PTPIPPacketType::initCommandRequest:
                socket->write(ptpEncodePacket(PTPIPPacketType::initCommandAck, ackPayload()));
                break;
            case PTPIPPacketType::initEventRequest:
                socket->write(ptpEncodePacket(PTPIPPacketType::initEventAck, {}));
                break;
            case PTPIPPacketType::operationRequest:
                if (!answerAfterData) {
                    answerAndClose(socket);
                    return;
                }
                // The data phase may have come in the same read: no further
                // readyRead would bring it.
                break;
            case PTPIPPacketType::endData:
                if (answerAfterData)
                    answerAndClose(socket);
                return;
            default:
                break;
            }
        }
    }

    void answerAndClose(QTcpSocket* socket)
    {
        socket->write(answer);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

QCoro::Task<void> ignoreEvent(SonyPTPEvent)
{
    co_return;
}

QCoro::Task<void> ignoreFailure()
{
    co_return;
}

struct Run {
    bool done = false;
    QPointer<QEventLoop> loop;
};

QCoro::Task<void> transactOnce(SonyPTPTransport& transport, quint8 mode, std::shared_ptr<Run> run)
{
    const bool sessionless = mode & 1;
    const bool dataOut = mode & 2;
    try {
        QCoro::Task<void> connecting = transport.connect(QStringLiteral("127.0.0.1"), QUuid::fromString(QStringLiteral("6b1f0c2e-2f6a-4d5e-9a1b-0c1d2e3f4a5b")),
                                                         QStringLiteral("Fuzz"), ignoreEvent, ignoreFailure);
        co_await std::move(connecting);
        const quint32 expected = sessionless ? 0 : transport.nextTransaction();
        std::optional<QByteArray> data;
        if (dataOut)
            data = QByteArray(mode >> 2, 'd');
        QCoro::Task<SonyPTPResponse> transacting =
            transport.transact(0x9201, {1, 2, 3}, std::move(data), sessionless);
        const SonyPTPResponse response = co_await std::move(transacting);
        if (response.transaction != expected || response.parameters.size() > SonyPTPTransport::maximumParameters
            || response.data.size() > kMaximumDatasetBytes)
            std::abort();
    } catch (const SonyCameraError&) {
        // Refusing the answer is fine; anything else escapes and is a finding.
    }
    run->done = true;
    if (run->loop)
        run->loop->quit();
}

struct World {
    int argc = 1;
    char name[5] = "fuzz";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    FakeCamera camera;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World();
    if (size < 1)
        return 0;
    FakeCamera& camera = world->camera;
    const quint8 mode = data[0];
    camera.answer = QByteArray(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    camera.answerAfterData = mode & 2;

    SonySessionConfiguration configuration;
    configuration.ptpPort = camera.port();
    // Long enough never to decide on a loaded machine: every answer ends
    // with the camera closing the connection.
    configuration.commandTimeout = 60;
    configuration.pairingTimeout = 60;
    configuration.maximumPacketBytes = kMaximumPacketBytes;
    configuration.maximumDatasetBytes = kMaximumDatasetBytes;
    {
        SonyPTPTransport transport(configuration);
        auto run = std::make_shared<Run>();
        QEventLoop loop;
        run->loop = &loop;
        QCoro::Task<void> driver = transactOnce(transport, mode, run);
        if (!run->done)
            loop.exec();
        transport.close();
    }
    // Every connection winds down before the next input.
    QEventLoop loop;
    camera.changed = [&] {
        if (camera.openConnections() == 0)
            loop.quit();
    };
    if (camera.openConnections() > 0)
        loop.exec();
    camera.changed = nullptr;
    for (int turn = 0; turn < 4; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}
