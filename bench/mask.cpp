// Secret masking throughput: a realistic 10 MB log (syslog, sshd, nginx access lines, an
// application's JSON lines, with a secret now and then) and adversarial texts of 10 MB, each
// long runs that almost match. Prints a Markdown table; bench/run shows it.
//
//   bench_mask [MEGABYTES] [REPEAT]      (defaults 10 and 5)

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/secret_mask.h"

namespace {

using tarvok::mask_secrets;
using tarvok::MaskedText;

// A fixed sequence of numbers, so that every run masks the same text.
class Numbers {
public:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    std::string word(std::size_t length) {
        static constexpr char letters[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += letters[below(sizeof letters - 1)];
        return out;
    }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

std::string realistic_log(std::size_t size) {
    Numbers n;
    std::string log;
    log.reserve(size + 512);
    const char* hosts[] = {"web1", "web2", "db1", "cache1"};
    const char* users[] = {"root", "deploy", "admin", "backup", "app"};
    const char* paths[] = {"/api/v1/orders",   "/static/app.js", "/login",
                           "/api/v1/users/42", "/healthz",       "/search?q=disk+full&page=2"};
    while (log.size() < size) {
        const std::string time =
            "May " + std::to_string(1 + n.below(28)) + " 1" + std::to_string(n.below(10)) + ":" +
            std::to_string(10 + n.below(50)) + ":" + std::to_string(10 + n.below(50));
        const std::string host = hosts[n.below(4)];
        const std::string ip =
            "10.0." + std::to_string(n.below(256)) + "." + std::to_string(n.below(256));
        switch (n.below(12)) {
            case 0:
                log += time + " " + host + " sshd[" + std::to_string(n.below(99999)) +
                       "]: Failed password for invalid user " + users[n.below(5)] + " from " + ip +
                       " port " + std::to_string(1024 + n.below(60000)) + " ssh2\n";
                break;
            case 1:
                log += time + " " + host + " sshd[" + std::to_string(n.below(99999)) +
                       "]: Accepted publickey for " + users[n.below(5)] + " from " + ip +
                       " port 52144 ssh2: ED25519 SHA256:" + n.word(43) + "\n";
                break;
            case 2:
                log += time + " " + host + " sudo: " + users[n.below(5)] +
                       " : TTY=pts/0 ; PWD=/home/deploy ; USER=root ; COMMAND=/usr/bin/systemctl "
                       "restart shop\n";
                break;
            case 3:
            case 4:
            case 5:
                log += ip + " - - [01/May/2024:10:" + std::to_string(10 + n.below(50)) +
                       ":00 +0000] \"GET " + paths[n.below(6)] + " HTTP/1.1\" " +
                       (n.below(10) ? "200" : "404") + " " + std::to_string(n.below(50000)) +
                       " \"-\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/125.0\"\n";
                break;
            case 6:
                log += time + " " + host +
                       " shop-api[812]: {\"level\":\"info\",\"msg\":\"order created\","
                       "\"order_id\":" +
                       std::to_string(n.below(1000000)) + ",\"user\":\"" + n.word(8) +
                       "\",\"duration_ms\":" + std::to_string(n.below(900)) + "}\n";
                break;
            case 7:
                log += time + " " + host + " systemd[1]: Started shop-worker@" +
                       std::to_string(n.below(8)) + ".service - Shop worker.\n";
                break;
            case 8:
                log += time + " " + host + " kernel: [" + std::to_string(n.below(900000)) +
                       ".123456] EXT4-fs (sda1): re-mounted. Quota mode: none.\n";
                break;
            case 9:
                log += time + " " + host + " postgres[" + std::to_string(n.below(9999)) +
                       "]: FATAL:  password authentication failed for user \"app\"\n";
                break;
            case 10:
                log += time + " " + host + " cron[" + std::to_string(n.below(9999)) +
                       "]: (root) CMD (/usr/local/bin/backup.sh --target s3://backups/db)\n";
                break;
            default:
                // A secret now and then: about one line in a hundred.
                switch (n.below(8)) {
                    case 0:
                        log += time + " " + host +
                               " shop-api[812]: connecting to postgres://shop:" + n.word(16) +
                               "@db1:5432/shop\n";
                        break;
                    case 1:
                        log +=
                            time + " " + host + " shop-api[812]: DB_PASSWORD=" + n.word(20) + "\n";
                        break;
                    case 2:
                        log += "> Authorization: Bearer " + n.word(40) + "\n";
                        break;
                    default:
                        log += time + " " + host + " shop-api[812]: request finished in " +
                               std::to_string(n.below(900)) + " ms\n";
                        break;
                }
                break;
        }
    }
    return log;
}

std::string repeated(std::string_view piece, std::size_t size) {
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() < size) text += piece;
    return text;
}

struct Input {
    std::string name;
    std::string text;
};

// Made one at a time, so that only the text being masked is in memory.
std::vector<std::function<Input()>> inputs(std::size_t size) {
    return {
        [=] {
            return Input{
                "realistic log (syslog, sshd, nginx, JSON lines; a secret in 1 line of 100)",
                realistic_log(size)};
        },
        [=] {
            return Input{"names that are no keys: \"password \" over and over",
                         repeated("password ", size)};
        },
        [=] {
            return Input{"BEGIN lines of no key: \"-----BEGIN PRIVATE KEY-----\" lines",
                         repeated("-----BEGIN PRIVATE KEY-----\n", size)};
        },
        [=] {
            return Input{"tokens one character short (ghp_ and 35)",
                         repeated("ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ012345678 ", size)};
        },
        [=] {
            std::string text;
            while (text.size() < size) text += "https://user:" + std::string(65536, 'p') + "\n";
            return Input{"URLs with user and password but no @ (64 KB runs)", text};
        },
        [=] {
            return Input{"crypt prefixes of no hash: \"$6$salt$\" over and over",
                         repeated("$6$salt$", size)};
        },
        [=] {
            return Input{"elements never closed: \"<password>x\" over and over",
                         repeated("<password>x", size)};
        },
        [=] {
            return Input{"one line of pairs: \"password=x \" over and over",
                         repeated("password=x ", size)};
        },
        [=] {
            return Input{"every line a secret: \"DB_PASSWORD=x\"",
                         repeated("DB_PASSWORD=x\n", size)};
        },
    };
}

double cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::strtod(line.c_str() + field.size() + 1, nullptr) * 1024;
    return 0;
}

// Starts the peak resident memory afresh from what is resident now, after handing the memory
// that is free back to the system (so that a text's output can't hide in an earlier one's).
void reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::size_t size = megabytes * 1000 * 1000;

    // The first call compiles the patterns.
    const double cpu = cpu_seconds();
    mask_secrets("");
    const double compile_ms = (cpu_seconds() - cpu) * 1e3;

    std::printf(
        "Patterns compiled in %.2f ms of CPU (the first call in a process). Each text "
        "masked %d times, each time into fresh memory as a run of zib does: CPU MB/s of "
        "the quickest, wall MB/s of the median (the machine's other work included: load "
        "average %.1f on %ld cores when the section began); the first time (the automaton "
        "still building its states) in CPU ms; the peak memory above the text's own "
        "while masking it. The output is at most %zu times the text.\n\n",
        compile_ms, repeat,
        [] {
            double load[1] = {0};
            return getloadavg(load, 1) == 1 ? load[0] : 0.0;
        }(),
        sysconf(_SC_NPROCESSORS_ONLN), tarvok::max_growth_factor);
    std::printf(
        "| text | MB | secrets masked | CPU MB/s | wall MB/s | first time, CPU ms | "
        "output / input | peak memory / input |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& make : inputs(size)) {
        const Input input = make();
        std::vector<double> walls;
        double least_cpu = 1e9;
        double first_ms = 0;
        std::size_t masked = 0;
        std::size_t output = 0;
        reset_peak();
        const double resident = status_bytes("VmRSS");
        for (int i = 0; i < repeat; ++i) {
            const double wall = wall_seconds();
            const double started = cpu_seconds();
            const MaskedText result = mask_secrets(input.text);
            const double cpu_spent = cpu_seconds() - started;
            walls.push_back(wall_seconds() - wall);
            if (i == 0) first_ms = cpu_spent * 1e3;
            least_cpu = std::min(least_cpu, cpu_spent);
            masked = result.counts.total();
            output = result.text.size();
        }
        const double peak = status_bytes("VmHWM") - resident;
        std::sort(walls.begin(), walls.end());
        const double mb = static_cast<double>(input.text.size()) / 1e6;
        std::printf("| %s | %.1f | %zu | %.0f | %.0f | %.1f | %.2f | %.2f |\n", input.name.c_str(),
                    mb, masked, mb / least_cpu, mb / walls[walls.size() / 2], first_ms,
                    static_cast<double>(output) / static_cast<double>(input.text.size()),
                    peak / static_cast<double>(input.text.size()));
    }
    return 0;
}
