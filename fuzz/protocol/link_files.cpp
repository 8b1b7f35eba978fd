// Fuzzes the reading of the link engine's files: the results file and the
// receipt written next to a received file. Both are read back from disk,
// where anything may have changed them. The first byte picks the file; a
// file that reads must write and read back as the same records.

#include "protocol/VrelLinkReceivedFile.h"
#include "protocol/VrelLinkResult.h"

#include <cstddef>
#include <cstdint>

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArrayView json(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    try {
        if (data[0] % 2 == 0) {
            const QList<VrelLinkResult> results = VrelLinkResult::decodeResultsFile(json);
            if (VrelLinkResult::decodeResultsFile(VrelLinkResult::encodeResultsFile(results)) != results)
                __builtin_trap();
        } else {
            const VrelLinkReceivedFile receipt = VrelLinkReceivedFile::decodeReceiptFile(json);
            if (!(VrelLinkReceivedFile::decodeReceiptFile(receipt.encodeReceiptFile()) == receipt))
                __builtin_trap();
        }
    } catch (const Error&) {
        // DecodingError (or EncodingError for a value that cannot be written): refused.
    }
    return 0;
}
