/*
 * Tests how a script sent between peers in chunks is put back together. Transfer cuts UTF-8 bytes
 * the way a sender does, and every chunk repeats the transfer id, total bytes, digest and chunk
 * count. The tests feed these chunks to Assembly::begin, append and finish under a ManualClock.
 * begin takes only the first chunk's header and holds no data. append must then get chunks 0, 1,
 * ... in order, from the same controller and with the same header. finish refuses an incomplete,
 * expired, mismatched or invalid script. Every refusal is a VrelV2PeerFailure of kind identity.
 */
#include "model/KavroScriptTransfer.h"

#include "base/Crypto.h"
#include "protocol/VrelV2PeerFailure.h"

#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

const QUuid kProjectID = QUuid::fromString(QLatin1String("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
const QString kController = QStringLiteral("5E1A7C3B-9D2E-4F60-A1B2-C3D4E5F60718");
const QString kOtherController = QStringLiteral("7B1A7C3B-9D2E-4F60-A1B2-C3D4E5F60718");
// The fixed start time: every expiry below is checked against kStart plus whole or half seconds.
const Date kStart = Date::fromTimeIntervalSinceReferenceDate(800'000'000);
const QString kGrinning = QString::fromUcs4(U"\U0001F600"); // 4 UTF-8 bytes, 2 UTF-16 units

// One transfer as the sending side cuts it.
struct Transfer {
    QByteArray bytes;
    QUuid id = QUuid::createUuid();

    explicit Transfer(QByteArray utf8)
        : bytes(std::move(utf8))
    {
    }

    // Rounds up at 3,000-byte chunks, so 3,000 bytes give 1 chunk and 3,001 give 2.
    qint64 count() const { return KavroScriptTransfer::chunkCount(bytes.size()); }

    // Every chunk carries the whole header, and only the index and the data slice differ. mid
    // gives the last chunk what is left, so with 7,000 bytes index 2 holds bytes 6,000 to 6,999,
    // which is 1,000 bytes.
    VrelV2PeerMessage chunk(qint64 index) const
    {
        VrelV2PeerMessage m = VrelV2PeerMessage::make(kProjectID, kController, VrelV2PeerMessage::Kind::promptChunk);
        m.scriptTransferID = id;
        m.scriptBytes = bytes.size();
        m.scriptDigest = sha256HexText(bytes);
        m.scriptChunkCount = count();
        m.scriptChunkIndex = index;
        m.scriptChunk = bytes.mid(index * KavroScriptTransfer::kChunkBytes, KavroScriptTransfer::kChunkBytes);
        return m;
    }
};

// True only for a VrelV2PeerFailure of kind identity. A call that returns normally, or fails with
// another kind, gives false, and other exception types pass through.
bool isIdentityFailure(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const VrelV2PeerFailure& failure) {
        return failure.kind() == VrelV2PeerFailure::Kind::identity;
    }
    return false;
}

// Compares every field, so the test can show that a refused append changed nothing at all.
bool sameAssembly(const KavroScriptTransfer::Assembly& a, const KavroScriptTransfer::Assembly& b)
{
    return a.transferID == b.transferID && a.controllerID == b.controllerID && a.projectID == b.projectID
        && a.bytes == b.bytes && a.digest == b.digest && a.count == b.count && a.nextIndex == b.nextIndex
        && a.data == b.data && a.expiresAt == b.expiresAt;
}

// ASCII up to `asciiPrefix` bytes, then a four-byte character, then padding of
// three-byte characters and ASCII to exactly `bytes` bytes.
QString textOfBytes(qsizetype bytes, qsizetype asciiPrefix)
{
    // Too short to hold the prefix plus the four-byte character, so the text is plain ASCII. For
    // example, 1 byte with prefix 0 gives "a".
    if (bytes < asciiPrefix + 4)
        return QString(bytes, QLatin1Char('a'));
    const qsizetype rest = bytes - asciiPrefix - 4;
    // Worked for 9,000 bytes and prefix 5,998: the rest is 2,998, so 999 euro signs (2,997 bytes)
    // and one 'b' follow the emoji, and 5,998 + 4 + 2,997 + 1 = 9,000.
    return QString(asciiPrefix, QLatin1Char('a')) + kGrinning + QString(rest / 3, QChar(0x20AC))
        + QString(rest % 3, QLatin1Char('b'));
}

TEST(ScriptTransferTest, ChunkedScriptsAssembleWholeWithTheInvariantsAfterEveryChunk)
{
    struct Case {
        qsizetype bytes;
        qsizetype asciiPrefix; // where the four-byte character starts
        qint64 chunks;
        bool validScript;
    };
    // The last row is ceil(160,000 / 3,000) = 54 chunks. With prefix 2,998 it comes to 2,998 + 2 +
    // 52,332 + 2 = 55,334 UTF-16 units, so only finish refuses it.
    const Case cases[] = {
        { 1, 0, 1, true },
        { 2'999, 2'995, 1, true },
        { 3'000, 2'996, 1, true },
        { 3'001, 2'997, 2, true },       // bytes 2,997...3,000: the character straddles the cut
        { 9'000, 5'998, 3, true },       // straddles the second cut
        { 160'000, 2'998, 54, false },   // 54 chunks, but more than 40,000 UTF-16 units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const QString text = textOfBytes(c.bytes, c.asciiPrefix);
        const Transfer transfer(text.toUtf8());
        ASSERT_EQ(transfer.bytes.size(), c.bytes);
        ASSERT_EQ(transfer.count(), c.chunks);

        // begin sets the expiry 60 s ahead, and each accepted chunk pushes it to 60 s after that
        // chunk.
        ManualClock clock(kStart);
        KavroScriptTransfer::Assembly assembly
            = KavroScriptTransfer::Assembly::begin(transfer.chunk(0), kController, clock);
        EXPECT_EQ(assembly.transferID, transfer.id);
        EXPECT_EQ(assembly.count, c.chunks);
        EXPECT_EQ(assembly.nextIndex, 0);
        EXPECT_TRUE(assembly.data.isEmpty());
        EXPECT_EQ(assembly.expiresAt, kStart + 60);
        for (qint64 i = 0; i < transfer.count(); ++i) {
            // Each chunk comes 59 s after the one before, which stays inside the window even
            // though the whole transfer runs far longer (54 × 59 = 3,186 s).
            clock.advance(59);
            assembly.append(transfer.chunk(i), kController, clock);
            EXPECT_EQ(assembly.nextIndex, i + 1);
            // The data grows by 3,000 bytes per chunk up to the total. For 3,001 bytes it holds
            // 3,000 and then 3,001.
            EXPECT_EQ(assembly.data.size(), std::min<qint64>(3'000 * (i + 1), c.bytes));
            EXPECT_EQ(assembly.expiresAt, clock.now() + 60);
        }
        EXPECT_TRUE(assembly.isComplete());
        // Digest and count match in every row, so the invalid row fails on the text check alone.
        if (c.validScript)
            EXPECT_EQ(assembly.finish(clock), text);
        else
            EXPECT_TRUE(isIdentityFailure([&] { assembly.finish(clock); }));
    }
}

// Each case changes one field of a first chunk that begin otherwise accepts, so each refusal comes
// from that change.
TEST(ScriptTransferTest, BeginRefusesAnInconsistentFirstChunk)
{
    const Transfer transfer(textOfBytes(7'000, 10).toUtf8());
    struct Case {
        const char* name;
        std::function<void(VrelV2PeerMessage&)> change;
    };
    // 7,000 bytes need exactly 3 chunks, so both 2 and 4 contradict the byte count.
    const Case cases[] = {
        { "invalid message", [](VrelV2PeerMessage& m) { m.controllerID = QStringLiteral("not-a-uuid"); } },
        { "controller is not the sender", [](VrelV2PeerMessage& m) { m.controllerID = kOtherController; } },
        { "no transfer id", [](VrelV2PeerMessage& m) { m.scriptTransferID.reset(); } },
        { "no byte count", [](VrelV2PeerMessage& m) { m.scriptBytes.reset(); } },
        { "no digest", [](VrelV2PeerMessage& m) { m.scriptDigest.reset(); } },
        { "no chunk count", [](VrelV2PeerMessage& m) { m.scriptChunkCount.reset(); } },
        { "count below ceil(bytes / 3,000)", [](VrelV2PeerMessage& m) { m.scriptChunkCount = 2; } },
        { "count above ceil(bytes / 3,000)", [](VrelV2PeerMessage& m) { m.scriptChunkCount = 4; } },
        { "no index", [](VrelV2PeerMessage& m) { m.scriptChunkIndex.reset(); } },
        { "index 1", [](VrelV2PeerMessage& m) { m.scriptChunkIndex = 1; } },
    };
    ManualClock clock(kStart);
    EXPECT_NO_THROW(KavroScriptTransfer::Assembly::begin(transfer.chunk(0), kController, clock));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrelV2PeerMessage first = transfer.chunk(0);
        c.change(first);
        EXPECT_TRUE(isIdentityFailure([&] { KavroScriptTransfer::Assembly::begin(first, kController, clock); }));
    }
}

TEST(ScriptTransferTest, AppendRefusesAWrongNextChunkAndKeepsWaitingForTheRightOne)
{
    // 7,000 bytes: chunks of 3,000, 3,000 and 1,000. Chunk 0 is taken; chunk 1 is due.
    const Transfer transfer(textOfBytes(7'000, 10).toUtf8());
    // The same length with a different prefix gives different bytes, a different digest and its
    // own id.
    const Transfer other(textOfBytes(7'000, 20).toUtf8());
    // Cases leave the sender as the controller and the delay at zero unless they name one.
    struct Case {
        const char* name;
        std::function<void(VrelV2PeerMessage&)> change;
        QString sender = kController;
        double delay = 0;
    };
    const Case cases[] = {
        { "2,999 bytes where 3,000 are due", [](VrelV2PeerMessage& m) { m.scriptChunk->chop(1); } },
        { "the previous chunk again", [&](VrelV2PeerMessage& m) { m = transfer.chunk(0); } },
        { "index 0 mid-transfer", [&](VrelV2PeerMessage& m) { m.scriptChunkIndex = 0; } },
        { "a later chunk", [&](VrelV2PeerMessage& m) { m = transfer.chunk(2); } },
        { "another sender", {}, kOtherController },
        { "invalid message", [](VrelV2PeerMessage& m) { m.scriptChunk = QByteArray(); } },
        { "another project", [](VrelV2PeerMessage& m) { m.projectID = QUuid::createUuid(); } },
        { "another transfer", [&](VrelV2PeerMessage& m) { m.scriptTransferID = other.id; } },
        { "no transfer id", [](VrelV2PeerMessage& m) { m.scriptTransferID.reset(); } },
        { "another byte count", [](VrelV2PeerMessage& m) { m.scriptBytes = 7'001; } },
        { "another digest", [&](VrelV2PeerMessage& m) { m.scriptDigest = sha256HexText(other.bytes); } },
        { "another chunk count", [](VrelV2PeerMessage& m) { m.scriptChunkCount = 4; } },
        { "no chunk", [](VrelV2PeerMessage& m) { m.scriptChunk.reset(); } },
        { "exactly 60 s after the last chunk", {}, kController, 60 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock(kStart);
        KavroScriptTransfer::Assembly assembly
            = KavroScriptTransfer::Assembly::begin(transfer.chunk(0), kController, clock);
        // Chunk 0 arrives at 30 s, so chunk 1 is due and the expiry stands at kStart + 90.
        clock.advance(30);
        assembly.append(transfer.chunk(0), kController, clock);
        // Kept for comparison: a refused append must leave every field as it was.
        const KavroScriptTransfer::Assembly before = assembly;

        VrelV2PeerMessage next = transfer.chunk(1);
        // Rows without a change differ only in sender or delay.
        if (c.change)
            c.change(next);
        // With delay 60 the chunk arrives exactly at the expiry and is refused, so the window is
        // already closed at its boundary.
        clock.advance(c.delay);
        EXPECT_TRUE(isIdentityFailure([&] { assembly.append(next, c.sender, clock); }));
        EXPECT_TRUE(sameAssembly(assembly, before));
        // After any refusal except expiry, the right chunk 1 is still accepted, which shows the
        // assembly keeps waiting.
        if (c.delay < 60) {
            assembly.append(transfer.chunk(1), kController, clock);
            EXPECT_EQ(assembly.nextIndex, 2);
        }
    }
}

TEST(ScriptTransferTest, TheWindowRunsFromTheLastChunkAndAnExpiredTransferStartsOver)
{
    // 3,001 bytes make two chunks.
    const Transfer transfer(textOfBytes(3'001, 10).toUtf8());
    ManualClock clock(kStart);
    KavroScriptTransfer::Assembly assembly = KavroScriptTransfer::Assembly::begin(transfer.chunk(0), kController, clock);
    clock.advance(59.5);
    assembly.append(transfer.chunk(0), kController, clock);
    clock.advance(59.5); // 119 s after the start, 59.5 s after the last chunk
    assembly.append(transfer.chunk(1), kController, clock);
    // Complete, but 60 s after the last chunk, so finish refuses it.
    clock.advance(60);
    EXPECT_TRUE(isIdentityFailure([&] { assembly.finish(clock); }));

    // A new first chunk opens a new assembly that completes.
    const Transfer again(transfer.bytes);
    // begin accepts the chunk at the clock's current time, and the new assembly's window runs 60 s
    // from there.
    KavroScriptTransfer::Assembly fresh = KavroScriptTransfer::Assembly::begin(again.chunk(0), kController, clock);
    fresh.append(again.chunk(0), kController, clock);
    fresh.append(again.chunk(1), kController, clock);
    EXPECT_EQ(fresh.finish(clock).toUtf8(), transfer.bytes);
}

TEST(ScriptTransferTest, FinishRefusesBytesThatAreNotTheAnnouncedScript)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool corruptDigest = false;
    };
    const QByteArray plain = QByteArrayLiteral("Hello, teleprompter.");
    const Case cases[] = {
        { "wrong digest", plain, true },
        { "lone continuation byte", plain + QByteArray("\x80", 1) },
        { "overlong slash C0 AF", plain + QByteArray("\xC0\xAF", 2) },
        { "encoded surrogate ED A0 80", plain + QByteArray("\xED\xA0\x80", 3) },
        { "cut four-byte sequence", plain + QByteArray("\xF0\x9F\x98", 3) },
        { "above U+10FFFF", plain + QByteArray("\xF4\x90\x80\x80", 4) },
        { "white space and line breaks only", QByteArrayLiteral(" \n\t\r\n  ") },
        { "20,001 four-byte characters", QString(kGrinning).repeated(20'001).toUtf8() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transfer transfer(c.bytes);
        ManualClock clock(kStart);
        VrelV2PeerMessage first = transfer.chunk(0);
        KavroScriptTransfer::Assembly assembly = KavroScriptTransfer::Assembly::begin(first, kController, clock);
        for (qint64 i = 0; i < transfer.count(); ++i)
            assembly.append(transfer.chunk(i), kController, clock);
        // The digest is replaced only after every chunk is accepted, so only finish's digest check
        // can catch it.
        if (c.corruptDigest)
            assembly.digest = sha256HexText(QByteArrayLiteral("something else"));
        EXPECT_TRUE(isIdentityFailure([&] { assembly.finish(clock); }));
    }

    // A byte-order mark at the start is part of the text, so the text encodes
    // back to exactly the bytes whose digest was checked.
    const Transfer marked(QByteArray("\xEF\xBB\xBF", 3) + plain);
    ManualClock clock(kStart);
    KavroScriptTransfer::Assembly assembly = KavroScriptTransfer::Assembly::begin(marked.chunk(0), kController, clock);
    EXPECT_TRUE(isIdentityFailure([&] { assembly.finish(clock); })); // incomplete
    assembly.append(marked.chunk(0), kController, clock);
    EXPECT_EQ(assembly.finish(clock).toUtf8(), marked.bytes);
}

// A script must contain something other than white space, and it may have at most 40,000 UTF-16
// units, counted before trimming. The byte size alone does not refuse it: 120,000 bytes pass here.
TEST(ScriptTransferTest, ValidScriptsAreNonBlankAndWithinTheUnitAndByteLimits)
{
    struct Case {
        const char* name;
        QString text;
        bool valid;
    };
    const Case cases[] = {
        { "empty", QString(), false },
        { "blank", QStringLiteral(" \n\t\u00A0\u2028"), false },
        { "one letter inside blanks", QStringLiteral("\n  a  \n"), true },
        { "40,000 ASCII letters", QString(40'000, QLatin1Char('a')), true },
        { "40,001 ASCII letters", QString(40'001, QLatin1Char('a')), false },
        { "39,999 letters and two spaces, measured untrimmed", QString(39'999, QLatin1Char('a')) + QStringLiteral("  "), false },
        { "20,000 four-byte characters", kGrinning.repeated(20'000), true },
        { "20,001 four-byte characters", kGrinning.repeated(20'001), false },
        { "40,000 three-byte characters (120,000 bytes)", QString(40'000, QChar(0x20AC)), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KavroScriptTransfer::isValidScript(c.text), c.valid);
    }
}

} // namespace
} // namespace kavro
