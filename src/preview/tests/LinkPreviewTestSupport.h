#pragma once

// Real encoder output for the link relay and pump tests.

#include "media/tests/H264TestSupport.h"
#include "preview/KavroH264PreviewEncoder.h"

#include <QtCore/QList>
#include <QtCore/QtEndian>

namespace kavro::linktest {

// `count` frames of one stream from the preview encoder (a key frame, then
// delta frames), each completed as delivered.
inline QList<VrelV2H264PreviewFrame> encodedFrames(int count, int width = 160, int height = 120)
{
    KavroH264PreviewEncoder encoder(true);
    QList<VrelV2H264PreviewFrame> frames;
    encoder.setEncodedCallback([&](const VrelV2H264PreviewFrame& frame) {
        frames.append(frame);
        encoder.completeTransport(frame.streamID, frame.sequence, true);
    });
    encoder.setEnabled(true);
    for (int i = 0; i < count; ++i) {
        encoder.submit(h264test::syntheticPicture(width, height, i), { i * 3000, 90000, true });
        encoder.waitUntilIdle();
    }
    return frames;
}

// One link frame: length, kind, payload.
inline QByteArray linkFrame(char kind, const QByteArray& payload)
{
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(payload.size() + 1), frame.data());
    frame.append(kind);
    frame.append(payload);
    return frame;
}

} // namespace kavro::linktest
