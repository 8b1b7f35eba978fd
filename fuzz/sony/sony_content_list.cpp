// One Sony dataset parser over arbitrary bytes; only SonyCameraError may
// come out, and nothing may be read outside the input.
#include "sony/SonyCameraError.h"
#include "sony/SonyPTPDatasets.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const kavro::SonyContentList list = kavro::parseSonyContentList(bytes, size % 2 == 0 ? 1 : 2);
        for (const kavro::SonyContentFile& file : list.files)
            (void)file.isImportable();
    } catch (const kavro::SonyCameraError&) {
    }
    return 0;
}
