// Feeds sequences of plausible `promptChunk` messages, built and disturbed by
// the fuzzer's bytes, through the script assembly as the receiving
// teleprompter uses it (a first chunk begins a new assembly, every chunk is
// appended, a complete assembly is finished), with the clock moving between
// them. After every step the assembly must keep its invariants: `data` holds
// min(3,000 × nextIndex, bytes) bytes, nextIndex ≤ count, the transfer's
// description never changes, a refused chunk changes nothing, and a finished
// script is exactly the announced bytes as valid text.
#include "base/Crypto.h"
#include "model/KavroScriptTransfer.h"
#include "protocol/VrelV2PeerFailure.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

using namespace kavro;
using Assembly = KavroScriptTransfer::Assembly;

const QUuid kProject = QUuid::fromString(QLatin1String("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
const QString kController = QStringLiteral("5E1A7C3B-9D2E-4F60-A1B2-C3D4E5F60718");
const QString kIntruder = QStringLiteral("7B1A7C3B-9D2E-4F60-A1B2-C3D4E5F60718");

// Identifiers from the input, so that a crashing input reproduces exactly.
QUuid uuidFrom(FuzzedDataProvider& input)
{
    return QUuid(input.ConsumeIntegral<std::uint32_t>(), 0x4E5F, 0x4A6B, 0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D);
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// One transfer as an honest sender would cut it.
struct Plan {
    QByteArray script;
    QUuid transferID;
    QString digest;

    VrelV2PeerMessage chunk(qint64 index) const
    {
        VrelV2PeerMessage m = VrelV2PeerMessage::make(kProject, kController, VrelV2PeerMessage::Kind::promptChunk);
        m.scriptTransferID = transferID;
        m.scriptBytes = script.size();
        m.scriptDigest = digest;
        m.scriptChunkCount = KavroScriptTransfer::chunkCount(script.size());
        m.scriptChunkIndex = index;
        m.scriptChunk = script.mid(index * KavroScriptTransfer::kChunkBytes, KavroScriptTransfer::kChunkBytes);
        return m;
    }
};

Plan makePlan(FuzzedDataProvider& input)
{
    // A short pattern repeated to the chosen length, so that long scripts
    // (up to the 54-chunk limit) come from short inputs.
    std::string pattern = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 48));
    if (pattern.empty())
        pattern = "a";
    const qsizetype length = input.ConsumeIntegralInRange<qsizetype>(1, 161'000);
    Plan plan;
    plan.transferID = uuidFrom(input);
    const QByteArray unit = QByteArray::fromStdString(pattern);
    plan.script = unit.repeated(length / unit.size() + 1).left(length);
    plan.digest = sha256HexText(plan.script);
    return plan;
}

// Disturbs one field of a chunk message, or none.
void disturb(FuzzedDataProvider& input, VrelV2PeerMessage& m, QString& sender)
{
    switch (input.ConsumeIntegralInRange(0, 12)) {
    case 0:
        sender = kIntruder;
        break;
    case 1:
        m.controllerID = kIntruder;
        break;
    case 2:
        m.projectID = uuidFrom(input);
        break;
    case 3:
        m.scriptTransferID = input.ConsumeBool() ? std::optional<QUuid>() : uuidFrom(input);
        break;
    case 4:
        m.scriptBytes = input.ConsumeIntegralInRange<qint64>(-2, 170'000);
        break;
    case 5:
        m.scriptDigest = lowercaseHex(QByteArray::fromStdString(input.ConsumeBytesAsString(32)));
        break;
    case 6:
        m.scriptChunkCount = input.ConsumeIntegralInRange<qint64>(-1, 60);
        break;
    case 7:
        m.scriptChunkIndex = input.ConsumeIntegralInRange<qint64>(-1, 60);
        break;
    case 8:
        if (m.scriptChunk && !m.scriptChunk->isEmpty())
            m.scriptChunk->chop(input.ConsumeIntegralInRange<qsizetype>(0, m.scriptChunk->size()));
        break;
    case 9:
        if (m.scriptChunk)
            m.scriptChunk->append(QByteArray::fromStdString(input.ConsumeBytesAsString(8)));
        break;
    case 10:
        if (m.scriptChunk && !m.scriptChunk->isEmpty())
            (*m.scriptChunk)[input.ConsumeIntegralInRange<qsizetype>(0, m.scriptChunk->size() - 1)]
                = char(input.ConsumeIntegral<std::uint8_t>());
        break;
    default:
        break; // honest
    }
}

bool sameDescription(const Assembly& a, const Assembly& b)
{
    return a.transferID == b.transferID && a.controllerID == b.controllerID && a.projectID == b.projectID
        && a.bytes == b.bytes && a.digest == b.digest && a.count == b.count;
}

bool sameAssembly(const Assembly& a, const Assembly& b)
{
    return sameDescription(a, b) && a.nextIndex == b.nextIndex && a.data == b.data && a.expiresAt == b.expiresAt;
}

void checkInvariants(const Assembly& a)
{
    check(a.nextIndex >= 0 && a.nextIndex <= a.count);
    check(a.data.size() == std::min<qint64>(KavroScriptTransfer::kChunkBytes * a.nextIndex, a.bytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    ManualClock clock(Date::fromTimeIntervalSinceReferenceDate(800'000'000));
    Plan plan = makePlan(input);
    std::optional<Assembly> assembly;
    std::optional<Assembly> begun; // the assembly as begin left it

    for (int steps = 0; steps < 256 && input.remaining_bytes() > 0; ++steps) {
        const int operation = input.ConsumeIntegralInRange(0, 5);
        if (operation == 0) {
            plan = makePlan(input);
            continue;
        }
        if (operation == 1) {
            clock.advance(input.ConsumeFloatingPointInRange(0.0, 90.0));
            continue;
        }
        if (operation == 2) {
            if (!assembly)
                continue;
            const Assembly before = *assembly;
            try {
                const QString text = assembly->finish(clock);
                check(assembly->nextIndex == assembly->count);
                check(text.toUtf8() == assembly->data);
                check(sha256HexText(assembly->data) == assembly->digest);
                check(KavroScriptTransfer::isValidScript(text));
                assembly.reset(); // the coordinator keeps the text and drops the assembly
            } catch (const VrelV2PeerFailure& failure) {
                check(failure.kind() == VrelV2PeerFailure::Kind::identity);
                check(sameAssembly(*assembly, before));
            }
            continue;
        }

        // A chunk: the next one due (3), one chosen at random (4), or the first (5).
        qint64 index = 0;
        if (operation == 3)
            index = assembly ? assembly->nextIndex : 0;
        else if (operation == 4)
            index = input.ConsumeIntegralInRange<qint64>(0, 53);
        VrelV2PeerMessage message = plan.chunk(index);
        QString sender = kController;
        disturb(input, message, sender);

        if (message.scriptChunkIndex == qint64(0)) {
            try {
                Assembly fresh = Assembly::begin(message, sender, clock);
                check(fresh.nextIndex == 0 && fresh.data.isEmpty());
                check(fresh.count == KavroScriptTransfer::chunkCount(fresh.bytes));
                assembly = fresh;
                begun = fresh;
            } catch (const VrelV2PeerFailure& failure) {
                check(failure.kind() == VrelV2PeerFailure::Kind::identity);
                continue;
            }
        }
        if (!assembly)
            continue;
        const Assembly before = *assembly;
        try {
            assembly->append(message, sender, clock);
            check(assembly->nextIndex == before.nextIndex + 1);
            check(assembly->data.startsWith(before.data));
        } catch (const VrelV2PeerFailure& failure) {
            check(failure.kind() == VrelV2PeerFailure::Kind::identity);
            check(sameAssembly(*assembly, before));
        }
        check(sameDescription(*assembly, *begun));
        checkInvariants(*assembly);
    }
    return 0;
}
