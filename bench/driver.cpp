// One phase of the request cycle on a history file, timed in a process of its own so that its
// peak memory is that phase's alone. Prints "seconds peak_bytes" on one line.
//
//   bench_driver load|body|save|cycle HISTORY
//
//   load   reading the file (what ChatSession's construction does)
//   body   writing the request body of the default dialect as the transport reads it (in
//          pieces of 64 KiB), after an untimed load
//   save   rewriting the file whole (atomically, synced) with its topic record replaced, after
//          an untimed load: what a save costs where it can't append to the file in place
//   convert  reading a file of another writer and saving it in zib's form
//   cycle  what one exchange does: load, append the request, begin the save, write the body,
//          append the answer and save (in place, at the file's end)
//   touch  floor: fill fresh memory as large as the file (what any copy of it costs)
//   write  floor: write as many bytes as the file through AtomicFile (synced), in pieces
// `save`, `cycle` and `write` rewrite HISTORY. Prints "seconds peak_bytes anonymous_peak_bytes":
// the peak resident set (VmHWM), and the same less the pages of mapped files (the history file
// read in place, the program), which stay mapped to the end: the fresh memory the phase took.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "app/conversation.h"
#include "lib/atomic_file.h"
#include "protocol/request_body.h"

namespace {

using namespace tarvok;

// A field of /proc/self/status in bytes ("VmHWM", "RssFile").
long status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// Reads the whole body as the transport does, into one buffer of 64 KiB reused.
std::size_t send_body(const PickledList& history) {
    DialogueBody body(Dialect::full, "DEBIAN", 8000, history);
    static char buffer[1 << 16];
    std::size_t sent = 0;
    while (std::size_t got = body.read(buffer, sizeof buffer)) sent += got + (buffer[got / 2] & 1);
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvok;
    using Clock = std::chrono::steady_clock;
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: bench_driver load|body|save|convert|cycle|touch|write HISTORY\n");
        return 2;
    }
    const std::string phase = argv[1];
    const std::string path = argv[2];
    const std::string request = "Why does the web server not answer on port 443? Prüfe bitte.";
    const std::string answer = "The firewall drops the port: nft list ruleset shows it. ✅";
    std::size_t body_size = 0;

    Clock::time_point start = Clock::now();
    // Kept to the end, as zib keeps it: the records in place are its mapped file.
    std::optional<Conversation> conversation;
    if (phase == "load") {
        conversation.emplace(path);
        body_size = conversation->conversation_history().size();
    } else if (phase == "body" || phase == "save") {
        conversation.emplace(path);
        start = Clock::now();
        if (phase == "save")
            conversation->set_topic(conversation->get_topic());  // which saves
        else
            body_size = send_body(conversation->conversation_history());
    } else if (phase == "convert") {
        conversation.emplace(path);
        conversation->save();
    } else if (phase == "cycle") {
        conversation.emplace(path);
        conversation->add_message("user", request, nullptr, Persist::with_next_save);
        conversation->prepare_save();
        body_size = send_body(conversation->conversation_history());
        conversation->add_message("assistant", answer);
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
    const long peak = status_bytes("VmHWM");
    std::printf("%.6f %ld %ld %zu\n", seconds, peak, peak - status_bytes("RssFile"), body_size);
    return 0;
}
