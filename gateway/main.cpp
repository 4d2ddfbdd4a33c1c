// tarvok-gateway: the dialogue and search service for zib, in front of any model server that
// speaks the chat-completions API (or the demo assistant).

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
#include "gateway/server.h"
#include "lib/configuration_file.h"
#include "lib/error.h"
#include "lib/file_system.h"

namespace {

constexpr const char* usage =
    "Usage: tarvok-gateway\n"
    "Serves zib's dialogue and search requests. Settings come from the environment and from\n"
    "/etc/tarvok/gateway.cfg (or the file named by TARVOK_GATEWAY_CONFIG); see the README.\n";

constexpr std::size_t key_file_limit = 1024 * 1024;

std::mutex stderr_mutex;

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::lock_guard lock(stderr_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int serve() {
    using namespace tarvok;
    const char* named = std::getenv("TARVOK_GATEWAY_CONFIG");
    const std::string path = named && *named ? named : default_gateway_configuration_path;
    const ConfigurationLoad load = load_configuration_file(path);
    if (!load.failure.empty()) throw Error("cannot use the configuration file: " + load.failure);
    for (const EnvFileProblem& problem : load.problems)
        say("tarvok-gateway: " + path + ", line " + std::to_string(problem.line) + ": " +
            problem.reason + "; the line is ignored");
    const GatewayConfig config = read_gateway_config(environment_value);

    KeyRing keys;
    if (auto bytes = read_small_file(config.key_file, key_file_limit)) {
        keys = KeyRing::parse(*bytes);
        if (keys.size() == 0) say("tarvok-gateway: " + config.key_file + " holds no key");
    } else {
        say("tarvok-gateway: no key file at " + config.key_file + "; no client key is accepted");
    }

    Gateway gateway(config, std::move(keys), make_model_backend(config),
                    make_search_backend(config));
    GatewayServer server(
        gateway, {config.listen_address, config.port, config.threads, config.client_timeout_s},
        say);
    const int port = server.bind();
    const bool v6 = config.listen_address.find(':') != std::string::npos;
    say("tarvok-gateway: listening on http://" +
        (v6 ? "[" + config.listen_address + "]" : config.listen_address) + ":" +
        std::to_string(port) + "/ (" + config.backend + " backend)");

    // SIGINT and SIGTERM are blocked in every thread (see main) and taken here.
    std::thread serving([&server] {
        server.run();
        kill(getpid(), SIGTERM);  // ends the wait below when serving ends on its own
    });
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    serving.join();
    say("tarvok-gateway: stopped");
    return 0;
}

}  // namespace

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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        return serve();
    } catch (const std::exception& e) {
        say(std::string("tarvok-gateway: ") + e.what());
        return 1;
    }
}
