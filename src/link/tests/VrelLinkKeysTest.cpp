/*
 * Checks the link's key helpers and frame cutter against fixed expectations. Room codes are
 * upper-cased with white space and hyphens dropped, or refused when shorter than 12 characters,
 * longer than 64, or holding punctuation or accented letters. Key derivations are pinned to exact
 * hashes so both ends of a link agree. Frames are cut from a buffer by a big-endian length prefix
 * that counts the type byte and the body.
 */
#include "link/VrelLinkFrame.h"
#include "link/VrelLinkKeys.h"

#include "base/Crypto.h"

#include <QtCore/QSet>
#include <QtCore/QtEndian>

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(VrelLinkKeys, RoomCodesAreNormalizedOrRefused)
{
    struct Case {
        const char* name;
        QString input;
        // std::nullopt means the input must be refused.
        std::optional<QString> expected;
    };
    const QList<Case> cases = {
        {"lower case with spaces and hyphens", QStringLiteral("abcd-efgh 2345"), QStringLiteral("ABCDEFGH2345")},
        {"tab and new line are white space", QStringLiteral("ab\tcd\nefgh2345"), QStringLiteral("ABCDEFGH2345")},
        {"11 characters", QStringLiteral("ABCD-EFGH-234"), std::nullopt},
        {"64 characters", QString(64, QLatin1Char('a')), QString(64, QLatin1Char('A'))},
        {"65 characters", QString(65, QLatin1Char('A')), std::nullopt},
        {"an accented letter", QStringLiteral("ABCDEFGHIJK\u00C9"), std::nullopt},
        {"punctuation", QStringLiteral("ABCDEFGHIJK_"), std::nullopt},
        {"a pairing secret", QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
         QStringLiteral("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VrelLinkKeys::normalizedRoomCode(c.input), c.expected);
    }
}

TEST(VrelLinkKeys, DefaultRoomCodesUseTheAlphabet)
{
    const QString alphabet = QString::fromLatin1(VrelLinkKeys::kRoomAlphabet);
    QSet<QString> codes;
    for (int i = 0; i < 50; ++i) {
        const QString code = VrelLinkKeys::makeDefaultRoomCode();
        ASSERT_EQ(code.size(), 12);
        for (const QChar c : code)
            EXPECT_TRUE(alphabet.contains(c)) << code.toStdString();
        // A generated code is already normalized, so it passes through unchanged.
        EXPECT_EQ(VrelLinkKeys::normalizedRoomCode(code), code);
        codes.insert(code);
    }
    // Fifty calls must give fifty distinct codes, so a repeated code fails the test.
    EXPECT_EQ(codes.size(), 50);
}

// Fixed vectors: both ends of a link must derive exactly these bytes.
TEST(VrelLinkKeys, DerivationsFollowTheirFormulas)
{
    const QString room = QStringLiteral("ABCDEFGH2345");
    const QByteArray key = VrelLinkKeys::preSharedKey(room);
    EXPECT_EQ(key, sha256(QByteArray("kavro-link-psk-1:ABCDEFGH2345")));
    const QByteArray identity = VrelLinkKeys::preSharedKeyIdentity(key);
    EXPECT_EQ(identity, base64Encode(hmacSha256(key, "kavro-link-psk-identity-1")));
    // A 32-byte HMAC is 44 characters of base64: ceil(32/3) groups times 4.
    EXPECT_EQ(identity.size(), 44);
    EXPECT_EQ(VrelLinkKeys::roomAdmissionKey(room), sha256(QByteArray("kavro-link-room-admission-key-1:ABCDEFGH2345")));
    EXPECT_EQ(VrelLinkKeys::roomProofTranscript(QStringLiteral("n"), QStringLiteral("c"), QStringLiteral("r")),
              QByteArray("kavro-link-room-proof-label\0n\0c\0r", 33));
    EXPECT_NE(VrelLinkKeys::preSharedKey(QStringLiteral("ABCDEFGH2346")), key);
}

TEST(VrelLinkFrame, CutsFramesAtTheirLengths)
{
    const QByteArray frame = *VrelLinkFrame::encode(1, "{}");
    // Length 3 is the type byte 1 plus the 2-byte body "{}", so the frame is 4 + 3 = 7 bytes.
    EXPECT_EQ(frame, QByteArray("\0\0\0\x03\x01{}", 7));
    QByteArray two = frame + *VrelLinkFrame::encode(5, QByteArray(3, 'x'));
    // Every prefix of the first frame, empty included, asks for more bytes.
    for (qsizetype size = 0; size < frame.size(); ++size)
        EXPECT_EQ(VrelLinkFrame::next(QByteArrayView(two).first(size)).status, VrelLinkFrame::Cut::Status::needMore);
    VrelLinkFrame::Cut cut = VrelLinkFrame::next(two);
    ASSERT_EQ(cut.status, VrelLinkFrame::Cut::Status::frame);
    EXPECT_EQ(cut.body, QByteArray("\x01{}"));
    EXPECT_EQ(cut.consumed, 7);
    // The caller must drop `consumed` bytes itself before cutting the next frame.
    cut = VrelLinkFrame::next(QByteArrayView(two).sliced(7));
    EXPECT_EQ(cut.body, QByteArray("\x05xxx"));

    const auto lengthOnly = [](quint32 length) {
        QByteArray bytes(4, '\0');
        qToBigEndian(length, bytes.data());
        return VrelLinkFrame::next(bytes).status;
    };
    // A zero length is refused outright rather than waited on.
    EXPECT_EQ(lengthOnly(0), VrelLinkFrame::Cut::Status::invalidLength);
    // 540763 is the largest length accepted; one more is refused, and so is the largest quint32.
    EXPECT_EQ(lengthOnly(540'763), VrelLinkFrame::Cut::Status::needMore);
    EXPECT_EQ(lengthOnly(540'764), VrelLinkFrame::Cut::Status::invalidLength);
    EXPECT_EQ(lengthOnly(0xFFFFFFFF), VrelLinkFrame::Cut::Status::invalidLength);
}

} // namespace
} // namespace kavro
