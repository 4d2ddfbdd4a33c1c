// Markdown rendered for the terminal: the throughput on a large answer rendered whole (by the
// clock and by the processor time it took, which a loaded machine does not inflate), and the
// time each piece of the same answer takes when it is streamed in pieces of 1 to 8 bytes (a
// model's tokens), which is the latency the renderer adds to a streamed answer. Prints
// "answer_mb whole_mb_per_s pieces median_us p99_us p999_us max_us line_median_us line_p99_us
// whole_cpu_mb_per_s".
//
//   bench_render [ANSWER_KB [ROUNDS]]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/markdown_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// One section of a typical answer, numbered so that no two sections are the same text.
std::string section(int n) {
    const std::string i = std::to_string(n);
    return "## Step " + i +
           ": check the service\n\n"
           "The service **nginx-" +
           i +
           "** did not start, because *its configuration* names a "
           "certificate that is missing. Run `nginx -t` first; it reports the file and the line "
           "of the fault, as in [the manual](https://nginx.org/en/docs/switches.html).\n\n"
           "1. Check the configuration:\n"
           "   ```bash\n"
           "   sudo nginx -t -c /etc/nginx/sites-enabled/site-" +
           i +
           ".conf\n"
           "   ```\n"
           "2. Look at the log:\n"
           "   - `journalctl -u nginx --since today`\n"
           "   - `tail -n 50 /var/log/nginx/error.log`\n"
           "3. Restart it once the file is right.\n\n"
           "| unit | state | since |\n"
           "|:-----|:-----:|------:|\n"
           "| nginx-" +
           i + " | failed | 10:4" + std::to_string(n % 10) +
           " |\n"
           "| php-fpm | active | 09:12 |\n\n"
           "> Note: ~~restart~~ reload keeps the connections open \xe2\x80\x94 "
           "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80.\n\n";
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double cpu_micros() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double percentile(std::vector<double>& sorted, double p) {
    const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
    return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t answer_kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string answer;
    for (int n = 1; answer.size() < answer_kb * 1024; ++n) answer += section(n);
    const tarvok::MarkdownLook look{.width = 100, .colour = true, .unicode = true};

    // Whole: the best of a few rounds.
    double best = 1e300;
    double best_cpu = 1e300;
    std::size_t rows = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const double cpu_start = cpu_micros();
        const std::string out = tarvok::render_markdown(answer, look);
        best_cpu = std::min(best_cpu, cpu_micros() - cpu_start);
        best = std::min(best, micros(Clock::now() - start));
        rows = out.size();
    }

    // Streamed: every piece timed; those that complete a line also on their own.
    std::vector<double> pieces, line_pieces;
    std::mt19937 random(26);
    std::string out;
    out.reserve(2 * rows);
    tarvok::MarkdownStream stream(look);
    for (std::size_t pos = 0; pos < answer.size();) {
        const std::size_t length = std::min<std::size_t>(1 + random() % 8, answer.size() - pos);
        const std::string_view piece(answer.data() + pos, length);
        const auto start = Clock::now();
        stream.feed(piece, out);
        const double taken = micros(Clock::now() - start);
        pieces.push_back(taken);
        if (piece.find('\n') != std::string_view::npos) line_pieces.push_back(taken);
        pos += length;
        if (out.size() > (1u << 20)) out.clear();
    }
    stream.finish(out);
    std::sort(pieces.begin(), pieces.end());
    std::sort(line_pieces.begin(), line_pieces.end());
    std::printf("%.2f %.1f %zu %.3f %.3f %.3f %.1f %.3f %.3f %.1f\n", answer.size() / 1e6,
                answer.size() / best, pieces.size(), percentile(pieces, 0.5),
                percentile(pieces, 0.99), percentile(pieces, 0.999), pieces.back(),
                percentile(line_pieces, 0.5), percentile(line_pieces, 0.99),
                answer.size() / best_cpu);
    return 0;
}
