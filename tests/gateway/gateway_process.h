#pragma once
// The built tarvok-gateway, run as a child process on a free loopback port for a test.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

#include "support/test_support.h"

namespace tarvok::testing {

class GatewayProcess {
public:
    // Starts the gateway with exactly PATH, TARVOK_GATEWAY_PORT=0, TARVOK_GATEWAY_CONFIG (a file
    // of its own holding `config`, absent when that is empty) and `env`, which wins over these;
    // its standard output and error go to a file. Returns once it listens; throws when it ends
    // or takes longer than 10 seconds.
    explicit GatewayProcess(std::map<std::string, std::string> env, const std::string& config = "");
    // Stops it with SIGTERM unless stop() did.
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // "http://127.0.0.1:PORT/" followed by `path`.
    std::string url(const std::string& path = "") const;
    int port() const { return port_; }
    // Its resident memory now, in bytes (from /proc), or 0 when it has ended.
    std::size_t resident_bytes() const;
    // Sends `signal` (SIGHUP: read the key file again).
    void signal(int signal) const;
    // What it wrote to standard output and error so far.
    std::string log() const;
    // Waits up to 10 seconds for `text` to appear in log() `times` times: the request log's
    // line comes after the answer has gone out. True when it appeared.
    bool wait_for_log(const std::string& text, std::size_t times = 1) const;
    // Sends `signal` and waits for the end; the exit status, or 128 + the signal that killed it.
    int stop(int signal = SIGTERM);

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tarvok::testing
