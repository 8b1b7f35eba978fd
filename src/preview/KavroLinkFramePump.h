#pragma once

#include "preview/KavroLinkConnection.h"
#include "preview/KavroLinkPreviewRelay.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

// Reads one link session's byte stream as length-prefixed frames (a 32-bit
// big-endian length L of 1 to 540,763, then a kind byte and L − 1 bytes of
// payload). H.264 preview frames (kind 5) go straight to the session's
// preview relay; every other frame, and a preview frame the relay declines,
// goes to onFrame one at a time, in arrival order: while a frame is with the
// handler nothing further is parsed or read, so a slow consumer slows the
// peer instead of growing memory. The pump stops for good on a framing
// error, at the end of the stream, on a refused frame or when stopped, and
// reports a reason at most once.
//
// All pump state lives on the session's I/O queue; onFrame and onFailure
// are called there.
class KavroLinkFramePump : public std::enable_shared_from_this<KavroLinkFramePump> {
public:
    static constexpr qsizetype maximumChunk = 262'144;
    // One read asks for at most this much.
    static constexpr qsizetype readLimit = maximumChunk + 8;
    static constexpr quint32 maximumFrameLength = 540'763;

    // Called with the frame's kind byte and payload, in an array of its
    // own. Call `completion` once, from any thread: true to go on
    // reading, false to end the pump without a report.
    using FrameHandler = std::function<void(QByteArray frame, std::function<void(bool)> completion)>;
    using FailureHandler = std::function<void(const QString& reason)>;

    static const QString invalidFrameLength;    // "Invalid frame length"
    static const QString connectionEnded;       // "Connection ended"
    static const QString missingFrameHandler;   // "Missing ordered frame handler"

    // Reads nothing until started.
    static std::shared_ptr<KavroLinkFramePump> create(std::shared_ptr<KavroLinkConnection> connection,
        std::shared_ptr<KavroLinkIOQueue> queue, std::shared_ptr<KavroLinkPreviewRelay> preview);
    KavroLinkFramePump(const KavroLinkFramePump&) = delete;
    KavroLinkFramePump& operator=(const KavroLinkFramePump&) = delete;

    // Install both before start.
    void setOnFrame(FrameHandler handler) { m_onFrame = std::move(handler); }
    void setOnFailure(FailureHandler handler) { m_onFailure = std::move(handler); }

    // Asynchronously on the queue: arms the first receive (once).
    void start();
    // Asynchronously on the queue: ends the pump silently and drops the
    // buffered bytes; the relay is left to its owner.
    void stop();

private:
    KavroLinkFramePump(std::shared_ptr<KavroLinkConnection> connection, std::shared_ptr<KavroLinkIOQueue> queue,
        std::shared_ptr<KavroLinkPreviewRelay> preview);

    void terminate();
    void receiveNext();
    void handleReceive(KavroLinkConnection::Received received);
    void frameHandled(quint64 frame, bool proceed);
    void drain();
    bool handOut(QByteArray frame, bool offerToPreview);
    void fail(const QString& reason);

    const std::shared_ptr<KavroLinkConnection> m_connection;
    const std::shared_ptr<KavroLinkIOQueue> m_queue;
    const std::shared_ptr<KavroLinkPreviewRelay> m_preview;
    FrameHandler m_onFrame;
    FailureHandler m_onFailure;

    // On the queue only.
    QByteArray m_buffer;
    // Bytes at the front of m_buffer already taken out as frames; removed
    // together once no whole frame is left, so a read full of small frames
    // is not shifted once per frame.
    qsizetype m_consumed = 0;
    // A frame's body that arrived as one read of its own, not yet handed out.
    QByteArray m_whole;
    bool m_started = false;
    bool m_ended = false;
    std::optional<QString> m_terminal;
    // The frame with the handler, if any: only its own completion resumes.
    quint64 m_framesHandedOut = 0;
    bool m_awaitingHandler = false;
};

} // namespace kavro
