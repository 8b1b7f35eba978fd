// Feeds a link session's frame pump an arbitrary byte stream in arbitrary
// reads. The first byte chooses whether the session has a preview authority
// and how the frame handler answers; the rest is a sequence of reads, each a
// length byte and that many stream bytes, followed by the end of the stream.
//
// Without an authority every frame reaches the handler, so the frames handed
// out, written back with their length prefixes, must be exactly the start of
// the stream. Always: no frame is handed out while one is with the handler,
// nothing after a refusal or a failure, and at most one failure is reported.
#include "preview/KavroLinkFramePump.h"

#include <QtCore/QtEndian>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <deque>

namespace {

using namespace kavro;

struct Queue final : KavroLinkIOQueue {
    std::deque<std::function<void()>> tasks;
    void async(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void runAll()
    {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

struct Connection final : KavroLinkConnection {
    std::shared_ptr<Queue> queue;
    ReceiveCompletion pending;
    qsizetype maximum = 0;
    void receive(qsizetype minimum, qsizetype max, ReceiveCompletion completion) override
    {
        // The pump asks for at most the rest of its current prefix or frame;
        // the reads delivered here ignore that on purpose (more than one
        // frame in a read must still come out right).
        if (pending || minimum != 1 || max < 1 || max > KavroLinkFramePump::readLimit)
            std::abort();
        pending = std::move(completion);
        maximum = max;
    }
    void send(QByteArray, std::function<void(bool)> completion) override
    {
        queue->async([completion] { completion(false); });
    }
    // Completes the armed receive; false when none is armed.
    bool deliver(Received received)
    {
        if (!pending)
            return false;
        auto completion = std::exchange(pending, nullptr);
        queue->async([completion, received] { completion(received); });
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const bool authorized = mode & 1;
    const int refuseEvery = (mode >> 1) & 7; // 0: never refuse

    auto queue = std::make_shared<Queue>();
    auto connection = std::make_shared<Connection>();
    connection->queue = queue;
    auto relay = KavroLinkPreviewRelay::create(connection, queue);
    int previewFrames = 0;
    std::shared_ptr<KavroH264PreviewReceiver> receiver;
    if (authorized) {
        relay->authorize("account", "peer", QUuid::createUuid(), std::numeric_limits<qint64>::max(), true);
        receiver = relay->makeReceiver(
            QUuid(), [&](const VrelV2H264PreviewFrame&) { ++previewFrames; }, [&] { ++previewFrames; });
    }
    auto pump = KavroLinkFramePump::create(connection, queue, relay);

    QByteArray stream;
    QByteArray handedOut;
    bool withHandler = false;
    bool refused = false;
    int failures = 0;
    int frames = 0;
    pump->setOnFrame([&](QByteArray frame, std::function<void(bool)> completion) {
        if (withHandler || refused || failures || frame.isEmpty()
            || frame.size() > qsizetype(KavroLinkFramePump::maximumFrameLength))
            std::abort();
        withHandler = true;
        QByteArray prefix(4, Qt::Uninitialized);
        qToBigEndian(quint32(frame.size()), prefix.data());
        if (!authorized)
            handedOut += prefix + frame;
        const bool proceed = refuseEvery == 0 || ++frames % refuseEvery != 0;
        queue->async([&withHandler, &refused, completion, proceed] {
            withHandler = false;
            refused = refused || !proceed;
            completion(proceed);
        });
    });
    pump->setOnFailure([&](const QString&) {
        if (++failures > 1)
            std::abort();
    });
    pump->start();
    queue->runAll();

    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const QByteArray chunk(reinterpret_cast<const char*>(data + at + 1), qsizetype(length));
        at += 1 + length;
        if (!connection->deliver({ chunk, false, false }))
            break; // the pump stopped reading
        stream += chunk;
        queue->runAll();
    }
    connection->deliver({ {}, true, false });
    queue->runAll();

    if (!authorized && !stream.startsWith(handedOut))
        std::abort();
    return 0;
}
