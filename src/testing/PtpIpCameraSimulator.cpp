#include "testing/PtpIpCameraSimulator.h"

#include "sony/PTPIPPacket.h"

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace kavro {

namespace {

using ptpsim::PtpBytes;

// The simulator trusts its client no more than a camera would.
constexpr quint32 largestAcceptedPacket = 64 * 1024 * 1024;

quint32 readUInt32(const QByteArray& bytes, qsizetype offset)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes[offset + i]);
    return value;
}

quint16 readUInt16(const QByteArray& bytes, qsizetype offset)
{
    return quint16(quint8(bytes[offset]) | (quint16(quint8(bytes[offset + 1])) << 8));
}

QByteArray packet(PTPIPPacketType type, const QByteArray& payload = {})
{
    return ptpEncodePacket(type, payload);
}

QByteArray eventPacket(const SonyPTPEvent& event)
{
    PtpBytes payload;
    payload.u16(event.code).u32(event.transaction);
    for (const quint32 parameter : event.parameters)
        payload.u32(parameter);
    return packet(PTPIPPacketType::event, payload);
}

QList<ptpsim::PropertySpec> defaultProperties()
{
    using namespace ptpsim;
    // A settable property whose values are one enumeration, offered for both setting and reading.
    const auto enumerated = [](quint16 code, quint16 dataType, QByteArray current, QList<QByteArray> values) {
        PropertySpec property;
        property.code = code;
        property.dataType = dataType;
        property.currentValue = std::move(current);
        property.form = 2;
        property.setValues = std::move(values);
        property.getValues = property.setValues;
        return property;
    };
    const PropertySpec aperture =
        enumerated(0x5007, 0x0004, u16Value(280), {u16Value(280), u16Value(400), u16Value(560)});
    const PropertySpec whiteBalance =
        enumerated(0x5005, 0x0004, u16Value(0x0002), {u16Value(0x0002), u16Value(0x0004), u16Value(0x8010)});
    const PropertySpec shutter = enumerated(0xD20D, 0x0006, u32Value(0x000100FA),
                                            {u32Value(0x00010032), u32Value(0x00010064), u32Value(0x000100FA)});
    const PropertySpec iso =
        enumerated(0xD21E, 0x0006, u32Value(0x00FFFFFF), {u32Value(0x00FFFFFF), u32Value(100), u32Value(800)});
    PropertySpec compensation;
    compensation.code = 0x5010;
    compensation.dataType = 0x0003;
    compensation.currentValue = u16Value(0);
    compensation.form = 1;
    compensation.range = {u16Value(quint16(-3000)), u16Value(3000), u16Value(300)};
    PropertySpec recording;
    recording.code = 0xD21D;
    recording.dataType = 0x0002;
    recording.getSet = 0;
    recording.currentValue = u8Value(0);
    return {aperture, whiteBalance, shutter, iso, compensation, recording};
}

QByteArray defaultContentList()
{
    using namespace ptpsim;
    ContentFileSpec movie;
    movie.fileID = 1;
    movie.path = QByteArrayLiteral("PRIVATE\\M4ROOT\\CLIP\\C0001.MP4") + QByteArray(3, '\0');
    movie.bytes = 48'000'000;
    movie.video = QList<quint32>(19, 0);
    ContentSpec content;
    content.contentID = 1;
    content.created = 0x0000019000000000ULL;
    content.modified = content.created;
    content.files = {movie};
    ContentListSpec list;
    list.slot = 1;
    list.contents = {content};
    return contentListDataset(list);
}

} // namespace

PtpIpCameraSimulator::PtpIpCameraSimulator(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_deviceInfo(ptpsim::deviceInfoDataset())
    , m_liveView(ptpsim::liveViewObject(ptpsim::fakeJpeg(64)))
{
    QList<quint16> codes;
    for (const ptpsim::PropertySpec& property : defaultProperties()) {
        m_properties.insert(property.code, property);
        codes.append(property.code);
    }
    m_extendedDeviceInfo = ptpsim::extendedDeviceInfoDataset(codes, {0xD2C1, 0xD2C2, 0xD2C8});
    m_contentKeys.insert(1, {1});
    m_contentLists.insert(1, defaultContentList());
    QObject::connect(m_server, &QTcpServer::newConnection, this, &PtpIpCameraSimulator::onNewConnection);
}

PtpIpCameraSimulator::~PtpIpCameraSimulator()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->socket)
            it->socket->disconnect(this);
    }
}

bool PtpIpCameraSimulator::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 PtpIpCameraSimulator::port() const
{
    return m_server->serverPort();
}

QByteArray PtpIpCameraSimulator::initCommandAckPayload(quint32 connectionNumber, const QByteArray& guid,
                                                       const QString& name, quint32 version)
{
    PtpBytes payload;
    payload.u32(connectionNumber).bytes(guid);
    for (const QChar unit : name)
        payload.u16(unit.unicode());
    payload.u16(0).u32(version);
    return payload;
}

void PtpIpCameraSimulator::setHandler(quint16 operation, Handler handler)
{
    m_handlers.insert(operation, std::move(handler));
}

void PtpIpCameraSimulator::replyOnce(quint16 operation, Reply reply)
{
    m_onceReplies[operation].append(std::move(reply));
}

void PtpIpCameraSimulator::setProperty(const ptpsim::PropertySpec& property)
{
    m_properties.insert(property.code, property);
}

std::optional<ptpsim::PropertySpec> PtpIpCameraSimulator::property(quint16 code) const
{
    if (!m_properties.contains(code))
        return std::nullopt;
    return m_properties.value(code);
}

void PtpIpCameraSimulator::write(QTcpSocket* socket, const QByteArray& bytes)
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(bytes);
}

void PtpIpCameraSimulator::sendEvent(const SonyPTPEvent& event)
{
    write(m_event, eventPacket(event));
}

void PtpIpCameraSimulator::sendProbeRequest(const QByteArray& payload)
{
    write(m_event, packet(PTPIPPacketType::probeRequest, payload));
}

void PtpIpCameraSimulator::sendRawEventPacket(const QByteArray& bytes)
{
    write(m_event, bytes);
}

void PtpIpCameraSimulator::closeCommandConnection()
{
    if (m_command)
        m_command->disconnectFromHost();
}

void PtpIpCameraSimulator::closeEventConnection()
{
    if (m_event)
        m_event->disconnectFromHost();
}

void PtpIpCameraSimulator::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        Connection connection;
        connection.socket = socket;
        m_connections.insert(socket, connection);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void PtpIpCameraSimulator::onReadyRead(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->buffer.append(socket->readAll());
    while (it != m_connections.end() && it->buffer.size() >= 8) {
        const quint32 length = readUInt32(it->buffer, 0);
        if (length < 8 || length > largestAcceptedPacket) {
            socket->abort();
            return;
        }
        if (it->buffer.size() < qsizetype(length))
            return;
        const quint32 type = readUInt32(it->buffer, 4);
        const QByteArray payload = it->buffer.mid(8, length - 8);
        it->buffer.remove(0, length);
        handlePacket(*it, type, payload);
        it = m_connections.find(socket);
    }
}

void PtpIpCameraSimulator::handlePacket(Connection& connection, quint32 type, const QByteArray& payload)
{
    switch (PTPIPPacketType(type)) {
    case PTPIPPacketType::initCommandRequest:
        handleInitCommand(connection, payload);
        return;
    case PTPIPPacketType::initEventRequest:
        handleInitEvent(connection, payload);
        return;
    case PTPIPPacketType::probeResponse:
        ++m_probeResponses;
        emit probeAnswered();
        return;
    case PTPIPPacketType::operationRequest: {
        if (connection.role != Role::command || payload.size() < 10)
            break;
        Request request;
        request.dataPhase = readUInt32(payload, 0);
        request.operation = readUInt16(payload, 4);
        request.transaction = readUInt32(payload, 6);
        for (qsizetype offset = 10; offset + 4 <= payload.size(); offset += 4)
            request.parameters.append(readUInt32(payload, offset));
        if (request.dataPhase == 2) {
            connection.awaitingData = request;
            connection.outData.clear();
            return;
        }
        answer(connection, request);
        return;
    }
    case PTPIPPacketType::startData:
        if (!connection.awaitingData)
            break;
        return;
    case PTPIPPacketType::data:
    case PTPIPPacketType::endData: {
        if (!connection.awaitingData || payload.size() < 4)
            break;
        connection.outData.append(payload.mid(4));
        if (PTPIPPacketType(type) == PTPIPPacketType::endData) {
            Request request = *std::exchange(connection.awaitingData, std::nullopt);
            request.data = std::exchange(connection.outData, {});
            answer(connection, request);
        }
        return;
    }
    default:
        break;
    }
    // Anything a camera would not accept ends the connection.
    if (connection.socket)
        connection.socket->abort();
}

void PtpIpCameraSimulator::handleInitCommand(Connection& connection, const QByteArray& payload)
{
    ++m_commandConnections;
    connection.role = Role::command;
    m_command = connection.socket;
    if (payload.size() >= 16 + 2 + 4) {
        m_pairedGUID = QUuid::fromRfc4122(payload.left(16));
        QString name;
        for (qsizetype offset = 16; offset + 1 < payload.size() - 4; offset += 2) {
            const quint16 unit = readUInt16(payload, offset);
            if (unit == 0)
                break;
            name.append(QChar(unit));
        }
        m_pairedName = name;
    }
    switch (m_pairing) {
    case Pairing::silent:
        return;
    case Pairing::refuse:
        write(connection.socket, packet(PTPIPPacketType::initFail, PtpBytes().u32(0x00000001)));
        return;
    case Pairing::accept:
        write(connection.socket,
              packet(PTPIPPacketType::initCommandAck,
                     m_ackPayload.value_or(initCommandAckPayload(m_connectionNumber,
                                                                 QByteArray::fromHex("a7a7a7a70001000200030004a7a7a7a7"),
                                                                 QStringLiteral("ILCE-7M4")))));
        return;
    }
}

void PtpIpCameraSimulator::handleInitEvent(Connection& connection, const QByteArray& payload)
{
    ++m_eventConnections;
    connection.role = Role::event;
    m_event = connection.socket;
    const bool known = payload.size() == 4 && readUInt32(payload, 0) == m_connectionNumber;
    switch (known ? m_eventPairing : EventPairing::refuse) {
    case EventPairing::silent:
        return;
    case EventPairing::refuse:
        write(connection.socket, packet(PTPIPPacketType::initFail, PtpBytes().u32(0x00000001)));
        return;
    case EventPairing::ackWithPayload:
        write(connection.socket, packet(PTPIPPacketType::initEventAck, QByteArray(4, '\0')));
        return;
    case EventPairing::accept:
        write(connection.socket, packet(PTPIPPacketType::initEventAck));
        return;
    }
}

PtpIpCameraSimulator::Reply PtpIpCameraSimulator::scriptedReply(const Request& request)
{
    Reply reply;
    const quint32 first = request.parameters.value(0);
    switch (request.operation) {
    case getDeviceInfo:
        reply.data = m_deviceInfo;
        break;
    case openSession:
    case closeSession:
    case sonyConnect:
    case sonyOpenSession:
    case sonyControlDevice:
        break;
    case sonyExtendedDeviceInfo:
        reply.data = m_extendedDeviceInfo;
        break;
    case sonyAllPropertyInfo:
        reply.data = ptpsim::propertyListDataset(m_properties.values());
        break;
    case sonySetProperty: {
        auto it = m_properties.find(quint16(first));
        if (it == m_properties.end() || !request.data || it->getSet == 0) {
            reply.code = 0x2019; // device busy / refused
            break;
        }
        it->currentValue = *request.data;
        reply.eventsBefore.append(SonyPTPEvent{sonyPropertyChanged, 0, {first}});
        break;
    }
    case sonyContentKeys:
        reply.data = ptpsim::contentKeysDataset(m_contentKeys.value(first));
        break;
    case sonyContentInfo:
        if (!m_contentLists.contains(first))
            reply.code = 0x2005;
        else
            reply.data = m_contentLists.value(first);
        break;
    case getObject:
        if (first == liveViewHandle)
            reply.data = m_liveView;
        else
            reply.code = 0x2009; // invalid object handle
        break;
    default:
        reply.code = responseNotSupported;
        break;
    }
    return reply;
}

void PtpIpCameraSimulator::answer(Connection& connection, const Request& request)
{
    m_requests.append(request);
    Reply reply;
    auto once = m_onceReplies.find(request.operation);
    if (once != m_onceReplies.end() && !once->isEmpty()) {
        reply = once->takeFirst();
    } else if (m_handlers.contains(request.operation)) {
        reply = m_handlers.value(request.operation)(request);
    } else {
        reply = scriptedReply(request);
    }
    QPointer<QTcpSocket> socket = connection.socket;
    for (const SonyPTPEvent& event : std::as_const(reply.eventsBefore))
        sendEvent(event);
    if (!reply.rawPackets.isEmpty()) {
        for (const QByteArray& bytes : std::as_const(reply.rawPackets))
            write(socket, bytes);
    } else if (!reply.stall) {
        if (reply.data) {
            const QByteArray& data = *reply.data;
            const quint64 declared = reply.unknownLength ? 0xFFFFFFFFFFFFFFFFULL
                                                         : reply.declaredLength.value_or(quint64(data.size()));
            write(socket, packet(PTPIPPacketType::startData, PtpBytes().u32(request.transaction).u64(declared)));
            qsizetype offset = 0;
            if (reply.chunkBytes > 0) {
                while (data.size() - offset > reply.chunkBytes) {
                    write(socket, packet(PTPIPPacketType::data,
                                         PtpBytes().u32(request.transaction).bytes(data.mid(offset, reply.chunkBytes))));
                    offset += reply.chunkBytes;
                }
            }
            write(socket, packet(PTPIPPacketType::endData, PtpBytes().u32(request.transaction).bytes(data.mid(offset))));
        }
        PtpBytes response;
        response.u16(reply.code).u32(reply.responseTransaction.value_or(request.transaction));
        for (const quint32 parameter : std::as_const(reply.parameters))
            response.u32(parameter);
        write(socket, packet(PTPIPPacketType::operationResponse, response));
    }
    if (reply.closeAfter && socket)
        socket->disconnectFromHost();
    emit requestReceived();
}

} // namespace kavro
