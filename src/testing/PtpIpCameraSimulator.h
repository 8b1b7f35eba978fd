#pragma once

// An in-process PTP/IP camera on loopback that behaves like a Sony a7 IV on
// the wire: the InitCommand/InitEvent pairing (or its refusal), one
// transaction at a time with data phases in both directions, events and
// probes on the event connection, and a scripted property set and content
// list. Tests script what it answers, including answers no camera should
// give (packets out of order, stalls, closed connections).
//
// It checks what it receives as strictly as a camera does, so a client that
// speaks wrongly fails against it: the init request's protocol version; an
// open session before any session operation (GetDeviceInfo, OpenSession and
// the vendor's session opening may come sessionless, with transaction ID 0);
// transaction IDs rising by one within the session (0x2003 Session Not Open,
// 0x2004 Invalid Transaction ID); and for data sent by the host, the
// StartData transaction ID and total, the transaction ID of every Data and
// EndData packet, and that the bytes received equal the total (0x2004,
// 0x2007 Incomplete Transfer). These refusals come before any scripted
// answer. A packet that breaks the framing ends the connection.

#include "sony/SonyPTPResponse.h"
#include "testing/PtpIpCameraSimulatorDatasets.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include <functional>
#include <optional>
#include <vector>

class QHostAddress;
class QTcpServer;
class QTcpSocket;

namespace kavro {

class PtpIpCameraSimulator : public QObject {
    Q_OBJECT

public:
    // Operation codes the scripted camera serves.
    static constexpr quint16 getDeviceInfo = 0x1001;
    static constexpr quint16 openSession = 0x1002;
    static constexpr quint16 closeSession = 0x1003;
    static constexpr quint16 getObject = 0x1009;
    static constexpr quint16 sonyConnect = 0x9201;
    static constexpr quint16 sonyExtendedDeviceInfo = 0x9202;
    static constexpr quint16 sonySetProperty = 0x9205;
    static constexpr quint16 sonyControlDevice = 0x9207;
    static constexpr quint16 sonyAllPropertyInfo = 0x9209;
    static constexpr quint16 sonyOpenSession = 0x9210;
    static constexpr quint16 sonyContentKeys = 0x923B;
    static constexpr quint16 sonyContentInfo = 0x923C;
    static constexpr quint16 sonyContentRead = 0x923D;
    static constexpr quint16 sonyDigitalImagingInfo = 0x923A;
    static constexpr quint32 liveViewHandle = 0xFFFFC002;
    static constexpr quint16 responseOK = 0x2001;
    static constexpr quint16 responseSessionNotOpen = 0x2003;
    static constexpr quint16 responseInvalidTransaction = 0x2004;
    static constexpr quint16 responseNotSupported = 0x2005;
    static constexpr quint16 responseParameterNotSupported = 0x2006;
    static constexpr quint16 responseIncompleteTransfer = 0x2007;
    static constexpr quint16 responsePropertyNotSupported = 0x200A;
    static constexpr quint16 responseAccessDenied = 0x200F;
    static constexpr quint16 responseInvalidPropertyFormat = 0x201B;
    static constexpr quint16 responseInvalidParameter = 0x201D;
    static constexpr quint16 responseSessionAlreadyOpen = 0x201E;
    // The data of every connect step (0x9201) is this many bytes.
    static constexpr int connectStepDataBytes = 8;
    static constexpr quint16 sonyPropertyChanged = 0xC203;

    // One operation as the camera received it.
    struct Request {
        quint16 operation = 0;
        quint32 transaction = 0;
        quint32 dataPhase = 0; // 1 no data from the host, 2 data follows
        QList<quint32> parameters;
        std::optional<QByteArray> data;
        // The packets of the transaction as they arrived, headers included:
        // the OperationRequest, then StartData, Data and EndData.
        QList<QByteArray> packets;
    };

    // What the camera answers to one operation.
    struct Reply {
        quint16 code = responseOK;
        QList<quint32> parameters;
        std::optional<QByteArray> data; // data-in phase
        qint64 chunkBytes = 0;          // > 0: Data packets of this size before the EndData
        bool unknownLength = false;     // StartData declares the unknown length
        std::optional<quint64> declaredLength;
        std::optional<quint32> responseTransaction; // answer with another transaction ID
        QList<SonyPTPEvent> eventsBefore;           // sent on the event connection first
        QList<QByteArray> rawPackets;               // sent instead of the answer above
        bool stall = false;                         // answer nothing
        bool closeAfter = false;                    // then close the command connection
        // >= 0: write only this many bytes of the answer, then send
        // `eventsDuring` and hold the rest until resumeHeldReply().
        qint64 pauseAfterBytes = -1;
        QList<SonyPTPEvent> eventsDuring;
        // The scripted answer to a partial read (0x923D): the data-in phase,
        // read from the card packet by packet as it is sent, as a camera
        // streams from its card. Handlers and the USB face get it as `data`.
        struct CardRead {
            ptpsim::ContentBytes bytes;
            quint64 offset = 0;
            qsizetype length = 0;
        };
        std::optional<CardRead> cardRead;
    };
    using Handler = std::function<Reply(const Request&)>;

    enum class Pairing { accept, refuse, silent };
    enum class EventPairing { accept, refuse, ackWithPayload, silent };

    explicit PtpIpCameraSimulator(QObject* parent = nullptr);
    ~PtpIpCameraSimulator() override;

    // Listens on 127.0.0.1, port chosen by the system.
    bool listen();
    // Listens on `address` (a namespace's private address), system-chosen port.
    bool listen(const QHostAddress& address);
    quint16 port() const;
    static QString host() { return QStringLiteral("127.0.0.1"); }

    // Pairing.
    void setPairing(Pairing pairing) { m_pairing = pairing; }
    void setEventPairing(EventPairing pairing) { m_eventPairing = pairing; }
    void setConnectionNumber(quint32 number) { m_connectionNumber = number; }
    // Replaces the InitCommandAck payload (a malformed acknowledgement).
    void setInitCommandAckPayload(std::optional<QByteArray> payload) { m_ackPayload = std::move(payload); }
    static QByteArray initCommandAckPayload(quint32 connectionNumber, const QByteArray& guid, const QString& name,
                                            quint32 version = 0x00010000);
    QString pairedName() const { return m_pairedName; }
    QUuid pairedGUID() const { return m_pairedGUID; }
    int commandConnections() const { return m_commandConnections; }
    int eventConnections() const { return m_eventConnections; }
    // The connections open now (the client has not closed them yet).
    int openConnections() const { return int(m_connections.size()); }

    // Operations. A handler set for a code replaces the scripted answer; an
    // empty handler brings the scripted answer back.
    void setHandler(quint16 operation, Handler handler);
    // Answers the next request of this code with `reply`, once.
    void replyOnce(quint16 operation, Reply reply);
    // What the scripted camera answers to `request`, for handlers that change
    // part of the usual answer.
    Reply scripted(const Request& request);
    // What the scripted camera answers to `request` (a once-reply, a handler
    // or the script), without the PTP/IP session's own checks: the face the
    // same camera shows on USB (FakeUsbPtpCamera::answerAs).
    Reply replyTo(const Request& request);
    // Every request answered so far, refused ones included.
    const QList<Request>& requests() const { return m_requests; }
    // Writes the rest of an answer paused by `pauseAfterBytes`.
    void resumeHeldReply();
    bool hasHeldReply() const { return m_held.has_value(); }

    // The scripted Sony camera.
    void setDeviceInfo(QByteArray dataset) { m_deviceInfo = std::move(dataset); }
    void setExtendedDeviceInfo(QByteArray dataset) { m_extendedDeviceInfo = std::move(dataset); }
    void setProperty(const ptpsim::PropertySpec& property);
    void removeProperty(quint16 code) { m_properties.remove(code); }
    std::optional<ptpsim::PropertySpec> property(quint16 code) const;
    // Every property, in code order (the order of its property list).
    QList<ptpsim::PropertySpec> properties() const { return m_properties.values(); }
    // The content keys and content list of a slot (1 or 2).
    void setContentKeys(quint32 slot, QList<quint64> keys) { m_contentKeys[slot] = std::move(keys); }
    void setContentList(quint32 slot, QByteArray dataset) { m_contentLists[slot] = std::move(dataset); }
    // The bytes of a listed file, served by the partial read 0x923D
    // [contentID, slot << 24 | fileID, offset low, offset high, length]: as
    // many bytes as asked from the offset, fewer at the end of the file, with
    // two response parameters; an unknown file or an offset beyond the end is
    // refused with 0x201D.
    void setContentBytes(quint32 slot, quint32 contentID, quint16 fileID, ptpsim::ContentBytes bytes);
    // The largest Data packet of a partial read's answer.
    void setContentReadChunkBytes(qint64 bytes) { m_contentReadChunkBytes = bytes; }
    void setLiveViewObject(QByteArray object) { m_liveView = std::move(object); }
    // REC: 0x9207 on the movie-record control 0xD2C8 with the value 2 (start)
    // or 1 (stop) moves the recording state 0xD21D to 1 or 0 once this many
    // property reads (0x9209) have seen the old state; 0 changes it at once,
    // nothing never changes it.
    void setRecordingConfirmationReads(std::optional<int> reads) { m_recordingConfirmationReads = reads; }
    // The value a 0x9205 write of `code` leaves stored, instead of the one written.
    void setWriteReadBack(quint16 code, QByteArray value) { m_writeReadBack.insert(code, std::move(value)); }
    // The XML the camera answers to 0x923A [2] (its USB self-description).
    void setDigitalImagingInfo(QByteArray document) { m_digitalImagingInfo = std::move(document); }

    // Event connection.
    void sendEvent(const SonyPTPEvent& event);
    void sendProbeRequest(const QByteArray& payload = {});
    void sendRawEventPacket(const QByteArray& packet);
    int probeResponses() const { return m_probeResponses; }

    void closeCommandConnection();
    void closeEventConnection();

signals:
    void requestReceived();
    void probeAnswered();

private:
    enum class Role { unknown, command, event };
    struct Connection {
        QPointer<QTcpSocket> socket;
        Role role = Role::unknown;
        QByteArray buffer;
        // The session of a command connection.
        bool sessionOpen = false;
        quint32 expectedTransaction = 1;
        // A request whose out-data is still arriving.
        std::optional<Request> awaitingData;
        std::optional<quint64> declaredTotal; // set by StartData
        QByteArray outData;
        quint16 dataRefusal = 0; // the first fault seen in the data phase
    };
    struct HeldReply {
        QPointer<QTcpSocket> socket;
        QByteArray rest;
        bool closeAfter = false;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void handlePacket(Connection& connection, quint32 type, const QByteArray& packetBytes);
    void handleInitCommand(Connection& connection, const QByteArray& payload);
    void handleInitEvent(Connection& connection, const QByteArray& payload);
    bool handleDataPacket(Connection& connection, quint32 type, const QByteArray& packetBytes,
                          const QByteArray& payload);
    void answer(Connection& connection, const Request& request);
    quint16 admit(const Connection& connection, const Request& request) const;
    void settleSession(Connection& connection, const Request& request, bool numbered, quint16 code);
    void writeReply(QTcpSocket* socket, const Request& request, const Reply& reply);
    // Sends a `cardRead` answer: the packets one by one, each read from the
    // card into a buffer of its own and pushed to the socket at once.
    void streamCardRead(QTcpSocket* socket, const Request& request, const Reply& reply);
    // The card read of `reply`, if any, read into `data`.
    void readCard(Reply& reply);
    // A reply without the card read turned into data (the network path).
    Reply streamableReplyTo(const Request& request);
    Reply scriptedReply(const Request& request);
    QByteArray extendedDeviceInfoIn(quint32 version, quint16& code);
    void controlDevice(const Request& request);
    void settleRecordingState();
    void write(QTcpSocket* socket, const QByteArray& bytes);

    QTcpServer* m_server;
    QHash<QTcpSocket*, Connection> m_connections;
    QPointer<QTcpSocket> m_command;
    QPointer<QTcpSocket> m_event;

    Pairing m_pairing = Pairing::accept;
    EventPairing m_eventPairing = EventPairing::accept;
    quint32 m_connectionNumber = 1;
    std::optional<QByteArray> m_ackPayload;
    QString m_pairedName;
    QUuid m_pairedGUID;
    int m_commandConnections = 0;
    int m_eventConnections = 0;
    int m_probeResponses = 0;

    QHash<quint16, Handler> m_handlers;
    QHash<quint16, QList<Reply>> m_onceReplies;
    QList<Request> m_requests;
    std::optional<HeldReply> m_held;

    QByteArray m_deviceInfo;
    QByteArray m_extendedDeviceInfo;
    // The extended-information version the host last agreed to; it sets the
    // layout of the property lists that follow.
    quint16 m_agreedVersion = 300;
    QMap<quint16, ptpsim::PropertySpec> m_properties;
    QHash<quint32, QList<quint64>> m_contentKeys;
    QHash<quint32, QByteArray> m_contentLists;
    QHash<quint64, ptpsim::ContentBytes> m_contentBytes; // slot << 48 | contentID << 16 | fileID
    qint64 m_contentReadChunkBytes = 1'048'576;
    QByteArray m_contentReadBuffer;
    // The packet buffers of streamed card reads; one the socket no longer
    // holds (detached) is filled again.
    std::vector<QByteArray> m_packetBuffers;
    // The buffer each reply is laid out in, kept for the next: the socket
    // holds it only until it has sent it, and a reply the client took whole
    // comes before the next request, so it is usually free to reuse.
    QByteArray m_replyStream;
    QByteArray m_liveView;
    std::optional<int> m_recordingConfirmationReads = 0;
    struct PendingRecordingState {
        quint8 value = 0;
        int readsLeft = 0;
    };
    std::optional<PendingRecordingState> m_pendingRecordingState;
    QHash<quint16, QByteArray> m_writeReadBack;
    QByteArray m_digitalImagingInfo;
};

} // namespace kavro
