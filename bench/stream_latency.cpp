// How long a piece of a streamed answer takes from the model server to zib's screen: a model
// server in this process writes numbered words at a steady pace and notes when each left; the
// built tarvok-gateway passes them on; the built zib runs on a pseudo-terminal whose output this
// process reads, noting when each word arrived. Prints "median_ms p99_ms max_ms pieces".
//
//   bench_stream_latency ZIB GATEWAY [PIECES [INTERVAL_MS]]

#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The number is padded to five digits and closed by a space, so 12 gives "w00012 ". The search of
// the screen looks for the same text, space included.
std::string word(std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "w%05zu ", i);
    return text;
}

// Both arguments go in as raw JSON: the default gives a bare null, and a string such as "stop" has
// to bring its own quotes. The blank line at the end closes the event.
std::string chunk(const std::string& delta, const char* finish = "null") {
    return std::string(R"(data: {"choices": [{"index": 0, "delta": )") + delta +
           R"(, "finish_reason": )" + finish + "}]}\n\n";
}

// Returns the child's pid, or -1 if fork fails. execve searches no PATH, so argv[0] must be a
// path, and the child sees only the variables in env. A negative stderr_fd leaves standard error
// as it is.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stderr_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (stderr_fd >= 0) dup2(stderr_fd, STDERR_FILENO);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit keeps the child from running the parent's exit
    // handlers and flushing its copied stdio buffers.
    _exit(127);
}

}  // namespace

// Starts the model server, the gateway and zib in that order, since each needs the address of the
// one before, and takes them down in reverse.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_stream_latency ZIB GATEWAY [PIECES [INTERVAL_MS]]\n");
        return 2;
    }
    const std::string zib = argv[1], gateway = argv[2];
    const std::size_t pieces = argc > 3 ? std::stoul(argv[3]) : 500;
    const auto interval = std::chrono::milliseconds(argc > 4 ? std::stol(argv[4]) : 5);
    // A write to a closed connection then fails with an error instead of ending the process.
    // Ignored signals stay ignored across execve, so both children inherit this.
    signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarvok-latency-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "home");
    // The temporary stream is closed at the end of the statement, so the key is on disk before the
    // gateway starts. zib gets the same key in TARVOK_KEY.
    std::ofstream(dir / "keys") << "bench-key\n";

    // Guards sent, which a server thread fills; the main thread reads it only after that server
    // has stopped. arrived belongs to the main thread alone.
    std::mutex mutex;
    std::vector<Clock::time_point> sent(pieces), arrived(pieces);
    httplib::Server model;
    // The library calls the provider again and again, one event per call. next lives in the
    // provider, so every request counts from 0.
    model.Post(".*", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "text/event-stream",
            [&, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                if (next == pieces) {
                    const std::string end = chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
                    sink.write(end.data(), end.size());
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(interval);
                const std::string event = chunk(R"({"content": ")" + word(next) + "\"}");
                {
                    // Taken after the event is built and before it is written: formatting is not
                    // counted, and no word can arrive before its time is noted. The lock is
                    // released before the write, which may block.
                    std::lock_guard lock(mutex);
                    sent[next] = Clock::now();
                }
                ++next;
                return sink.write(event.data(), event.size());
            });
    });
    const int model_port = model.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { model.listen_after_bind(); });

    // The gateway tells its port on standard error.
    int log_pipe[2];
    if (pipe(log_pipe) != 0) return 1;
    const pid_t gateway_pid =
        spawn({gateway},
              {"PATH=/usr/bin:/bin", "TARVOK_GATEWAY_PORT=0",
               "TARVOK_GATEWAY_CONFIG=" + (dir / "none.cfg").string(),
               "TARVOK_GATEWAY_MODEL_URL=http://127.0.0.1:" + std::to_string(model_port) + "/v1",
               "TARVOK_GATEWAY_MODEL=m", "TARVOK_GATEWAY_KEY_FILE=" + (dir / "keys").string()},
              log_pipe[1]);
    // With this copy open, the read below would never see the end of the pipe if the gateway
    // exited early.
    close(log_pipe[1]);
    std::string log, gateway_url;
    char buffer[4096];
    while (gateway_url.empty()) {
        const ssize_t got = read(log_pipe[0], buffer, sizeof buffer);
        if (got <= 0) {
            std::fprintf(stderr, "the gateway did not start: %s\n", log.c_str());
            waitpid(gateway_pid, nullptr, 0);
            model.stop();
            serving.join();
            std::filesystem::remove_all(dir);
            return 1;
        }
        log.append(buffer, static_cast<std::size_t>(got));
        // A read may end in the middle of the address, so it is accepted only once the space after
        // it has come. 13 is the length of "listening on ".
        const auto at = log.find("listening on ");
        const auto end = at == std::string::npos ? at : log.find(' ', at + 13);
        if (end != std::string::npos) gateway_url = log.substr(at + 13, end - at - 13);
    }
    // Keeps emptying the pipe, since a full one would block the gateway as it logs. Ends when the
    // gateway's end closes.
    std::thread draining([fd = log_pipe[0]] {
        char sink[4096];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        close(fd);
    });

    int master = -1;
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 50;
    const pid_t zib_pid = forkpty(&master, nullptr, nullptr, &size);
    if (zib_pid == 0) {
        // A fresh home and a fixed environment keep the user's own settings out of the
        // measurement.
        const std::vector<std::string> env = {
            "HOME=" + (dir / "home").string(),   "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
            "TARVOK_CONFIG=/nonexistent",        "TARVOK_AUDIT=off",   "TARVOK_KEY=bench-key",
            "TARVOK_DIALOGUE_API=" + gateway_url};
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* args[] = {const_cast<char*>(zib.c_str()), const_cast<char*>("count"), nullptr};
        execve(args[0], args, envp.data());
        _exit(127);
    }
    std::string screen;
    std::size_t next = 0;
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        // Taken before the search, so its cost is not added to these words; all words completed by
        // one read share this time.
        const Clock::time_point now = Clock::now();
        // On Linux the read fails with EIO once zib has gone, so an error is the normal end here.
        if (got <= 0) break;
        // All output is kept, so a word split between two reads is still found, with the time of
        // the second.
        screen.append(buffer, static_cast<std::size_t>(got));
        while (next < pieces && screen.find(word(next)) != std::string::npos) arrived[next++] = now;
    }
    waitpid(zib_pid, nullptr, 0);
    // The gateway must end before draining is joined, because only its exit ends that thread's
    // read.
    kill(gateway_pid, SIGTERM);
    waitpid(gateway_pid, nullptr, 0);
    draining.join();
    model.stop();
    serving.join();
    std::filesystem::remove_all(dir);
    if (next != pieces) {
        std::fprintf(stderr, "only %zu of %zu pieces reached the screen:\n%s\n", next, pieces,
                     screen.substr(0, 2000).c_str());
        return 1;
    }

    std::vector<double> latency;
    for (std::size_t i = 0; i < pieces; ++i)
        latency.push_back(std::chrono::duration<double, std::milli>(arrived[i] - sent[i]).count());
    std::sort(latency.begin(), latency.end());
    // Needs the sorted list. With 500 pieces, a share of 0.5 gives index 250; the cap keeps a
    // share of 1 at the last index, 499.
    const auto at = [&](double share) {
        return latency[std::min(latency.size() - 1,
                                static_cast<std::size_t>(share * latency.size()))];
    };
    std::printf("%.3f %.3f %.3f %zu\n", at(0.5), at(0.99), latency.back(), pieces);
    return 0;
}
