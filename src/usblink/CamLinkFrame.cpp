/*
 * Implements the frame encoder and the incremental parser. The parser keeps unread bytes in one
 * buffer with a consumed offset, reads each header in place and advances the offset only once a
 * whole frame is taken out. As a result, a throw leaves the buffer untouched.
 */
#include "usblink/CamLinkFrame.h"

#include <QtCore/QtEndian>

namespace kavro {

std::optional<CamLinkFrameType> camLinkFrameTypeFromRawValue(quint8 raw) noexcept
{
    // Frame types run contiguously from 0, so any byte above the last one names no type.
    if (raw > rawValue(CamLinkFrameType::h264Preview))
        return std::nullopt;
    return CamLinkFrameType(raw);
}

const QString CamLinkFrameError::errorDomain = QStringLiteral("CamLinkFrame");

CamLinkFrameError::CamLinkFrameError(Code code, QString message)
    : Error(std::move(message), errorDomain)
    , m_code(code)
{
}

QByteArray CamLinkFrame::encode(CamLinkFrameType type, const QByteArray& payload)
{
    QByteArray frame;
    frame.reserve(payload.size() + 5);
    char header[5];
    // For example, a 10-byte payload gives a length of 11, covering the type byte and the payload.
    qToBigEndian(quint32(payload.size() + 1), header);
    header[4] = char(rawValue(type));
    frame.append(header, 5);
    frame.append(payload);
    return frame;
}

void CamLinkFrame::Parser::append(const QByteArray& bytes)
{
    if (m_consumed > 0) {
        m_buffer.remove(0, m_consumed);
        m_consumed = 0;
    }
    m_buffer.append(bytes);
}

std::optional<CamLinkFrame::Message> CamLinkFrame::Parser::next()
{
    const qsizetype available = m_buffer.size() - m_consumed;
    const char* start = m_buffer.constData() + m_consumed;
    if (available < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(start);
    // The length is checked before waiting for the rest of the frame, so a bad length fails at
    // once instead of stalling.
    if (length == 0 || length > maxLength)
        throw CamLinkFrameError(CamLinkFrameError::badLength,
            QStringLiteral("bad frame length: ") + QString::number(length));
    if (available < qsizetype(length) + 4)
        return std::nullopt;
    const quint8 raw = quint8(start[4]);
    const auto type = camLinkFrameTypeFromRawValue(raw);
    if (!type)
        throw CamLinkFrameError(CamLinkFrameError::unknownType,
            QStringLiteral("unknown frame type: ") + QString::number(raw));
    Message message { *type, QByteArray(start + 5, qsizetype(length) - 1) };
    m_consumed += qsizetype(length) + 4;
    // An emptied buffer is cleared at once, so the next append has no front to remove.
    if (m_consumed == m_buffer.size()) {
        m_buffer.clear();
        m_consumed = 0;
    }
    return message;
}

void CamLinkFrame::Parser::reset()
{
    m_buffer.clear();
    m_consumed = 0;
}

} // namespace kavro
