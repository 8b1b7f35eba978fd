/*
 * Checks that each SonyCameraError kind yields its exact user-facing sentence, and that PTP
 * response errors show their code as four uppercase hex digits. The first test compares a table of
 * kinds with literal text, then walks every kind by integer value to require a non-empty message.
 * The second test checks the response formatting, the stored code and inequality between different
 * codes.
 */
#include "sony/SonyCameraError.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;

TEST(SonyCameraError, SentencesAreExact)
{
    // staleSession and closed share one sentence, so the table also shows that distinct kinds may
    // map to the same text.
    const struct {
        Kind kind;
        const char* sentence;
    } cases[] = {
        {Kind::invalidAddress, "Enter the complete descriptor URL for a camera on your local network."},
        {Kind::busy, "Wait for the current camera operation to finish."},
        {Kind::malformedPacket, "The camera sent an invalid response. Reconnect before continuing."},
        {Kind::invalidDataset, "The camera settings could not be read safely."},
        {Kind::oversizedData, "The camera response exceeds this control connection's supported size."},
        {Kind::staleSession, "The camera connection closed. Reconnect to read its current recording state."},
        {Kind::closed, "The camera connection closed. Reconnect to read its current recording state."},
        {Kind::timeout, "The camera did not respond in time. Check its pairing screen and connection."},
        {Kind::pairingRejected, "The camera did not approve this Vrel. Open its remote pairing screen and connect again."},
        {Kind::pairingRequired, "This build requires camera-approved pairing. Open the camera\xE2\x80\x99s remote pairing setup "
                                "before connecting."},
        {Kind::unsupportedProtocol, "The camera did not offer the supported PTP 3 control protocol."},
        {Kind::unsupportedContentVersion, "This camera uses a content-list format that Vrel cannot read yet."},
        {Kind::importCancelled, "Original import cancelled. The camera's original is unchanged."},
    };
    for (const auto& c : cases) {
        // Labels any failure with the expected sentence, so a mismatch names its row.
        SCOPED_TRACE(c.sentence);
        // The literals are decoded as UTF-8 because the pairingRequired sentence holds escaped
        // multi-byte characters that a Latin-1 decode would garble.
        EXPECT_EQ(SonyCameraError(c.kind).message(), QString::fromUtf8(c.sentence));
    }
    // The walk covers only kinds whose integer values lie from invalidAddress through
    // wireUnavailable, including kinds absent from the table above.
    for (int k = int(Kind::invalidAddress); k <= int(Kind::wireUnavailable); ++k)
        EXPECT_FALSE(SonyCameraError(Kind(k)).message().isEmpty()) << k;
}

TEST(SonyCameraError, ResponseCarriesFourUppercaseHexDigits)
{
    // 0x2019 already has four digits; the next case shows padding and upper-casing, 0xa1 becoming
    // 00A1.
    EXPECT_EQ(SonyCameraError::response(0x2019).message(), QStringLiteral("The camera rejected the operation (PTP 2019)."));
    EXPECT_EQ(SonyCameraError::response(0xa1).message(), QStringLiteral("The camera rejected the operation (PTP 00A1)."));
    EXPECT_EQ(SonyCameraError::response(0xa1).responseCode(), 0xa1);
    // Two response errors that differ only in their code must compare unequal.
    EXPECT_FALSE(SonyCameraError::response(1) == SonyCameraError::response(2));
}

} // namespace
} // namespace kavro
