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
#include "lib/pickled_list.h"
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

// The history as the program writes it (the generated one is the reference writer's, with
// frames and memo references), which is read in place.
const std::string& plain_history_bytes() {
    static const std::string bytes = [] {
        std::string out;
        pickle_dump(history(), out);
        return out;
    }();
    return bytes;
}

void pickled_list_read_history(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PickledList::read(plain_history_bytes()));
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * plain_history_bytes().size()));
}
BENCHMARK(pickled_list_read_history)->Unit(benchmark::kMillisecond);

// Every item of the history read in place as JSON text, or only counted.
void pickled_list_json_history(benchmark::State& state) {
    const PickledList list = PickledList::read(plain_history_bytes());
    std::string out;
    std::size_t size = 0;
    for (auto _ : state) {
        out.clear();
        size = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (state.range(0) == 0)
                list.append_json_text(i, out);
            else
                size += list.json_text_size(i);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * plain_history_bytes().size()));
    state.SetLabel(state.range(0) == 0 ? "text" : "length only");
}
BENCHMARK(pickled_list_json_history)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Writes the whole history with `write` into one reused buffer.
template <void (*write)(const Json&, std::string&)>
void write_history(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        write(history(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
void pickle_dump_to_text(const Json& list, std::string& out) { pickle_dump(list, out); }
BENCHMARK(write_history<pickle_dump_to_text>)
    ->Name("pickle_dump_history")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(write_history<write_json_text>)->Name("json_text_history")->Unit(benchmark::kMillisecond);
BENCHMARK(write_history<write_record_notation>)
    ->Name("record_notation_history")
    ->Unit(benchmark::kMillisecond);

// Quotes one 64 KiB text with `append`: ASCII only (argument 0), or mostly non-ASCII (1),
// which JSON text turns into \uXXXX escapes.
template <void (*append)(std::string_view, std::string&)>
void quote_text(benchmark::State& state) {
    std::string text;
    const char* piece = state.range(0) == 0 ? "disk full on /var " : "Größe 日本語 🚀 ";
    while (text.size() < 65536) text += piece;
    std::string out;
    for (auto _ : state) {
        out.clear();
        append(text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) == 0 ? "ASCII" : "non-ASCII");
}
BENCHMARK(quote_text<append_json_string>)->Name("json_string")->Arg(0)->Arg(1);
BENCHMARK(quote_text<append_record_string>)->Name("record_string")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
