// The nginx example of packaging/, tried as an operator would use it: nginx with TLS in front
// of two built gateways on loopback. Streams pass through unbuffered, requests are spread over
// both gateways, and one gateway going down is no outage.

#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "raw_connection.h"
#include "streaming_model.h"
#include "support/test_support.h"

// POSIX leaves this for the program to declare itself; it is handed to posix_spawn so that nginx
// runs with the environment of the test.
extern char** environ;

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;

const std::string nginx_program = "/usr/sbin/nginx";
const std::string openssl_program = "/usr/bin/openssl";
const std::string client_key = "k-123";

// A port that was free a moment ago.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero here, so bind lets the kernel pick an unused one, and getsockname then
    // reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// `text` with `from` replaced by `to`, which must occur exactly once.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the example no longer holds: " << from;
    // When the first search found nothing, at + 1 wraps round to zero and this search finds
    // nothing either, so a missing text fails only the expectation above. Both checks are
    // non-fatal, and a missing text comes back unchanged.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "twice in the example: " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// nginx run in the foreground on the example, in a directory of its own.
class Nginx {
public:
    Nginx(const TempDir& dir, int port, int first_gateway, int second_gateway) : dir_(dir) {
        std::string site =
            read_file(std::string(TARVOK_SOURCE_DIR) + "/packaging/nginx-tarvok-gateway.conf");
        site = replace_once(site, "    listen 443 ssl http2;\n",
                            "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n");
        // The test connects over IPv4 loopback only, and a listener left on 443 would need a
        // privileged port.
        site = replace_once(site, "    listen [::]:443 ssl http2;\n", "");
        // The space after the port is part of the match and is put back, so whatever follows the
        // address in the example stays apart from it.
        site = replace_once(site, "server 127.0.0.1:8471 ",
                            "server 127.0.0.1:" + std::to_string(first_gateway) + " ");
        site = replace_once(site, "server 127.0.0.1:8472 ",
                            "server 127.0.0.1:" + std::to_string(second_gateway) + " ");
        site = replace_once(site, "/etc/ssl/certs/tarvok.example.org.pem", dir.file("cert.pem"));
        site = replace_once(site, "/etc/ssl/private/tarvok.example.org.key", dir.file("key.pem"));
        write_file(dir.file("site.conf"), site);
        const std::string d = dir.path();
        // The example is written to sit inside an http block, so this file supplies the block
        // around it. The pid file, the logs and the temporary paths all point into the directory,
        // which keeps nginx out of the system's own.
        write_file(dir.file("nginx.conf"),
                   "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n" +
                       "worker_processes 1;\nevents { worker_connections 64; }\nhttp {\n" +
                       "  access_log " + d + "/access.log;\n" + "  client_body_temp_path " + d +
                       "/client_body;\n  proxy_temp_path " + d + "/proxy;\n" +
                       "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
                       "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n  include " + d +
                       "/site.conf;\n}\n");

        // With "daemon off;" nginx stays the very process that was spawned, so pid_ is good for
        // both kill and waitpid. The -e option covers errors logged before the configuration has
        // been read.
        std::vector<std::string> args = {
            nginx_program, "-p", d, "-c", dir.file("nginx.conf"), "-e", dir.file("error.log"), "-g",
            "daemon off;"};
        // These pointers lead into the strings of args, which must stay as they are until
        // posix_spawn has returned. The list ends with a null pointer.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("nginx.out").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Follows the open of descriptor 1, since actions run in the order they were added: the
        // other way round, stderr would go to the test's own output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn leaves the pid unspecified when it fails; -1 makes ready() return false and
        // the destructor do nothing.
        if (rc != 0) pid_ = -1;
    }

    ~Nginx() {
        if (pid_ <= 0) return;
        // SIGTERM makes nginx shut down at once. Waiting for it reaps the process and keeps it
        // from outliving this object.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    // Waits until nginx takes connections on `port`; false when it ends or takes too long.
    bool ready(int port) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && pid_ > 0) {
            int status = 0;
            // Catches an nginx that gave up early, for example over its configuration, without
            // waiting out the ten seconds. The process is reaped by this call, so pid_ is cleared:
            // the destructor must not signal a number that may by then belong to another process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            // A fresh socket for each attempt, because one whose connect failed can't be relied on
            // for another try. A connection that succeeds is closed again without a TLS handshake.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<unsigned short>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool connected =
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string log() const {
        std::string text;
        // Either file may be absent if nginx ended early or never started, so each is looked for
        // before it is read.
        for (const char* name : {"nginx.out", "error.log"})
            if (file_exists(dir_.file(name))) text += read_file(dir_.file(name));
        return text;
    }

private:
    // Only a reference, so the directory must outlive this object.
    const TempDir& dir_;
    pid_t pid_ = -1;
};

// One HTTPS request through nginx on its own thread; what arrives is readable while it runs.
class Exchange {
public:
    // The request starts at once. The strings are captured by copy, since callers pass temporaries
    // such as dir.file("cert.pem"). The thread is started in the body and not in the initialiser
    // list because thread_ is declared first, and run() uses the members that come after it.
    Exchange(const std::string& url, const std::string& ca, bool stream) {
        thread_ = std::thread([this, url, ca, stream] { run(url, ca, stream); });
    }
    ~Exchange() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits until what arrived holds `text`; false after ten seconds or at the end without it.
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        // The end of the request also wakes the wait, so an early failure doesn't cost ten
        // seconds. The text is then looked for once more, still under the lock, because being done
        // doesn't mean that it came.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return received_.find(text) != std::string::npos || done_;
        }) && received_.find(text) != std::string::npos;
    }

    // The whole answer, once it has ended.
    std::string finish(long& status) {
        // After the join nothing else touches the members, so they are read without the lock. Call
        // this once: a second join would throw.
        thread_.join();
        status = status_;
        return received_;
    }

private:
    // Called by libcurl on the request's thread for each piece that arrives. Pieces are appended,
    // so a text split between two calls is still found. Returning anything but the full size would
    // make libcurl abort the transfer.
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
        auto& exchange = *static_cast<Exchange*>(self);
        std::lock_guard lock(exchange.mutex_);
        exchange.received_.append(data, size * count);
        exchange.changed_.notify_all();
        return size * count;
    }

    void run(const std::string& url, const std::string& ca, bool stream) {
        CURL* curl = curl_easy_init();
        curl_slist* headers = nullptr;
        // curl_slist_append copies the string, so a temporary will do; the list itself must last
        // until the transfer is over.
        headers = curl_slist_append(headers, ("Authorization: velmor-key " + client_key).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        if (stream)
            headers = curl_slist_append(headers, "Accept: text/event-stream, application/json");
        const std::string body =
            R"({"type": "answer", "topic": "", "messages": [{"role": "user", "content": "hi"}]})";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // The certificate is self-signed, so it serves as its own authority, and curl's checks of
        // certificate and host stay on.
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Makes the request a POST. libcurl keeps the pointer without copying the bytes, so body
        // has to live until curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::on_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        // Keeps libcurl from using signals for its timeouts, which would not suit a transfer off
        // the main thread.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        std::lock_guard lock(mutex_);
        // A failed transfer gives the negated curl code, for example -28 for a timeout, so it
        // can't pass for an HTTP status even if a 200 had already come in.
        status_ = result == CURLE_OK ? status : -static_cast<long>(result);
        done_ = true;
        changed_.notify_all();
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    long status_ = 0;
    bool done_ = false;
};

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The order of the declarations matters: locals are destroyed in reverse, so nginx stops before
// the gateways behind it, those before the model server, and the directory goes last.
TEST(NginxExample, TlsInFrontOfTwoGatewaysStreamsUnbufferedAndSurvivesOneGoingDown) {
    if (access(nginx_program.c_str(), X_OK) != 0)
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it: apt-get "
                        "install nginx); the nginx example is untried";
    ASSERT_EQ(access(openssl_program.c_str(), X_OK), 0) << "scripts/install-deps installs openssl";

    TempDir dir;
    // nginx's workers may run as another user: they must reach the temporary files in here.
    chmod(dir.path().c_str(), 0755);
    const ProcessResult certificate =
        run_process({openssl_program, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.file("key.pem"),
                     "-out", dir.file("cert.pem"), "-days", "2", "-subj", "/CN=localhost",
                     "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                    {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(certificate.exit_code, 0) << certificate.err;

    // The text comes in two pieces, "Hel" and "lo world", so that the arrival of the first can be
    // told from that of the whole answer.
    StreamingModel model({chunk_event(R"({"role": "assistant", "content": "Hel"})"),
                          chunk_event(R"({"content": "lo world"})"), chunk_event("{}", "\"stop\""),
                          "data: [DONE]\n\n"});
    write_file(dir.file("keys"), client_key + "\n");
    chmod(dir.file("keys").c_str(), 0600);
    const std::map<std::string, std::string> settings = {
        {"TARVOK_GATEWAY_BACKEND", "openai"},
        {"TARVOK_GATEWAY_MODEL_URL", model.url("v1")},
        {"TARVOK_GATEWAY_MODEL", "m"},
        {"TARVOK_GATEWAY_KEY_FILE", dir.file("keys")}};
    GatewayProcess first(settings);
    // Held by pointer so that this gateway can be stopped halfway through while the first runs on.
    auto second = std::make_unique<GatewayProcess>(settings);

    const int port = free_port();
    Nginx nginx(dir, port, first.port(), second->port());
    ASSERT_TRUE(nginx.ready(port)) << nginx.log();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v0.03";

    // The first piece reaches the client through nginx while the model is still writing.
    {
        Exchange streamed(url, dir.file("cert.pem"), true);
        // Must come before release(): if nginx held the piece back, the wait would run out here.
        EXPECT_TRUE(streamed.wait_for("data: {\"content\": \"Hel\"}\n\n")) << nginx.log();
        model.release();
        long status = 0;
        const std::string answer = streamed.finish(status);
        EXPECT_EQ(status, 200) << answer << nginx.log();
        EXPECT_THAT(answer, HasSubstr("event: text\ndata: {\"content\": \"lo world\"}\n\n"));
        EXPECT_THAT(answer, HasSubstr("\"message\": {\"role\": \"assistant\", \"content\": "
                                      "\"Hello world\"}"));
    }

    // Requests go to both gateways in turn.
    for (int i = 0; i < 3; ++i) {
        Exchange plain(url, dir.file("cert.pem"), false);
        long status = 0;
        const std::string answer = plain.finish(status);
        EXPECT_EQ(status, 200) << answer;
        EXPECT_THAT(answer, HasSubstr("\"content\": \"Hello world\""));
    }
    // One streamed and three plain requests make four. Each gateway must show at least one of
    // them; how the rest are split is left open.
    ASSERT_TRUE(first.wait_for_log(" POST /v0.03 200 ")) << first.log();
    ASSERT_TRUE(second->wait_for_log(" POST /v0.03 200 ")) << second->log();
    // A gateway logs a request once its answer has gone out, which may be after the client has
    // it: wait until the four lines are there.
    const auto logged = [&] {
        return count_of(first.log(), " POST /v0.03 200 ") +
               count_of(second->log(), " POST /v0.03 200 ");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls only while lines are missing. The exact comparison afterwards also fails on a fifth
    // line, as a request passed on twice could leave.
    while (logged() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logged(), 4) << first.log() << second->log();

    // One gateway down: nginx sends everything to the other.
    second.reset();
    // Several requests, since a single one might have been the remaining gateway's turn anyway.
    for (int i = 0; i < 4; ++i) {
        Exchange plain(url, dir.file("cert.pem"), false);
        long status = 0;
        const std::string answer = plain.finish(status);
        EXPECT_EQ(status, 200) << answer << nginx.log();
    }
}

}  // namespace
}  // namespace tarvok::testing
