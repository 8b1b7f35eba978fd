// The movie audio reader on arbitrary files: it either refuses them with its
// own error or hands out buffers that hold what they claim, at the rate and
// channel count asked, with times that are NaN or finite.
#include "media/MovieAudioReader.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace {

void readAll(const QString& path, const kavro::MovieAudioReader::Options& options)
{
    try {
        kavro::MovieAudioReader reader(path, options);
        kavro::MovieAudioBuffer buffer;
        qint64 total = 0;
        while (reader.read(buffer)) {
            if (buffer.frames <= 0 || buffer.channels < 1 || buffer.sampleRate < 1 || !buffer.samples)
                std::abort();
            if ((options.channels > 0 && buffer.channels != options.channels)
                || (options.sampleRate > 0 && buffer.sampleRate != options.sampleRate))
                std::abort();
            if (!std::isnan(buffer.time) && !std::isfinite(buffer.time))
                std::abort();
            // Every sample the buffer claims is readable (ASan checks the bounds).
            volatile float sink = 0;
            for (qint64 i = 0; i < buffer.frames * buffer.channels; ++i)
                sink = sink + buffer.samples[i];
            total += buffer.frames;
            if (total > 100'000'000)
                break;
        }
    } catch (const kavro::MovieAudioReaderError&) {
        // Refusing the input is fine; anything else escapes and is a finding.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString path = [] {
        char name[] = "/tmp/fuzz-movie-audio-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        return QString::fromLocal8Bit(name);
    }();
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    readAll(path, {});
    readAll(path, {16000, 1, std::nullopt, {}});
    readAll(path, {0, 0, 0.25, {}});
    return 0;
}
