// The value texts of camera settings over arbitrary codes, types and bytes:
// the first two bytes are the property code, the next two the data type,
// the rest the value. Every input gives a text; nothing may be read outside
// the value.
#include "sony/SonyCameraSetting.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    kavro::SonyCameraSetting setting;
    setting.code = quint16(data[0] | data[1] << 8);
    setting.dataType = quint16(data[2] | data[3] << 8);
    const QByteArray value(reinterpret_cast<const char*>(data + 4), qsizetype(size - 4));
    (void)setting.label();
    (void)setting.isNamed();
    (void)setting.valueText(value);
    return 0;
}
