/*
 * Simulates a camera that speaks PTP/IP over TCP for tests. A QTcpServer accepts connections; each
 * one buffers bytes until whole length-prefixed packets have arrived, and handlePacket routes them
 * by type. An init request gives a connection the command or event role. Operation requests on the
 * command connection become Request values, waiting first for their data packets when a data phase
 * is declared. answer checks session and transaction order with admit, takes a reply from one-shot
 * replies, handlers or the built-in script, and writes it. Replies can be chunked, stalled, cut
 * off until resumeHeldReply, raw, or streamed from card contents.
 */
#include "testing/PtpIpCameraSimulator.h"

#include "sony/PTPIPPacket.h"

#include <QtCore/QtEndian>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <iterator>

namespace kavro {

namespace {

using ptpsim::PtpBytes;

// The simulator trusts its client no more than a camera would.
constexpr quint32 largestAcceptedPacket = 64 * 1024 * 1024;

// Little-endian: the bytes are combined from offset+3 down to offset, so 10 00 00 00 reads as 16.
// The caller must already have checked that four bytes exist.
quint32 readUInt32(const QByteArray& bytes, qsizetype offset)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes[offset + i]);
    return value;
}

// Little-endian as well: the low byte comes first, so 2C 01 reads as 300.
quint16 readUInt16(const QByteArray& bytes, qsizetype offset)
{
    return quint16(quint8(bytes[offset]) | (quint16(quint8(bytes[offset + 1])) << 8));
}

// Whether `value` is one value of a fixed-size PTP data type; strings and
// arrays are taken as they come.
bool fitsType(const QByteArray& value, quint16 dataType)
{
    // Indexed by data type code: types 1 to 10 must have exactly the listed byte size, and any
    // other type only needs to be non-empty.
    static constexpr int sizes[] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 16, 16};
    if (dataType >= 1 && dataType <= 10)
        return value.size() == sizes[dataType];
    return !value.isEmpty();
}

QByteArray packet(PTPIPPacketType type, const QByteArray& payload = {})
{
    return ptpEncodePacket(type, payload);
}

// An event payload is the 16-bit code, then the 32-bit transaction, then each 32-bit parameter.
QByteArray eventPacket(const SonyPTPEvent& event)
{
    PtpBytes payload;
    payload.u16(event.code).u32(event.transaction);
    for (const quint32 parameter : event.parameters)
        payload.u32(parameter);
    return packet(PTPIPPacketType::event, payload);
}

// Packs one map key from the low 8 bits of the slot (from bit 48 up), the content ID (bits 16 to
// 47) and the file ID (the low 16 bits). For example, slot 1, content 1 and file 1 give
// 0x0001000000010001.
quint64 contentBytesKey(quint32 slot, quint32 contentID, quint16 fileID)
{
    return (quint64(slot & 0xFF) << 48) | (quint64(contentID) << 16) | fileID;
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
        // Form 2 with a list of values; the same list serves as both the settable and the readable
        // values.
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
    // Form 1 with a minimum, maximum and step; the negative minimum is stored as its 16-bit two's
    // complement.
    compensation.form = 1;
    compensation.range = {u16Value(quint16(-3000)), u16Value(3000), u16Value(300)};
    PropertySpec recording;
    recording.code = 0xD21D;
    recording.dataType = 0x0002;
    // getSet 0 makes this property read-only, so sonySetProperty answers access denied for it.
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
    // The extended device info lists the code of every default property, in the order
    // defaultProperties returns them.
    QList<quint16> codes;
    for (const ptpsim::PropertySpec& property : defaultProperties()) {
        m_properties.insert(property.code, property);
        codes.append(property.code);
    }
    m_extendedDeviceInfo = ptpsim::extendedDeviceInfoDataset(codes, {0xD2C1, 0xD2C2, 0xD2C8});
    // Slot 1 starts out with one content key and one content list; other slots have none until a
    // test adds them.
    m_contentKeys.insert(1, {1});
    m_contentLists.insert(1, defaultContentList());
    QObject::connect(m_server, &QTcpServer::newConnection, this, &PtpIpCameraSimulator::onNewConnection);
}

PtpIpCameraSimulator::~PtpIpCameraSimulator()
{
    // Disconnects only the socket signals that reach this object, so the disconnected lambdas,
    // which modify m_connections, cannot run during destruction.
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->socket)
            it->socket->disconnect(this);
    }
}

bool PtpIpCameraSimulator::listen()
{
    // Port 0 lets the system choose a free port, which port() then reports.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

bool PtpIpCameraSimulator::listen(const QHostAddress& address)
{
    return m_server->listen(address, 0);
}

quint16 PtpIpCameraSimulator::port() const
{
    return m_server->serverPort();
}

QByteArray PtpIpCameraSimulator::initCommandAckPayload(quint32 connectionNumber, const QByteArray& guid,
                                                       const QString& name, quint32 version)
{
    // Lays out the connection number, the GUID bytes, the name as UTF-16 code units with a
    // terminating zero unit, and then the version.
    PtpBytes payload;
    payload.u32(connectionNumber).bytes(guid);
    for (const QChar unit : name)
        payload.u16(unit.unicode());
    payload.u16(0).u32(version);
    return payload;
}

void PtpIpCameraSimulator::setHandler(quint16 operation, Handler handler)
{
    // An empty handler removes the operation's entry, so its requests fall back to the built-in
    // script.
    if (handler)
        m_handlers.insert(operation, std::move(handler));
    else
        m_handlers.remove(operation);
}

void PtpIpCameraSimulator::replyOnce(quint16 operation, Reply reply)
{
    // One-shot replies for an operation are used in the order they were queued, one per admitted
    // request, ahead of any handler.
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
    // Writes to a missing or unconnected socket are dropped silently.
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
    // Each socket becomes a child of the simulator; when it disconnects, its connection state is
    // removed and it is deleted later.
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
    // Reassembles the stream: the first 32 bits of each packet give its total length, including
    // the 8-byte header.
    it->buffer.append(socket->readAll());
    while (it != m_connections.end() && it->buffer.size() >= 8) {
        const quint32 length = readUInt32(it->buffer, 0);
        // A length shorter than the header or longer than 64 MiB aborts the connection at once.
        if (length < 8 || length > largestAcceptedPacket) {
            socket->abort();
            return;
        }
        if (it->buffer.size() < qsizetype(length))
            return;
        const quint32 type = readUInt32(it->buffer, 4);
        const QByteArray packetBytes = it->buffer.left(length);
        it->buffer.remove(0, length);
        handlePacket(*it, type, packetBytes);
        // Looked up again after each packet, because handling it can close or abort the socket,
        // which removes the entry and invalidates the iterator.
        it = m_connections.find(socket);
    }
}

void PtpIpCameraSimulator::handlePacket(Connection& connection, quint32 type, const QByteArray& packetBytes)
{
    const QByteArray payload = packetBytes.mid(8);
    switch (PTPIPPacketType(type)) {
    case PTPIPPacketType::initCommandRequest:
        // Only a connection that has no role yet may initialise; a second init falls through to
        // the abort.
        if (connection.role != Role::unknown)
            break;
        handleInitCommand(connection, payload);
        return;
    case PTPIPPacketType::initEventRequest:
        if (connection.role != Role::unknown)
            break;
        handleInitEvent(connection, payload);
        return;
    case PTPIPPacketType::probeResponse:
        // A probe response counts only on the event connection and only with an empty payload.
        if (connection.role != Role::event || !payload.isEmpty())
            break;
        ++m_probeResponses;
        emit probeAnswered();
        return;
    case PTPIPPacketType::operationRequest: {
        // One transaction at a time: a request inside a data phase breaks
        // the framing.
        if (connection.role != Role::command || connection.awaitingData || payload.size() < 10
            || (payload.size() - 10) % 4 != 0 || payload.size() > 10 + 5 * 4)
            break;
        // The fixed part is the data-phase value (4 bytes), the operation (2) and the transaction
        // (4), followed by up to five 32-bit parameters.
        Request request;
        request.dataPhase = readUInt32(payload, 0);
        request.operation = readUInt16(payload, 4);
        request.transaction = readUInt32(payload, 6);
        for (qsizetype offset = 10; offset + 4 <= payload.size(); offset += 4)
            request.parameters.append(readUInt32(payload, offset));
        // The request keeps every raw packet of its transaction, starting with this one.
        request.packets.append(packetBytes);
        // A data-phase value of 2 parks the request in awaitingData and resets the phase state
        // left by any earlier transfer.
        if (request.dataPhase == 2) {
            connection.awaitingData = request;
            connection.declaredTotal.reset();
            connection.outData.clear();
            connection.dataRefusal = 0;
            return;
        }
        answer(connection, request);
        return;
    }
    case PTPIPPacketType::startData:
    case PTPIPPacketType::data:
    case PTPIPPacketType::endData:
        if (handleDataPacket(connection, type, packetBytes, payload))
            return;
        break;
    default:
        break;
    }
    // Anything a camera would not accept ends the connection.
    if (connection.socket)
        connection.socket->abort();
}

bool PtpIpCameraSimulator::handleDataPacket(Connection& connection, quint32 type, const QByteArray& packetBytes,
                                            const QByteArray& payload)
{
    // Data packets count only while a request is waiting for data; every payload starts with the
    // 32-bit transaction.
    if (!connection.awaitingData || payload.size() < 4)
        return false;
    Request& request = *connection.awaitingData;
    // Only the first refusal is kept. The phase still runs to End Data so the framing stays in
    // step, and answer sends the refusal at that point.
    const auto refuse = [&connection](quint16 code) {
        if (connection.dataRefusal == 0)
            connection.dataRefusal = code;
    };
    if (PTPIPPacketType(type) == PTPIPPacketType::startData) {
        if (connection.declaredTotal || payload.size() != 12)
            return false;
        // Start Data carries the transaction and then the 64-bit total as low and high 32-bit
        // halves; a second Start Data is rejected.
        const quint64 total = quint64(readUInt32(payload, 4)) | (quint64(readUInt32(payload, 8)) << 32);
        // The host knows what it sends; a camera cannot take an unbounded phase.
        if (total > largestAcceptedPacket)
            return false;
        if (readUInt32(payload, 0) != request.transaction)
            refuse(responseInvalidTransaction);
        connection.declaredTotal = total;
        request.packets.append(packetBytes);
        return true;
    }
    if (!connection.declaredTotal)
        return false;
    if (readUInt32(payload, 0) != request.transaction)
        refuse(responseInvalidTransaction);
    const qsizetype pieceBytes = payload.size() - 4;
    // Data beyond the declared total is not stored and marks the transfer incomplete. For example,
    // with a total of 10 and 6 bytes stored, a 6-byte piece would reach 12, so it is dropped.
    if (quint64(connection.outData.size() + pieceBytes) > *connection.declaredTotal) {
        refuse(responseIncompleteTransfer);
    } else {
        connection.outData.append(payload.constData() + 4, pieceBytes);
    }
    request.packets.append(packetBytes);
    if (PTPIPPacketType(type) == PTPIPPacketType::endData) {
        if (quint64(connection.outData.size()) != *connection.declaredTotal)
            refuse(responseIncompleteTransfer);
        // Ends the phase: the request leaves awaitingData with the data it collected and is
        // answered, even when a refusal is pending.
        Request complete = *std::exchange(connection.awaitingData, std::nullopt);
        complete.data = std::exchange(connection.outData, {});
        connection.declaredTotal.reset();
        answer(connection, complete);
    }
    return true;
}

void PtpIpCameraSimulator::handleInitCommand(Connection& connection, const QByteArray& payload)
{
    ++m_commandConnections;
    connection.role = Role::command;
    m_command = connection.socket;
    // GUID, a terminated UTF-16LE name, and the protocol version.
    bool wellFormed = payload.size() >= 16 + 2 + 4 && payload.size() % 2 == 0;
    QString name;
    if (wellFormed) {
        // The payload is the 16-byte GUID, the UTF-16LE name ending in a zero unit, and the 4-byte
        // version. The GUID is recorded even when the rest turns out to be malformed.
        m_pairedGUID = QUuid::fromRfc4122(payload.left(16));
        const qsizetype nameEnd = payload.size() - 4;
        wellFormed = readUInt16(payload, nameEnd - 2) == 0;
        // Walks the name units before the terminator, and any earlier zero unit makes the payload
        // malformed. For example, a 26-byte payload has nameEnd 22 and its terminator at 20, so
        // the name units sit at 16 and 18.
        for (qsizetype offset = 16; wellFormed && offset + 2 < nameEnd; offset += 2) {
            const quint16 unit = readUInt16(payload, offset);
            if (unit == 0)
                wellFormed = false;
            else
                name.append(QChar(unit));
        }
    }
    if (wellFormed)
        m_pairedName = name;
    // A malformed init, or one with a different protocol version, is always refused, whatever
    // m_pairing says.
    const bool spokenVersion = wellFormed && readUInt32(payload, payload.size() - 4) == ptpIPProtocolVersion;
    switch (spokenVersion ? m_pairing : Pairing::refuse) {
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
    // The event init must carry exactly the connection number that the command ack handed out.
    const bool known = payload.size() == 4 && readUInt32(payload, 0) == m_connectionNumber;
    switch (known ? m_eventPairing : EventPairing::refuse) {
    case EventPairing::silent:
        return;
    case EventPairing::refuse:
        write(connection.socket, packet(PTPIPPacketType::initFail, PtpBytes().u32(0x00000001)));
        return;
    case EventPairing::ackWithPayload:
        // Unlike accept, which sends an empty ack, this ack carries four zero bytes.
        write(connection.socket, packet(PTPIPPacketType::initEventAck, QByteArray(4, '\0')));
        return;
    case EventPairing::accept:
        write(connection.socket, packet(PTPIPPacketType::initEventAck));
        return;
    }
}

QByteArray PtpIpCameraSimulator::extendedDeviceInfoIn(quint32 version, quint16& code)
{
    // The camera answers the versions it knows, each in its own layout: the
    // extended information is the version, the property codes and the
    // control codes in both, and the version agreed here decides the layout
    // of every later property list (300 carries two value lists per
    // enumerated property, 200 one). A generic PTP client asks for 200.
    if (version != 200 && version != 300) {
        code = responseParameterNotSupported;
        return {};
    }
    // An empty answer is a camera still starting up; a dataset a test gave
    // in another version is its scripted fault and goes out as it is.
    if (m_extendedDeviceInfo.size() < 2)
        return m_extendedDeviceInfo;
    // The version is recorded only when the dataset has at least its two version bytes; it then
    // decides the layout of propertyListDataset.
    m_agreedVersion = quint16(version);
    const quint16 stored = readUInt16(m_extendedDeviceInfo, 0);
    if (stored != 200 && stored != 300)
        return m_extendedDeviceInfo;
    QByteArray answer = m_extendedDeviceInfo;
    // Overwrites the first two bytes, the little-endian version, with the version that was asked
    // for; for example, 300 becomes the bytes 0x2C and 0x01.
    answer[0] = char(version & 0xFF);
    answer[1] = char(version >> 8);
    return answer;
}

void PtpIpCameraSimulator::setContentBytes(quint32 slot, quint32 contentID, quint16 fileID, ptpsim::ContentBytes bytes)
{
    m_contentBytes.insert(contentBytesKey(slot, contentID, fileID), std::move(bytes));
}

PtpIpCameraSimulator::Reply PtpIpCameraSimulator::scriptedReply(const Request& request)
{
    Reply reply;
    // value(0) gives 0 when the request has no parameters.
    const quint32 first = request.parameters.value(0);
    switch (request.operation) {
    case getDeviceInfo:
        reply.data = m_deviceInfo;
        break;
    case openSession:
    case closeSession:
    case sonyOpenSession:
        break;
    case sonyControlDevice:
        controlDevice(request);
        break;
    case sonyConnect:
        // Every connect step answers with eight bytes the host does not read.
        reply.data = QByteArray(connectStepDataBytes, '\0');
        break;
    case sonyExtendedDeviceInfo:
        reply.data = extendedDeviceInfoIn(first, reply.code);
        break;
    case sonyAllPropertyInfo:
        // Each property-list read counts toward a pending recording confirmation before the list
        // is built, so the new state appears on a later read.
        settleRecordingState();
        reply.data = ptpsim::propertyListDataset(m_properties.values(), m_agreedVersion);
        break;
    case sonySetProperty: {
        auto it = m_properties.find(quint16(first));
        if (it == m_properties.end()) {
            reply.code = responsePropertyNotSupported;
            break;
        }
        if (it->getSet == 0) {
            reply.code = responseAccessDenied;
            break;
        }
        if (!request.data || !fitsType(*request.data, it->dataType)) {
            reply.code = responseInvalidPropertyFormat;
            break;
        }
        // A read-back value that the test set for this code replaces the written value. A
        // property-changed event is queued to go out before the response.
        it->currentValue = m_writeReadBack.value(it->code, *request.data);
        reply.eventsBefore.append(SonyPTPEvent{sonyPropertyChanged, 0, {first}});
        break;
    }
    case sonyContentKeys:
        reply.data = ptpsim::contentKeysDataset(m_contentKeys.value(first));
        break;
    case sonyContentInfo: {
        // [date key low, date key high, count, slot, 1]: the slot's one batch.
        const quint32 slot = request.parameters.value(3);
        if (!m_contentLists.contains(slot))
            reply.code = responseInvalidParameter;
        else
            reply.data = m_contentLists.value(slot);
        break;
    }
    case sonyContentRead: {
        const QList<quint32>& p = request.parameters;
        // Parameter 1 holds the slot in its top byte and the file ID in its low 16 bits, and bits
        // 16 to 23 must be zero. The offset is parameters 2 and 3, and the length is capped to
        // what remains after the offset.
        const quint32 slot = p.value(1) >> 24;
        const quint64 key = contentBytesKey(slot, first, quint16(p.value(1) & 0xFFFF));
        const quint64 offset = quint64(p.value(2)) | (quint64(p.value(3)) << 32);
        const auto file = m_contentBytes.constFind(key);
        if (p.size() != 5 || (p.value(1) & 0x00FF0000) != 0 || file == m_contentBytes.cend() || offset > file->size()) {
            reply.code = responseInvalidParameter;
            break;
        }
        // Read from the card as it is sent (readCard turns it into data for
        // handlers and the USB face).
        reply.cardRead = Reply::CardRead{*file, offset, qsizetype(qMin(quint64(p.value(4)), file->size() - offset))};
        // The response parameters are the byte count and 0; readCard later replaces them with the
        // count actually read.
        reply.parameters = {quint32(reply.cardRead->length), 0};
        reply.chunkBytes = m_contentReadChunkBytes;
        break;
    }
    case sonyDigitalImagingInfo:
        // Only parameter 2 gets an answer, and only when the test has supplied data.
        if (first == 2 && !m_digitalImagingInfo.isEmpty())
            reply.data = m_digitalImagingInfo;
        else
            reply.code = responseParameterNotSupported;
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

void PtpIpCameraSimulator::controlDevice(const Request& request)
{
    constexpr quint16 movieRecordControl = 0xD2C8;
    // Only movieRecordControl with a 2-byte value of 1 or 2 does anything; value 2 maps to
    // recording state 1 and value 1 to state 0.
    if (request.parameters.value(0) != movieRecordControl || !request.data || request.data->size() != 2)
        return;
    const quint16 value = readUInt16(*request.data, 0);
    if (value != 1 && value != 2)
        return;
    m_pendingRecordingState.reset();
    // Without a confirmation count, the state never changes. With a count of 2, the first two
    // property lists still show the old state and the third shows the new one. A count of 0 or
    // less applies the state immediately.
    if (!m_recordingConfirmationReads)
        return;
    m_pendingRecordingState = PendingRecordingState {quint8(value == 2 ? 1 : 0), *m_recordingConfirmationReads};
    if (*m_recordingConfirmationReads <= 0)
        settleRecordingState();
}

void PtpIpCameraSimulator::settleRecordingState()
{
    constexpr quint16 recordingState = 0xD21D;
    if (!m_pendingRecordingState)
        return;
    if (m_pendingRecordingState->readsLeft > 0) {
        --m_pendingRecordingState->readsLeft;
        return;
    }
    const auto it = m_properties.find(recordingState);
    if (it != m_properties.end())
        it->currentValue = ptpsim::u8Value(m_pendingRecordingState->value);
    m_pendingRecordingState.reset();
}

PtpIpCameraSimulator::Reply PtpIpCameraSimulator::scripted(const Request& request)
{
    Reply reply = scriptedReply(request);
    readCard(reply);
    return reply;
}

void PtpIpCameraSimulator::readCard(Reply& reply)
{
    // Turns a pending card read into reply data, after which the reply carries no cardRead.
    if (!reply.cardRead)
        return;
    // One buffer serves every partial read: each answer is copied into the
    // outgoing stream, so the buffer is free again for the next.
    reply.cardRead->bytes.readInto(reply.cardRead->offset, quint64(reply.cardRead->length), m_contentReadBuffer);
    reply.data = m_contentReadBuffer;
    // The parameters report the bytes actually read, which can be fewer than were asked for.
    reply.parameters = {quint32(reply.data->size()), 0};
    reply.cardRead.reset();
}

PtpIpCameraSimulator::Reply PtpIpCameraSimulator::streamableReplyTo(const Request& request)
{
    // Precedence is a queued one-shot reply, then the operation's handler, then the script. A card
    // read stays pending so that writeReply can stream it.
    auto once = m_onceReplies.find(request.operation);
    if (once != m_onceReplies.end() && !once->isEmpty())
        return once->takeFirst();
    if (m_handlers.contains(request.operation))
        return m_handlers.value(request.operation)(request);
    return scriptedReply(request);
}

PtpIpCameraSimulator::Reply PtpIpCameraSimulator::replyTo(const Request& request)
{
    Reply reply = streamableReplyTo(request);
    readCard(reply);
    return reply;
}

quint16 PtpIpCameraSimulator::admit(const Connection& connection, const Request& request) const
{
    // A refusal noted during the data phase takes precedence over every session check.
    if (connection.dataRefusal != 0)
        return connection.dataRefusal;
    const bool opensSession = request.operation == openSession || request.operation == sonyOpenSession;
    const bool mayGoSessionless = opensSession || request.operation == getDeviceInfo;
    // Transaction 0 is allowed only for opening a session and for getDeviceInfo. An open also
    // needs no session to be open yet and a non-zero session ID.
    if (request.transaction == 0 && mayGoSessionless) {
        if (!opensSession)
            return 0;
        if (connection.sessionOpen)
            return responseSessionAlreadyOpen;
        // Session ID 0 names no session.
        return request.parameters.value(0) == 0 ? responseInvalidParameter : 0;
    }
    // Without an open session, other operations are refused. Inside a session, transactions must
    // follow in exact sequence, and a second open is refused.
    if (!connection.sessionOpen)
        return mayGoSessionless ? responseInvalidTransaction : responseSessionNotOpen;
    if (request.transaction != connection.expectedTransaction)
        return responseInvalidTransaction;
    if (opensSession)
        return responseSessionAlreadyOpen;
    return 0;
}

void PtpIpCameraSimulator::settleSession(Connection& connection, const Request& request, bool numbered,
                                         quint16 code)
{
    // A numbered request uses up its transaction number even when it is refused.
    if (numbered)
        ++connection.expectedTransaction;
    if (code != responseOK)
        return;
    if (request.transaction == 0 && (request.operation == openSession || request.operation == sonyOpenSession)) {
        // A successful open restarts the numbering at 1, and a successful numbered close ends the
        // session.
        connection.sessionOpen = true;
        connection.expectedTransaction = 1;
    } else if (numbered && request.operation == closeSession) {
        connection.sessionOpen = false;
    }
}

void PtpIpCameraSimulator::answer(Connection& connection, const Request& request)
{
    // Every request is recorded, whether it is refused or not.
    m_requests.append(request);
    QPointer<QTcpSocket> socket = connection.socket;
    // These guards let the method detect a handler that deleted the simulator or closed the
    // socket.
    const QPointer<PtpIpCameraSimulator> self(this);
    Reply reply;
    // The session's transaction number is used up by a request that carries
    // it, whatever the answer.
    const bool numbered = connection.sessionOpen && request.transaction == connection.expectedTransaction;
    const quint16 refusal = admit(connection, request);
    // The stored refusal applies only to this request.
    connection.dataRefusal = 0;
    if (refusal != 0) {
        reply.code = refusal;
    } else {
        // A refused request never reaches one-shot replies or handlers, so queued replies wait for
        // the next admitted request.
        reply = streamableReplyTo(request);
    }
    // A handler may have closed the connection.
    if (!self || !socket || !m_connections.contains(socket))
        return;
    // Looked up again by socket, since the handler may have changed the connection map.
    settleSession(m_connections[socket], request, numbered, reply.code);
    // Events the reply asks for go out on the event connection before the response.
    for (const SonyPTPEvent& event : std::as_const(reply.eventsBefore))
        sendEvent(event);
    writeReply(socket, request, reply);
    emit requestReceived();
}

void PtpIpCameraSimulator::streamCardRead(QTcpSocket* socket, const Request& request, const Reply& reply)
{
    const Reply::CardRead& card = *reply.cardRead;
    // unknownLength declares all ones as the total; otherwise the total is the length a test gave
    // or the real length of the read.
    const quint64 declared = reply.unknownLength ? 0xFFFFFFFFFFFFFFFFULL
                                                 : reply.declaredLength.value_or(quint64(card.length));
    write(socket, packet(PTPIPPacketType::startData, PtpBytes().u32(request.transaction).u64(declared)));
    // Without a chunk size, the whole read is one data packet; the max with 1 keeps a zero-length
    // read from giving a zero chunk.
    const qsizetype chunk = reply.chunkBytes > 0 ? qsizetype(reply.chunkBytes) : std::max<qsizetype>(card.length, 1);
    constexpr qsizetype headerBytes = ptpPacketHeaderBytes + 4;
    // The response rides with the last Data packet: sent alone, a small
    // segment waits for the client's delayed acknowledgement (Nagle).
    PtpBytes response;
    response.u16(reply.code).u32(reply.responseTransaction.value_or(request.transaction));
    for (const quint32 parameter : std::as_const(reply.parameters))
        response.u32(parameter);
    const QByteArray responsePacket = packet(PTPIPPacketType::operationResponse, response);
    for (qsizetype offset = 0;;) {
        const qsizetype length = std::min(chunk, card.length - offset);
        const bool last = offset + length >= card.length;
        // Reuses a buffer that nothing else still shares; otherwise it adds a new one, reserved
        // for a full chunk plus the response.
        auto free = std::find_if(m_packetBuffers.begin(), m_packetBuffers.end(),
                                 [](const QByteArray& buffer) { return buffer.isDetached(); });
        if (free == m_packetBuffers.end()) {
            m_packetBuffers.emplace_back();
            m_packetBuffers.back().reserve(headerBytes + chunk + responsePacket.size());
            free = std::prev(m_packetBuffers.end());
        }
        QByteArray& out = *free;
        // Each packet is the length, the type and the transaction, followed by bytes read from the
        // card directly into place; the last packet is End Data.
        out.resize(headerBytes + length);
        qToLittleEndian<quint32>(quint32(headerBytes + length), out.data());
        qToLittleEndian<quint32>(quint32(last ? PTPIPPacketType::endData : PTPIPPacketType::data), out.data() + 4);
        qToLittleEndian<quint32>(request.transaction, out.data() + 8);
        if (card.bytes.readInto(card.offset + quint64(offset), length, out.data() + headerBytes) != length) {
            // The card failed mid-read: the camera drops the connection.
            if (socket)
                socket->abort();
            return;
        }
        if (last)
            out.append(responsePacket);
        write(socket, out);
        if (socket)
            socket->flush();
        offset += length;
        if (last)
            break;
    }
    if (reply.closeAfter && socket)
        socket->disconnectFromHost();
}

void PtpIpCameraSimulator::writeReply(QTcpSocket* socket, const Request& request, const Reply& reply)
{
    // Streams straight from the card only for a plain reply. With raw packets, a stall or a pause,
    // the read is materialised first and the reply is written the ordinary way.
    if (reply.cardRead && reply.rawPackets.isEmpty() && !reply.stall && reply.pauseAfterBytes < 0) {
        streamCardRead(socket, request, reply);
        return;
    }
    if (reply.cardRead) {
        Reply read = reply;
        readCard(read);
        writeReply(socket, request, read);
        return;
    }
    // Emptied without giving up its memory (fresh pages cost far more than
    // the copy into them); the socket's own reference, if it still has one,
    // makes the first append take a new buffer instead.
    QByteArray& stream = m_replyStream;
    stream.resize(0);
    if (!reply.rawPackets.isEmpty()) {
        for (const QByteArray& bytes : std::as_const(reply.rawPackets))
            stream.append(bytes);
    } else if (!reply.stall) {
        if (reply.data) {
            const QByteArray& data = *reply.data;
            const quint64 declared = reply.unknownLength ? 0xFFFFFFFFFFFFFFFFULL
                                                         : reply.declaredLength.value_or(quint64(data.size()));
            // The whole reply is laid out in one buffer sized up front: each
            // data packet's header, then its slice of the data, copied once.
            const qsizetype chunk = reply.chunkBytes > 0 ? qsizetype(reply.chunkBytes) : data.size();
            // The packet count rounds up, and empty data still takes one End Data packet. For
            // example, 10 bytes in 4-byte chunks give packets of 4, 4 and 2, with the last as End
            // Data.
            const qsizetype dataPackets = data.isEmpty() ? 1 : (data.size() + chunk - 1) / chunk;
            stream.reserve(2 * ptpPacketHeaderBytes + 12 + dataPackets * (ptpPacketHeaderBytes + 4) + data.size() + 64);
            stream.append(packet(PTPIPPacketType::startData, PtpBytes().u32(request.transaction).u64(declared)));
            const auto appendDataPacket = [&](PTPIPPacketType type, qsizetype offset, qsizetype length) {
                ptpAppendUInt32(quint32(ptpPacketHeaderBytes + 4 + length), stream);
                ptpAppendUInt32(quint32(type), stream);
                ptpAppendUInt32(request.transaction, stream);
                stream.append(data.constData() + offset, length);
            };
            qsizetype offset = 0;
            if (reply.chunkBytes > 0) {
                // The test is strictly greater, so the final chunk goes out as End Data even when
                // it is full.
                while (data.size() - offset > reply.chunkBytes) {
                    appendDataPacket(PTPIPPacketType::data, offset, reply.chunkBytes);
                    offset += reply.chunkBytes;
                }
            }
            appendDataPacket(PTPIPPacketType::endData, offset, data.size() - offset);
        }
        PtpBytes response;
        response.u16(reply.code).u32(reply.responseTransaction.value_or(request.transaction));
        for (const quint32 parameter : std::as_const(reply.parameters))
            response.u32(parameter);
        stream.append(packet(PTPIPPacketType::operationResponse, response));
    }
    if (reply.pauseAfterBytes >= 0) {
        // Sends the first pauseAfterBytes bytes and any eventsDuring, then holds the rest until
        // resumeHeldReply. A later pause replaces an earlier held reply.
        write(socket, stream.left(reply.pauseAfterBytes));
        if (socket)
            socket->flush();
        for (const SonyPTPEvent& event : std::as_const(reply.eventsDuring))
            sendEvent(event);
        m_held = HeldReply{socket, stream.mid(reply.pauseAfterBytes), reply.closeAfter};
        return;
    }
    write(socket, stream);
    if (reply.closeAfter && socket)
        socket->disconnectFromHost();
}

void PtpIpCameraSimulator::resumeHeldReply()
{
    if (!m_held)
        return;
    // The held reply is taken out before it is written, so resuming twice sends it only once.
    const HeldReply held = *std::exchange(m_held, std::nullopt);
    write(held.socket, held.rest);
    if (held.closeAfter && held.socket)
        held.socket->disconnectFromHost();
}

} // namespace kavro
