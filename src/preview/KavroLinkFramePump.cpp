#include "preview/KavroLinkFramePump.h"

#include <QtCore/QtEndian>

#include <algorithm>
#include <utility>

namespace kavro {

const QString KavroLinkFramePump::invalidFrameLength = QStringLiteral("Invalid frame length");
const QString KavroLinkFramePump::connectionEnded = QStringLiteral("Connection ended");
const QString KavroLinkFramePump::missingFrameHandler = QStringLiteral("Missing ordered frame handler");

std::shared_ptr<KavroLinkFramePump> KavroLinkFramePump::create(std::shared_ptr<KavroLinkConnection> connection,
    std::shared_ptr<KavroLinkIOQueue> queue, std::shared_ptr<KavroLinkPreviewRelay> preview)
{
    return std::shared_ptr<KavroLinkFramePump>(
        new KavroLinkFramePump(std::move(connection), std::move(queue), std::move(preview)));
}

KavroLinkFramePump::KavroLinkFramePump(std::shared_ptr<KavroLinkConnection> connection,
    std::shared_ptr<KavroLinkIOQueue> queue, std::shared_ptr<KavroLinkPreviewRelay> preview)
    : m_connection(std::move(connection)), m_queue(std::move(queue)), m_preview(std::move(preview))
{
}

void KavroLinkFramePump::start()
{
    m_queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->m_ended || self->m_started)
            return;
        self->m_started = true;
        self->receiveNext();
    });
}

void KavroLinkFramePump::stop()
{
    m_queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->terminate();
    });
}

void KavroLinkFramePump::terminate()
{
    m_ended = true;
    m_buffer = QByteArray();
    m_whole = QByteArray();
    m_consumed = 0;
}

void KavroLinkFramePump::receiveNext()
{
    // Reads stop at the end of the prefix and at the end of the frame, so
    // the buffer never holds more than one frame: the frame is then handed on
    // as it was read, not copied out of a buffer shared with its neighbours
    // (a body that arrives in one read is not even copied into the buffer).
    qsizetype wanted = 4 - m_buffer.size();
    if (m_buffer.size() >= 4)
        wanted = qsizetype(qFromBigEndian<quint32>(m_buffer.constData())) + 4 - m_buffer.size();
    wanted = std::clamp<qsizetype>(wanted, 1, readLimit);
    m_connection->receive(1, wanted, [weak = weak_from_this()](KavroLinkConnection::Received received) {
        if (auto self = weak.lock())
            self->handleReceive(std::move(received));
    });
}

void KavroLinkFramePump::handleReceive(KavroLinkConnection::Received received)
{
    if (m_ended)
        return;
    if (!received.content.isEmpty()) {
        if (m_buffer.size() == 4 && m_consumed == 0
            && received.content.size() == qsizetype(qFromBigEndian<quint32>(m_buffer.constData()))) {
            m_whole = std::move(received.content); // exactly the body the prefix announced
            m_buffer.clear();
        } else if (m_buffer.isEmpty()) {
            m_buffer = std::move(received.content); // no copy when nothing is left over
        } else {
            // A body read in pieces: room for the whole frame at once, so each
            // piece is copied once and the buffer never moves as it grows.
            if (m_buffer.size() >= 4) {
                const qsizetype frameBytes = qsizetype(qFromBigEndian<quint32>(m_buffer.constData())) + 4;
                if (m_buffer.capacity() < frameBytes)
                    m_buffer.reserve(frameBytes);
            }
            m_buffer.append(received.content);
        }
    }
    // An error and the end of the stream read alike; the error itself is not reported.
    if (received.failed || received.isComplete)
        m_terminal = connectionEnded;
    drain();
}

void KavroLinkFramePump::frameHandled(quint64 frame, bool proceed)
{
    if (m_ended || !m_awaitingHandler || frame != m_framesHandedOut)
        return; // a completion for another frame, or a second one for this frame
    m_awaitingHandler = false;
    if (!proceed) {
        m_ended = true;
        return;
    }
    drain();
}

void KavroLinkFramePump::drain()
{
    if (m_ended)
        return;
    if (!m_whole.isEmpty() && !handOut(std::exchange(m_whole, QByteArray()), true))
        return;
    for (;;) {
        const qsizetype available = m_buffer.size() - m_consumed;
        if (available < 4)
            break;
        const char* start = m_buffer.constData() + m_consumed;
        const quint32 length = qFromBigEndian<quint32>(start);
        // Judged as soon as the prefix is in, before any of the body has to arrive.
        if (length == 0 || length > maximumFrameLength) {
            fail(invalidFrameLength);
            return;
        }
        if (available < qsizetype(length) + 4)
            break;
        if (m_consumed == 0 && available == qsizetype(length) + 4) {
            // The buffer is this frame: drop the prefix (which moves no
            // bytes) and hand the buffer on.
            QByteArray frame = std::exchange(m_buffer, QByteArray());
            frame.remove(0, 4);
            if (!handOut(std::move(frame), true))
                return;
            continue;
        }
        const char* body = start + 4;
        m_consumed += qsizetype(length) + 4;
        if (body[0] == KavroLinkPreviewRelay::frameKind && m_preview
            && m_preview->receive(QByteArrayView(body + 1, qsizetype(length) - 1)))
            continue;
        if (!handOut(QByteArray(body, qsizetype(length)), false))
            return;
    }
    // Out of whole frames: drop what was taken, keep the partial frame.
    if (m_consumed > 0) {
        m_buffer.remove(0, m_consumed);
        m_consumed = 0;
    }
    if (m_terminal) {
        fail(*m_terminal);
        return;
    }
    if (!m_ended)
        receiveNext();
}

// Gives one whole frame to the relay (unless it declined it already) or the
// handler; false when the pump must wait (the handler has it) or has ended.
bool KavroLinkFramePump::handOut(QByteArray frame, bool offerToPreview)
{
    if (offerToPreview && frame.at(0) == KavroLinkPreviewRelay::frameKind && m_preview
        && m_preview->receive(QByteArrayView(frame).sliced(1)))
        return true;
    if (!m_onFrame) {
        fail(missingFrameHandler);
        return false;
    }
    m_awaitingHandler = true;
    const quint64 serial = ++m_framesHandedOut;
    m_onFrame(std::move(frame), [weak = weak_from_this(), queue = m_queue, serial](bool proceed) {
        queue->async([weak, serial, proceed] {
            if (auto self = weak.lock())
                self->frameHandled(serial, proceed);
        });
    });
    return false;
}

void KavroLinkFramePump::fail(const QString& reason)
{
    if (m_ended)
        return;
    m_ended = true;
    m_buffer = QByteArray();
    m_whole = QByteArray();
    m_consumed = 0;
    if (m_preview)
        m_preview->invalidate();
    if (m_onFailure)
        m_onFailure(reason);
}

} // namespace kavro
