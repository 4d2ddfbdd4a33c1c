// tarvok-gateway: the dialogue and search service for zib, in front of any model server that
// speaks the chat-completions API (or the demo assistant).

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gateway/gateway.h"
#include "gateway/gateway_config.h"
#include "gateway/key_file.h"
#include "gateway/server.h"
#include "gateway/upstream_client.h"
#include "lib/configuration_file.h"
#include "lib/descriptor_limit.h"
#include "lib/error.h"

namespace {

constexpr const char* usage =
    "Usage: tarvok-gateway\n"
    "Serves zib's dialogue and search requests. Settings come from the environment and from\n"
    "/etc/tarvok/gateway.cfg (or the file named by TARVOK_GATEWAY_CONFIG); see\n"
    "tarvok-gateway(8). SIGHUP reads the key file again; SIGTERM stops it.\n";

// How a reload that could not read the key file ends.
constexpr const char* keys_kept = "; the client keys stay as they were";

std::mutex stderr_mutex;

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::lock_guard lock(stderr_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The connections served at once. The limit of open files goes as high as the process may
// raise it; unless the setting names a number, the connections follow it, and a number the
// limit can't hold is told.
std::size_t connections_allowed(const tarvok::GatewayConfig& config) {
    using namespace tarvok;
    const std::uint64_t limit = raise_descriptor_limit();
    const std::size_t connections = connection_limit(config, limit);
    const std::uint64_t needed = descriptors_per_connection * connections + reserved_descriptors;
    if (limit < needed)
        say("tarvok-gateway: the limit of open files (" + std::to_string(limit) +
            ") is below the " + std::to_string(needed) + " that " + std::to_string(connections) +
            " connections may need (TARVOK_GATEWAY_MAX_CONNECTIONS); raise LimitNOFILE");
    return connections;
}

// The keys of the file at `path`, its warnings told; nullopt when there is no file.
std::optional<tarvok::KeyRing> read_keys(const std::string& path) {
    tarvok::KeyFileLoad load = tarvok::load_key_file(path);
    for (const std::string& warning : load.warnings) say("tarvok-gateway: " + warning);
    return std::move(load.keys);
}

int serve() {
    using namespace tarvok;
    initialise_curl();  // before any thread starts
    const char* named = std::getenv("TARVOK_GATEWAY_CONFIG");
    const std::string path = named && *named ? named : default_gateway_configuration_path;
    const ConfigurationLoad load = load_configuration_file(path);
    if (!load.failure.empty())
        throw Error("cannot read the configuration file " + path + ": " + load.failure);
    for (const EnvFileProblem& problem : load.problems)
        say("tarvok-gateway: " + path + ", line " + std::to_string(problem.line) + ": " +
            problem.reason + "; the line is ignored");
    const GatewayConfig config = read_gateway_config(environment_value);
    const std::size_t connections = connections_allowed(config);
    const std::size_t client_connections = client_connection_limit(config, connections);

    std::optional<KeyRing> keys = read_keys(config.key_file);
    if (!keys)
        say("tarvok-gateway: no key file at " + config.key_file + "; no client key is accepted");
    Gateway gateway(config, std::move(keys).value_or(KeyRing()), make_model_backend(config),
                    make_search_backend(config));
    GatewayServer server(gateway,
                         {.address = config.listen_address,
                          .port = config.port,
                          .threads = config.threads,
                          .request_timeout_s = config.client_timeout_s,
                          .head_timeout_s = config.head_timeout_s,
                          .idle_timeout_s = config.idle_timeout_s,
                          .max_connections = connections,
                          .max_client_connections = client_connections},
                         say);
    const int port = server.bind();
    const bool v6 = config.listen_address.find(':') != std::string::npos;
    say("tarvok-gateway: listening on http://" +
        (v6 ? "[" + config.listen_address + "]" : config.listen_address) + ":" +
        std::to_string(port) + "/ (" + config.backend + " backend)");
    say("tarvok-gateway: up to " + std::to_string(connections) + " connections at once, " +
        std::to_string(client_connections) + " from one client address");

    // SIGINT, SIGTERM and SIGHUP are blocked in every thread (see main) and taken here.
    std::thread serving([&server] {
        server.run();
        kill(getpid(), SIGTERM);  // ends the wait below when serving ends on its own
    });
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        if (received != SIGHUP) break;
        try {
            std::optional<KeyRing> keys = read_keys(config.key_file);
            if (!keys) {
                say("tarvok-gateway: SIGHUP: no key file at " + config.key_file + keys_kept);
                continue;
            }
            gateway.replace_keys(std::move(*keys));
            say("tarvok-gateway: SIGHUP: " + std::to_string(gateway.key_count()) +
                " client keys from " + config.key_file);
        } catch (const std::exception& e) {
            say(std::string("tarvok-gateway: SIGHUP: ") + e.what() + keys_kept);
        }
    }
    server.stop();
    serving.join();
    say("tarvok-gateway: stopped");
    return 0;
}

}  // namespace

// A long-running server that now and then holds large answers: blocks of a mebibyte or more
// are mapped on their own and given back to the system when freed. The default threshold
// rises to the size of the largest block freed so far, after which such blocks stay in the
// heap; one answer of tens of megabytes would then keep that much for the rest of the run.
void give_large_blocks_back() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fputs(usage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // Blocked before any thread starts, so that every thread inherits the mask and only
    // serve()'s sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    give_large_blocks_back();
    try {
        return serve();
    } catch (const std::exception& e) {
        say(std::string("tarvok-gateway: ") + e.what());
        return 1;
    }
}
