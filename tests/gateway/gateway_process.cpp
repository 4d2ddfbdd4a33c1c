/*
 * Starts the built gateway with posix_spawn, learns its port from its log, and later signals,
 * measures and reaps it by process id. Both output streams go to one log file, which the
 * constructor and wait_for_log() poll. A pid_ of -1 means there is no child left: stop() sets it
 * after reaping, and signal(), resident_bytes() and the destructor check for that.
 */
#include "gateway_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvok::testing {
namespace {

const std::string listening = "listening on http://127.0.0.1:";

}  // namespace

GatewayProcess::GatewayProcess(std::map<std::string, std::string> env, const std::string& config) {
    std::map<std::string, std::string> all = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"TARVOK_GATEWAY_PORT", "0"},
        {"TARVOK_GATEWAY_CONFIG", dir_.file("gateway.cfg")},
    };
    for (auto& [name, value] : env) all[name] = value;
    if (!config.empty()) write_file(dir_.file("gateway.cfg"), config);

    std::vector<std::string> entries;
    for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of `entries`, so that vector must be complete before
    // the first is taken and must not change until the spawn.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = TARVOK_GATEWAY;
    char* argv[] = {program.data(), nullptr};

    const std::string log_path = dir_.file("gateway.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // The actions run in the order they were added: descriptor 1 must be the log file before 2 is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) throw std::runtime_error(std::string("cannot start the gateway: ") + strerror(rc));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = log();
        if (auto at = text.find(listening); at != std::string::npos) {
            port_ = std::stoi(text.substr(at + listening.size()));
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the gateway ended at start-up: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No destructor runs for an object whose constructor throws, so the child has to be ended and
    // reaped here.
    stop(SIGKILL);
    throw std::runtime_error("the gateway did not start listening: " + log());
}

GatewayProcess::~GatewayProcess() {
    if (pid_ > 0) stop();
}

std::string GatewayProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::size_t GatewayProcess::resident_bytes() const {
    if (pid_ <= 0) return 0;
    const std::string path = "/proc/" + std::to_string(pid_) + "/status";
    if (!file_exists(path)) return 0;
    const std::string status = read_file(path);
    const std::size_t at = status.find("\nVmRSS:");
    if (at == std::string::npos) return 0;
    // stoul skips the blanks before the number and stops at the unit: a line with 5120 kB gives
    // 5242880.
    return std::stoul(status.substr(at + 8)) * 1024;  // in kB
}

void GatewayProcess::signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

std::string GatewayProcess::log() const {
    return file_exists(dir_.file("gateway.log")) ? read_file(dir_.file("gateway.log")) : "";
}

bool GatewayProcess::wait_for_log(const std::string& text, std::size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto count = [&text](const std::string& log) {
        std::size_t found = 0;
        // The search resumes one character after each match, so overlapping ones count too: "aa"
        // is found twice in "aaa".
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++found;
        return found;
    };
    while (count(log()) < times) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int GatewayProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // waitpid gives 0 while the child still runs. After ten seconds SIGKILL follows, and the wait
    // without WNOHANG then blocks until the child is reaped.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    // A child killed by SIGKILL (9) gives 137, one ended by an unhandled SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarvok::testing
