// One save of the camera side's lease after 50,000 commands of one
// controller (each a request and its "ok" reply), the way the router saves
// it: pruned to what replay needs, encoded and written atomically with its
// sync. Beside it, the same save of the lease kept whole, as it was before
// pruning. Goal: the pruned save under 20 ms on the machine's disk, and a
// file of bounded size whatever the number of commands ("bytes").

#include "base/Files.h"
#include "router/KavroCameraRouter.h"
#include "router/KavroCameraRouterLease.h"

#include <benchmark/benchmark.h>

#include <QtCore/QTemporaryDir>

namespace {

using kavro::KavroCameraRouter;
using kavro::KavroCameraRouterLease;
using kavro::VrelV2PeerMessage;
using Kind = VrelV2PeerMessage::Kind;

constexpr int kCommands = 50000;

const QUuid kProject = QUuid::createUuid();
const QString kController = QStringLiteral("5D4C3B2A-1908-4776-A655-443322110099");

// A session's commands: mostly state and settings, a take now and then.
KavroCameraRouterLease leaseAfterCommands(QList<QUuid>& order)
{
    KavroCameraRouterLease lease{QStringLiteral("account"), kController, kProject, {}, {}, {}};
    const Kind kinds[] = {Kind::cameraState, Kind::cameraControl, Kind::cameraCapabilities, Kind::cameraPreview,
                          Kind::cameraStart, Kind::cameraFinalize, Kind::originalRequest};
    QUuid capture = QUuid::createUuid();
    for (int i = 0; i < kCommands; ++i) {
        const Kind kind = kinds[i % 7];
        if (kind == Kind::cameraStart)
            capture = QUuid::createUuid();
        VrelV2PeerMessage request = VrelV2PeerMessage::make(kProject, kController, kind);
        if (kind == Kind::cameraStart || kind == Kind::cameraFinalize || kind == Kind::originalRequest)
            request.captureID = capture;
        VrelV2PeerMessage reply = request.makeReply();
        reply.outcome = QStringLiteral("ok");
        reply.supportsTakeReview = true;
        lease.requests.insert(request.id, request);
        lease.replies.insert(request.id, reply);
        if (request.captureID)
            lease.captureProjects.insert(*request.captureID, kProject);
        order.append(request.id);
    }
    return lease;
}

void save(benchmark::State& state, bool pruned)
{
    QTemporaryDir folder;
    const QString path = folder.path() + QStringLiteral("/lease.json");
    QList<QUuid> order;
    KavroCameraRouterLease lease = leaseAfterCommands(order);
    qsizetype bytes = 0;
    for (auto _ : state) {
        if (pruned)
            lease.retainForReplay(order, KavroCameraRouter::kLeaseRequestsPerKind,
                                  [](const QUuid&) { return false; });
        const QByteArray encoded = KavroCameraRouterLease::encodeFile(lease);
        kavro::writeFileAtomically(path, encoded);
        bytes = encoded.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PrunedSave(benchmark::State& state)
{
    save(state, true);
}

void BM_WholeLeaseSave(benchmark::State& state)
{
    save(state, false);
}

BENCHMARK(BM_PrunedSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeLeaseSave)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
