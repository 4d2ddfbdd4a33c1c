// One phase of the request cycle on a history file, timed in a process of its own so that its
// peak memory is that phase's alone. Prints "seconds peak_bytes" on one line.
//
//   bench_driver load|body|save|cycle HISTORY
//
//   load   reading and decoding the file (what ChatSession's construction does)
//   body   writing the request body of the default dialect, after an untimed load
//   save   rewriting the file (atomically, synced), after an untimed load
//   cycle  load, append the request, write the body, append the answer and save
//   touch  floor: fill fresh memory as large as the file (what any copy of it costs)
//   write  floor: write as many bytes as the file through AtomicFile (synced), in pieces
// `save`, `cycle` and `write` rewrite HISTORY.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/conversation.h"
#include "lib/atomic_file.h"
#include "protocol/request_body.h"

namespace {

// The peak resident set (VmHWM) of this process.
long peak_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvok;
    using Clock = std::chrono::steady_clock;
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_driver load|body|save|cycle|touch|write HISTORY\n");
        return 2;
    }
    const std::string phase = argv[1];
    const std::string path = argv[2];
    const std::string request = "Why does the web server not answer on port 443? Prüfe bitte.";
    const std::string answer = "The firewall drops the port: nft list ruleset shows it. ✅";
    std::size_t body_size = 0;

    Clock::time_point start = Clock::now();
    if (phase == "load") {
        Conversation conversation(path);
        body_size = conversation.conversation_history().size();
    } else if (phase == "body" || phase == "save") {
        Conversation conversation(path);
        start = Clock::now();
        if (phase == "save") {
            conversation.save();
        } else {
            std::string body;
            write_dialogue_body(Dialect::full, "DEBIAN", 8000, conversation.conversation_history(),
                                body);
            body_size = body.size();
        }
    } else if (phase == "cycle") {
        Conversation conversation(path);
        conversation.add_message("user", request, nullptr, true);
        std::string body;
        write_dialogue_body(Dialect::full, "DEBIAN", 8000, conversation.conversation_history(),
                            body);
        body_size = body.size();
        conversation.add_message("assistant", answer);
    } else if (phase == "touch" || phase == "write") {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) return 1;
        const auto size = static_cast<std::size_t>(info.st_size);
        start = Clock::now();
        if (phase == "touch") {
            std::string copy(size, 'x');
            body_size = copy.size() + static_cast<unsigned char>(copy[size / 2]);
        } else {
            const std::string piece(std::size_t{1} << 18, 'x');
            AtomicFile file(path, 0600);
            for (std::size_t done = 0; done < size; done += piece.size())
                file.write(std::string_view(piece).substr(0, size - done));
            file.commit();
        }
    } else {
        std::fprintf(stderr, "unknown phase %s\n", phase.c_str());
        return 2;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // body_size keeps the work from being optimised away.
    std::printf("%.6f %ld %zu\n", seconds, peak_bytes(), body_size);
    return 0;
}
