// Feeds a document to the bounded XML reader and the description readers
// built on it. The first byte picks the reader. Only SonyCameraError may
// come out.
#include "sony/SonyCameraError.h"
#include "sony/SonyDeviceDescription.h"
#include "sony/SonyDiscoveredCamera.h"
#include "sony/SonyXMLDocument.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte, so nothing is fed.
    if (size < 1)
        return 0;
    // The document is every byte after the selector; a one-byte input gives an empty document.
    const QByteArray document(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    static const QUrl descriptorURL(QStringLiteral("http://192.168.122.1:64321/dd.xml"));
    try {
        // The selector's remainder by four picks the reader: byte 6 picks case 2, and 3, 7, 11 and
        // so on fall to the default.
        switch (data[0] % 4) {
        case 0: {
            // Besides parsing, this asks the root for a child's text, so the lookup over the
            // parsed tree is exercised too.
            const auto root = kavro::parseSonyXML(document, QStringLiteral("root"));
            (void)root->childText(QStringLiteral("device"), false);
            break;
        }
        case 1:
            (void)kavro::SonyDeviceDescription::fromDocument(document, descriptorURL);
            break;
        case 2: {
            // The description is fixed, so only the document varies for the discovered-camera
            // reader.
            kavro::SonyDeviceDescription description {QStringLiteral("uuid:0"), QStringLiteral("cam"), descriptorURL,
                                                      QUrl(QStringLiteral("http://192.168.122.1:64321/d.xml"))};
            (void)kavro::SonyDiscoveredCamera::fromDocument(description, document);
            break;
        }
        default:
            (void)kavro::parseSonyDigitalImagingInfo(document);
            break;
        }
    } catch (const kavro::SonyCameraError&) {
    }
    return 0;
}
