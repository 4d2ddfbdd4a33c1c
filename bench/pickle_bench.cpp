// Reading and writing a history of about 64 MiB: records of the three kinds the program writes,
// with texts of a few bytes to a few KiB, some of them outside ASCII.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "lib/pickle.h"

namespace tarvok {
namespace {

std::string text_of(std::uint64_t& seed, std::size_t size) {
    static const char* const words[] = {"disk ",  "usage ",  "nginx ", "restart ",
                                        "Grüße ", "журнал ", "ログ ",  "backup "};
    std::string text;
    while (text.size() < size) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        text += words[(seed >> 33) % 8];
    }
    return text;
}

const std::string& history_bytes() {
    static const std::string bytes = [] {
        Json history = Json::array();
        history.push_back({{"role", "topic"}, {"content", "backup check"}});
        std::uint64_t seed = 1;
        std::size_t size = 0;
        while (size < (std::size_t{64} << 20)) {
            std::string request = text_of(seed, 20 + seed % 200);
            std::string output = text_of(seed, 100 + seed % 4000);
            size += request.size() + output.size() + 150;
            history.push_back({{"role", "user"}, {"content", request}});
            history.push_back({{"role", "assistant"},
                               {"content", ""},
                               {"function_call",
                                {{"name", "serverexec"}, {"arguments", "{\"command\": \"df\"}"}}}});
            history.push_back({{"role", "function"}, {"name", "serverexec"}, {"content", output}});
        }
        std::string out;
        pickle_dump(history, out);
        return out;
    }();
    return bytes;
}

void BM_PickleLoad(benchmark::State& state) {
    const std::string& bytes = history_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(pickle_load(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PickleLoad)->Unit(benchmark::kMillisecond);

void BM_PickleDump(benchmark::State& state) {
    const Json history = pickle_load(history_bytes());
    std::string out;
    for (auto _ : state) {
        out.clear();
        pickle_dump(history, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_PickleDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvok
