#include "media/MediaProbe.h"

#include <algorithm>

namespace kavro {

bool MediaProbeResult::hasAudio() const
{
    return std::any_of(tracks.cbegin(), tracks.cend(),
                       [](const MediaTrack& track) { return track.kind == MediaTrack::Kind::audio; });
}

QString MediaProbeError::sentence(Kind kind)
{
    switch (kind) {
    case Kind::missingFile:
        return QStringLiteral("The movie file could not be found.");
    case Kind::unreadable:
        return QStringLiteral("The movie file could not be opened for reading.");
    case Kind::notAMovie:
        return QStringLiteral("The file is not a movie that can be read.");
    case Kind::noDuration:
        return QStringLiteral("The movie has no playable duration.");
    case Kind::noVideoTrack:
        return QStringLiteral("The movie has no video track.");
    case Kind::noDecoder:
        return QStringLiteral("The movie's video format is not supported.");
    case Kind::undecodable:
        return QStringLiteral("The movie's video could not be decoded.");
    case Kind::timedOut:
        return QStringLiteral("Reading the movie took too long.");
    }
    return QStringLiteral("The file is not a movie that can be read.");
}

MediaProbeError::MediaProbeError(Kind kind, QString underlying)
    : Error(sentence(kind), QStringLiteral("KavroVrel.MediaProbe"), std::move(underlying))
    , m_kind(kind)
{
}

} // namespace kavro
