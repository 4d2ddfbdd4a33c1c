// Micro-benchmarks of the text forms on a real history: the pickle reader and writer, the JSON
// text writer and the record notation. The history is the file named by TARVOK_BENCH_HISTORY
// (bench/run passes its 1 MB history).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/json_text.h"
#include "lib/pickle.h"
#include "lib/record_notation.h"

namespace {

using namespace tarvok;

const std::string& history_bytes() {
    static const std::string bytes = [] {
        const char* path = std::getenv("TARVOK_BENCH_HISTORY");
        if (!path) throw std::runtime_error("TARVOK_BENCH_HISTORY names no history file");
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }();
    return bytes;
}

const Json& history() {
    static const Json value = pickle_load(history_bytes());
    return value;
}

void pickle_load_history(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(pickle_load(history_bytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * history_bytes().size()));
}
BENCHMARK(pickle_load_history)->Unit(benchmark::kMillisecond);

void pickle_dump_history(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        pickle_dump(history(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(pickle_dump_history)->Unit(benchmark::kMillisecond);

void json_text_history(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        write_json_text(history(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(json_text_history)->Unit(benchmark::kMillisecond);

void record_notation_history(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        write_record_notation(history(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(record_notation_history)->Unit(benchmark::kMillisecond);

// One text of each kind: ASCII only, or mostly non-ASCII (every character becomes \uXXXX).
void json_string(benchmark::State& state) {
    std::string text;
    const char* piece = state.range(0) == 0 ? "disk full on /var " : "Größe 日本語 🚀 ";
    while (text.size() < 65536) text += piece;
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_json_string(text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) == 0 ? "ASCII" : "non-ASCII");
}
BENCHMARK(json_string)->Arg(0)->Arg(1);

void record_string(benchmark::State& state) {
    std::string text;
    const char* piece = state.range(0) == 0 ? "disk full on /var " : "Größe 日本語 🚀 ";
    while (text.size() < 65536) text += piece;
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_record_string(text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) == 0 ? "ASCII" : "non-ASCII");
}
BENCHMARK(record_string)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
