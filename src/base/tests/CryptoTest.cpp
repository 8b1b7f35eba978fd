/*
 * Checks the crypto helpers against fixed expectations: SHA-256 in one call, as hex text and fed
 * in pieces through Sha256Hasher; HMAC-SHA-256; random bytes; a constant-time compare; wiping of
 * secret buffers; and standard and URL-safe Base64 with strict decoding. Expected digests and MACs
 * are hex literals that fromHex turns into bytes, so raw output and text form are checked against
 * the same literal.
 */
#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

namespace kavro {
namespace {

QByteArray fromHex(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

TEST(CryptoSha256, FipsVectors)
{
    struct Case {
        QByteArray input;
        const char* digest;
    };
    // The empty input comes first, so cases[0].digest also serves as the expected result of a
    // hasher that has just been reset.
    const Case cases[] = {
        {QByteArray(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {QByteArray(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first 20 bytes name the case, which keeps the trace short for the million-byte
        // input.
        SCOPED_TRACE(c.input.left(20).toStdString());
        EXPECT_EQ(sha256(c.input), fromHex(c.digest));
        EXPECT_EQ(sha256HexText(c.input), QString::fromLatin1(c.digest));
        // sha256Hex gives one two-character string per byte, so joining them with no separator
        // must rebuild the same 64-character text.
        EXPECT_EQ(sha256Hex(sha256(c.input)).join(QString()), QString::fromLatin1(c.digest));

        // The same digest when the data arrives in uneven pieces.
        Sha256Hasher hasher;
        // Piece sizes grow as 1, 4, 13, 40, 121 and so on, each three times the last plus one, and
        // the last piece is cut to what remains. For "abc" this feeds [0,1) and then [1,3). The
        // empty input feeds nothing, so finalize must also work after zero updates.
        for (qsizetype at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
            hasher.update(QByteArrayView(c.input).sliced(at, std::min(step, c.input.size() - at)));
        EXPECT_EQ(hasher.finalize(), fromHex(c.digest));
        // After finalize the hasher starts over.
        EXPECT_EQ(hasher.finalize(), fromHex(cases[0].digest));
    }
}

TEST(CryptoSha256, HexPartsAreTwoLowercaseCharactersPerByte)
{
    const QByteArray digest = fromHex("000f10a0ff");
    // Leading zeros stay, so 0x0f becomes "0f", never "f".
    EXPECT_EQ(sha256Hex(digest), (QStringList{"00", "0f", "10", "a0", "ff"}));
    EXPECT_TRUE(sha256Hex(QByteArray()).isEmpty());
}

TEST(CryptoSha256, DigestTextForms)
{
    // The digest text of any input gives a known-good 64-character string to alter; the first case
    // confirms that it is lowercase.
    const QString valid = sha256HexText("x");
    struct Case {
        QString text;
        bool lowercase;
        bool eitherCase;
        const char* why;
    };
    // Length counts UTF-16 characters: the case ending in é is 63 characters although its UTF-8
    // source is 64 bytes. Full-width a makes 64 characters, but it is not ASCII, so both checks
    // refuse it.
    const Case cases[] = {
        {valid, true, true, "a digest text"},
        {valid.toUpper(), false, true, "upper case"},
        {valid.left(63) + QLatin1Char('A'), false, true, "one upper-case digit"},
        {valid.left(63), false, false, "63 characters"},
        {valid + QLatin1Char('0'), false, false, "65 characters"},
        {valid.left(63) + QLatin1Char('g'), false, false, "letter after f"},
        {valid.left(63) + QLatin1Char('G'), false, false, "upper-case letter after F"},
        {valid.left(63) + QLatin1Char(' '), false, false, "space"},
        {valid.left(62) + QString::fromUtf8("\xc3\xa9"), false, false, "63 characters, one non-ASCII"},
        {valid.left(63) + QChar(0xFF41), false, false, "full-width a"},
        {QString(), false, false, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isLowercaseSHA256Hex(c.text), c.lowercase);
        EXPECT_EQ(isSHA256Hex(c.text, HexLetters::lowercase), c.lowercase);
        EXPECT_EQ(isSHA256Hex(c.text, HexLetters::eitherCase), c.eitherCase);
    }
}

TEST(CryptoHmac, Rfc4231Vectors)
{
    struct Case {
        QByteArray key;
        QByteArray data;
        const char* mac;
    };
    const Case cases[] = {
        {QByteArray(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), QByteArray(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {QByteArray(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.left(20).toStdString());
        EXPECT_EQ(hmacSha256(c.key, c.data), fromHex(c.mac));
    }
    // An empty key with empty data still gives a full MAC, which pins down the zero-length case.
    EXPECT_EQ(hmacSha256(QByteArray(), QByteArray()),
              fromHex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(CryptoRandom, FreshBytesOfTheRequestedLength)
{
    QSet<QByteArray> seen;
    // Sixteen 32-byte draws must all differ, because a repeated draw would leave the set smaller
    // than 16.
    for (int i = 0; i < 16; ++i) {
        const QByteArray bytes = secureRandomBytes(32);
        ASSERT_EQ(bytes.size(), 32);
        seen.insert(bytes);
    }
    EXPECT_EQ(seen.size(), 16);
    EXPECT_TRUE(secureRandomBytes(0).isEmpty());
    EXPECT_THROW(secureRandomBytes(-1), CryptoError);
}

TEST(CryptoCompare, ConstantTimeEquals)
{
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
    // The two inputs differ only after an embedded zero byte, so the compare must use the full
    // lengths and not stop at the first NUL.
    EXPECT_FALSE(constantTimeEquals(QByteArray("a\0b", 3), QByteArray("a\0c", 3)));
}

TEST(CryptoCleanse, WipesOnlyBytesHeldAlone)
{
    QByteArray alone = QByteArray("key material", 12);
    // detach gives alone a buffer of its own, so cleanseSecret may overwrite it; the pointer check
    // shows the bytes were zeroed where they lie.
    alone.detach();
    const char* where = alone.constData();
    cleanseSecret(alone);
    EXPECT_EQ(alone.constData(), where) << "wiped in place, not in a copy";
    EXPECT_EQ(alone, QByteArray(12, '\0'));

    const QByteArray owner = QByteArray("stored key", 10);
    // shared and owner hold one buffer. When the guard leaves scope, shared ends up empty and
    // owner keeps its text, so a buffer held by two is released rather than wiped.
    QByteArray shared = owner;
    {
        const SecretBytesGuard guard(shared);
    }
    EXPECT_EQ(owner, QByteArray("stored key")) << "a copy still in use is never damaged";
    EXPECT_TRUE(shared.isEmpty());
}

TEST(CryptoBase64, Rfc4648Vectors)
{
    const char* cases[][2] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(base64Encode(QByteArray(c[0])), QByteArray(c[1]));
        EXPECT_EQ(base64Decode(QByteArray(c[1])), QByteArray(c[0]));
        QByteArray unpadded = QByteArray(c[1]);
        // These vectors contain no '+' or '/', so the URL-safe form differs from the standard one
        // only by the dropped padding.
        unpadded.replace('=', "");
        EXPECT_EQ(base64UrlEncode(QByteArray(c[0])), unpadded);
        EXPECT_EQ(base64UrlDecode(unpadded), QByteArray(c[0]));
        EXPECT_EQ(base64UrlDecode(QByteArray(c[1])), QByteArray(c[0])) << "padded input is accepted";
    }
}

TEST(CryptoBase64, AlphabetsAndLengths)
{
    const QByteArray bytes = fromHex("fbff");
    EXPECT_EQ(base64Encode(bytes), "+/8=");
    EXPECT_EQ(base64UrlEncode(bytes), "-_8");
    EXPECT_EQ(base64UrlDecode("-_8"), bytes);
    EXPECT_EQ(base64UrlDecode("+/8"), bytes) << "the standard alphabet is accepted too";
    // Without padding the length is the ceiling of 4n/3: 32 bytes give 42.67, so 43, and 64 bytes
    // give 85.33, so 86.
    EXPECT_EQ(base64UrlEncode(QByteArray(32, '\x01')).size(), 43);
    EXPECT_EQ(base64UrlEncode(QByteArray(64, '\x01')).size(), 86);
    // With padding, the same 32 bytes take 44 characters, a multiple of four: 43 letters and one
    // '='.
    EXPECT_EQ(base64Encode(QByteArray(32, '\0')), QByteArray(43, 'A') + "=");
}

TEST(CryptoBase64, StrictDecodingRefusesBrokenText)
{
    const char* standardRefused[] = {
        "Zg",      // missing padding
        "Zg=",     // short padding
        "Zg===",   // length not a multiple of four
        "Z===",    // three padding characters
        "====",    // only padding
        "Zg==Zg==", // padding in the middle
        "Zm9v\n",  // line break
        " Zm9v",   // space
        "Zm9v YmFy",
        "Zm-_",    // URL-safe characters in standard text
        "Zh==",    // unused bits not zero
        "Zm9=",    // unused bits not zero
        "Zm\x80v",
    };
    for (const char* text : standardRefused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64Decode(QByteArray(text)).has_value());
    }
    const char* urlRefused[] = {
        "Z",       // a remainder of one
        "Zm9vY",   // a remainder of one
        "Zg===",   // too much padding
        "Zm9v\n",
        "Zm 9v",
        "Zm9v.",
        "Zh",      // unused bits not zero
    };
    for (const char* text : urlRefused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64UrlDecode(QByteArray(text)).has_value());
    }
    // Empty text decodes to an empty array, which is a value, unlike the refusals above, which
    // give none.
    EXPECT_EQ(base64UrlDecode(""), QByteArray());
}

TEST(CryptoBase64, RoundTripsEveryLengthAndByte)
{
    QByteArray data;
    // Lengths 0 to 299 cover every remainder modulo three. Because 37 is odd, i * 37 + 11 taken
    // modulo 256 reaches every byte value once over any 256 consecutive i.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(base64Decode(base64Encode(data)), data);
        ASSERT_EQ(base64UrlDecode(base64UrlEncode(data)), data);
        // Qt's toBase64 serves as an independent reference for the standard alphabet.
        ASSERT_EQ(base64Encode(data), data.toBase64());
        data.append(static_cast<char>(i * 37 + 11));
    }
}

} // namespace
} // namespace kavro
