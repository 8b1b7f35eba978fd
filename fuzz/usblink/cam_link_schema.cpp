// Decodes arbitrary bytes as each record of the camera link's schema. A
// refusal is a DecodingError only; whatever decodes must encode (it holds no
// number JSON cannot hold) and decode again to the same JSON.
#include "usblink/CamControl.h"
#include "usblink/CamLinkFileRecords.h"
#include "usblink/CamLinkFrame.h"

#include <cstdint>
#include <cstdlib>

namespace {

template <typename T>
void check(const QByteArray& bytes)
{
    using namespace kavro;
    QByteArray encoded;
    try {
        encoded = JsonWriter::encode(JsonReader::decode<T>(bytes));
    } catch (const DecodingError&) {
        return;
    }
    if (JsonWriter::encode(JsonReader::decode<T>(encoded)) != encoded)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    check<CamCaptureFormat>(bytes);
    check<CamCapabilities>(bytes);
    check<CamControl>(bytes);
    check<CamFileMeta>(bytes);
    check<CamFileDone>(bytes);
    check<CamFileAck>(bytes);
    check<VrelPhoneFileMeta>(bytes);
    check<VrelPhoneFileDone>(bytes);
    check<VrelPhoneFileAck>(bytes);
    check<VrelDeviceHello>(bytes);
    check<VrelDeviceFileMeta>(bytes);
    check<VrelDeviceFileDone>(bytes);
    check<VrelDeviceFileAck>(bytes);
    try {
        const QByteArray frame = CamLinkFrame::encode(JsonReader::decode<CamControl>(bytes));
        CamLinkFrame::Parser parser;
        parser.append(frame);
        const auto message = parser.next();
        if (!message || message->type != CamLinkFrameType::control)
            std::abort();
    } catch (const DecodingError&) {
    }
    return 0;
}
