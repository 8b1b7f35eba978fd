/*
 * Decides whether one listed content file is a complete supported movie that this application can
 * import.
 */
#include "sony/SonyContentList.h"

#include <algorithm>

namespace kavro {

bool SonyContentFile::isImportable() const
{
    return !isDummy && format == movieFormat && video.size() == 19 && video[3] == 0 && bytes >= 1
        && bytes <= largestImportableBytes && std::any_of(umid.begin(), umid.end(), [](char byte) { return byte != 0; });
}

} // namespace kavro
