// The playable-movie check on arbitrary files, as it meets every original a
// peer sends and every imported video: it either refuses the file with
// MediaProbeError or describes a movie whose duration is finite and positive
// and whose chosen track is a video track of the size it reports. Memory is
// limited below libFuzzer's default (see LLVMFuzzerInitialize): the check
// must cost memory in proportion to the file, whatever the file declares.
#include "media/MediaProbe.h"

#include <QtCore/QString>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Flags of our own go first, so that any given on the command line win.
    static std::vector<char*> arguments;
    static char rssLimit[] = "-rss_limit_mb=1024";
    static char mallocLimit[] = "-malloc_limit_mb=512";
    arguments.push_back((*argv)[0]);
    arguments.push_back(rssLimit);
    arguments.push_back(mallocLimit);
    for (int i = 1; i < *argc; ++i)
        arguments.push_back((*argv)[i]);
    arguments.push_back(nullptr);
    *argc = int(arguments.size()) - 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString path = [] {
        char name[] = "/tmp/fuzz-playable-movie-XXXXXX";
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

    try {
        const kavro::MediaProbeResult result = kavro::probePlayableMovie(path, std::chrono::seconds(10));
        if (!std::isfinite(result.duration) || result.duration <= 0 || result.videoTrack < 0
            || result.videoTrack >= result.tracks.size())
            std::abort();
        const kavro::MediaTrack& video = result.video();
        if (video.kind != kavro::MediaTrack::Kind::video || video.dimensions != result.dimensions
            || result.rotation % 90 != 0 || result.rotation < 0 || result.rotation >= 360)
            std::abort();
    } catch (const kavro::MediaProbeError&) {
        // Refusing the file is fine; anything else escapes and is a finding.
    }
    return 0;
}
