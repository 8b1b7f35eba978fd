#pragma once

// Helpers of the H.264, JPEG and pixel-buffer tests: synthetic pictures,
// picture comparison, and the ffmpeg command line as an independent peer.

#include "media/PixelBuffer.h"

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace kavro::h264test {

// A smooth moving pattern, so that a lossy codec at preview rates keeps it
// close and a frame's position in a sequence is visible in its pixels.
inline PixelBuffer syntheticPicture(int width, int height, int t)
{
    PixelBuffer picture = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.mutableData(0) + y * picture.stride(0);
        for (int x = 0; x < width; ++x)
            row[x] = static_cast<std::uint8_t>(128 + 70 * std::sin(6.2832 * (x / 160.0 + t / 30.0)) * std::cos(6.2832 * y / 120.0));
    }
    for (int y = 0; y < (height + 1) / 2; ++y) {
        std::uint8_t* row = picture.mutableData(1) + y * picture.stride(1);
        for (int x = 0; x < (width + 1) / 2; ++x) {
            row[2 * x] = static_cast<std::uint8_t>(128 + 40 * std::sin(6.2832 * x / 90.0));
            row[2 * x + 1] = static_cast<std::uint8_t>(128 + 40 * std::cos(6.2832 * (y / 70.0 + t / 60.0)));
        }
    }
    return picture;
}

// Mean absolute difference of the luma planes (equal sizes required).
inline double lumaError(const PixelBuffer& a, const PixelBuffer& b)
{
    if (a.isNull() || b.isNull() || a.width() != b.width() || a.height() != b.height())
        return 1e9;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const std::uint8_t* ra = a.data(0) + y * a.stride(0);
        const std::uint8_t* rb = b.data(0) + y * b.stride(0);
        for (int x = 0; x < a.width(); ++x)
            sum += std::abs(int(ra[x]) - int(rb[x]));
    }
    return sum / (double(a.width()) * a.height());
}

// Packed NV12 bytes of a picture (no row padding), as ffmpeg's rawvideo writes them.
inline QByteArray packedNv12(const PixelBuffer& picture)
{
    QByteArray out;
    for (int y = 0; y < picture.height(); ++y)
        out.append(reinterpret_cast<const char*>(picture.data(0) + y * picture.stride(0)), picture.width());
    const int chromaWidth = 2 * ((picture.width() + 1) / 2);
    for (int y = 0; y < (picture.height() + 1) / 2; ++y)
        out.append(reinterpret_cast<const char*>(picture.data(1) + y * picture.stride(1)), chromaWidth);
    return out;
}

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ProcessResult run(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(program, arguments);
    ProcessResult result;
    if (!process.waitForStarted(10'000))
        return result;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(100'000);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace kavro::h264test
