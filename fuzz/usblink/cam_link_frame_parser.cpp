// Feeds the camera link's frame parser an arbitrary stream in arbitrary
// appends: the first byte of each read is its length. Every frame given out,
// written back with its header, must be exactly the start of the stream; a
// failure must come from a bad length or type at the next frame and leave
// the buffer as it was.
#include "usblink/CamLinkFrame.h"

#include <QtCore/QtEndian>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    CamLinkFrame::Parser parser;
    QByteArray stream;
    QByteArray framed;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const QByteArray chunk(reinterpret_cast<const char*>(data + at + 1), qsizetype(length));
        at += 1 + length;
        stream += chunk;
        parser.append(chunk);
        try {
            while (auto message = parser.next())
                framed += CamLinkFrame::encode(message->type, message->payload);
        } catch (const CamLinkFrameError& error) {
            const QByteArray rest = stream.mid(framed.size());
            if (parser.buffered() != rest.size() || rest.size() < 4)
                std::abort();
            const quint32 declared = qFromBigEndian<quint32>(rest.constData());
            const bool badLength = declared == 0 || declared > CamLinkFrame::maxLength;
            if (error.code() != (badLength ? CamLinkFrameError::badLength : CamLinkFrameError::unknownType))
                std::abort();
            if (!badLength && (rest.size() < qsizetype(declared) + 4 || quint8(rest[4]) < 25))
                std::abort();
            return 0;
        }
        if (!stream.startsWith(framed) || parser.buffered() != stream.size() - framed.size())
            std::abort();
    }
    return 0;
}
