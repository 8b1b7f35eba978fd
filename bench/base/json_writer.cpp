// The JSON writer's cost for one object of 1k, 10k and 100k keys, written as
// a record writes them (key by key, the way the camera's lease writes its
// maps keyed by UUID) and encoded to bytes. The cost must grow linearly with
// the keys: Google Benchmark fits the complexity and prints it ("BigO"), and
// the time per key is printed as a counter, to compare across the sizes.

#include "base/Json.h"
#include "base/UuidText.h"

#include <benchmark/benchmark.h>

#include <QtCore/QUuid>

#include <string>
#include <vector>

namespace {

void BM_WriteObject(benchmark::State& state)
{
    const auto keys = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> names;
    names.reserve(keys);
    for (std::size_t i = 0; i < keys; ++i)
        names.push_back(kavro::uuidUpperText(QUuid::createUuid()).toStdString());
    const QString value = QStringLiteral("cameraFinalize");
    qsizetype bytes = 0;
    for (auto _ : state) {
        kavro::JsonWriter writer;
        writer.writeObject("replies", [&](kavro::JsonWriter& object) {
            for (const std::string& name : names)
                object.write(name, value);
        });
        const QByteArray encoded = writer.toBytes();
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetComplexityN(state.range(0));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["perKey"] =
        benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate
                                                          | benchmark::Counter::kInvert);
}

BENCHMARK(BM_WriteObject)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

BENCHMARK_MAIN();
