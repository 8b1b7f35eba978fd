// The records the account screens read from outside: the script list (the
// service's reply and the per-account cache in the settings file) and the
// registered devices. Whatever decodes must encode and decode back equal.

#include "account/KavroAccountModel.h"
#include "account/KavroScriptLibrary.h"
#include "base/Json.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const auto scripts = kavro::JsonReader::decode<QList<kavro::KavroScript>>(bytes);
        if (kavro::JsonReader::decode<QList<kavro::KavroScript>>(kavro::JsonWriter::encode(scripts)) != scripts)
            std::abort();
    } catch (const kavro::DecodingError&) {
    }
    try {
        const auto reply = kavro::JsonReader::decode<kavro::KavroScriptLibrary::Response>(bytes);
        Q_UNUSED(reply);
    } catch (const kavro::DecodingError&) {
    }
    try {
        const auto devices = kavro::JsonReader::decode<kavro::KavroAccountModel::Devices>(bytes);
        Q_UNUSED(devices);
    } catch (const kavro::DecodingError&) {
    }
    try {
        const auto answer = kavro::JsonReader::decode<QMap<QString, bool>>(bytes);
        Q_UNUSED(answer);
    } catch (const kavro::DecodingError&) {
    }
    return 0;
}
