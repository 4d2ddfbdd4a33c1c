// Faults end to end: a dialogue service that misbehaves, a disk that fails or a process that is
// killed while it saves, runs that race, and bad input. Every one must end in a reply text,
// exit status 0 and a history file that is whole.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/error.h"
#include "lib/file_descriptor.h"
#include "lib/pickle.h"
#include "protocol/reply.h"
#include "support/fake_service.h"
#include "support/test_support.h"
#include "support/zib_colours.h"

namespace tarvok::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string old_history = R"([{"role": "topic", "content": "kept"}, )"
                                R"({"role": "user", "content": "earlier"}])";

std::string answer(const std::string& content, const std::string& removed = "0") {
    return R"({"time-stamp": "t", "request-id": "r", "usage": 1, "removed": )" + removed +
           R"(, "message": {"role": "assistant", "content": ")" + content + R"("}})";
}

std::string conclusion_passage(const std::string& reply) {
    return conclusion + "Conclusion:\n" + reply + standard + "\n";
}

// A loopback port bound and never listened on: every connection to it is refused. Held for
// the test's length, so that no other server of a test running beside it can take the port.
class RefusingPort {
public:
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the refusing port can't be bound");
        port_ = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }

private:
    FileDescriptor fd_;
    int port_ = 0;
};

// A service on a raw socket, for faults that an HTTP server library would not commit: it
// reads each request whole, then hands the connection to `behaviour`, which may write what it
// likes and return (the connection is then closed) or wait for `stopping`.
class RawService {
public:
    using Behaviour = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit RawService(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the raw service can't listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawService() {
        stopping_ = true;
        thread_.join();
        close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }

    // A port on which nobody listens: bound, then closed again.
private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (read_request(fd)) behaviour_(fd, stopping_);
            close(fd);
        }
    }

    // Reads the headers and as many body bytes as Content-Length says.
    bool read_request(int fd) {
        std::string request;
        char buffer[65536];
        std::size_t body_end = std::string::npos;
        while (body_end == std::string::npos || request.size() < body_end) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                if (stopping_) return false;
                continue;
            }
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) return false;
            request.append(buffer, static_cast<std::size_t>(got));
            if (body_end != std::string::npos) continue;
            auto headers_end = request.find("\r\n\r\n");
            if (headers_end == std::string::npos) continue;
            std::size_t length = 0;
            auto field = request.find("Content-Length: ");
            if (field != std::string::npos && field < headers_end)
                length = std::stoul(request.substr(field + 16));
            body_end = headers_end + 4 + length;
        }
        return true;
    }

    Behaviour behaviour_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string http_response(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        zib.env["TARVOK_KEY"] = "k-123";
        zib.env["TARVOK_DIALOGUE_API"] = service.url("api/");
    }

    std::string history_bytes() const { return read_file(zib.history_path()); }

    // The files in ~/.tarvok other than the history and the logs (with their backups).
    std::vector<std::string> stray_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(zib.tarvok_dir())) {
            const std::string name = entry.path().filename();
            if (name != "conversation_history.pickle" && !name.starts_with("tarvok.log") &&
                !name.starts_with("tarvok.bill"))
                names.push_back(name);
        }
        return names;
    }

    // At most the temporary of a whole save killed while it named it, which the next save
    // removes; nothing else.
    void expect_at_most_a_temporary_left(int round) const {
        const std::vector<std::string> strays = stray_files();
        ASSERT_LE(strays.size(), 1u) << "round " << round;
        if (!strays.empty()) {
            EXPECT_THAT(strays[0], StartsWith("conversation_history.pickle.tmp-"));
        }
    }

    // A history of 2500 long records in the reference writer's form.
    void write_long_history() {
        zib.create_tarvok_dir();
        run_python(
            "import pickle\nh = [{'role': 'topic', 'content': 'start'}] + "
            "[{'role': 'user', 'content': 'caf\\u00e9 ' * 200} for _ in range(2500)]\n"
            "open('" +
            zib.history_path() + "', 'wb').write(pickle.dumps(h, protocol=4))");
    }

    FakeService service;
    ZibHome zib;
};

// Runs `argv` with `env` and kills it with SIGKILL `wait` after it started, if it still runs.
ProcessResult run_killed_after(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               std::chrono::microseconds wait) {
    std::thread killer;
    ProcessResult result = run_process(argv, env, {}, {}, 60, [&](pid_t pid) {
        killer = std::thread([pid, wait] {
            std::this_thread::sleep_for(wait);
            kill(pid, SIGKILL);
        });
    });
    if (killer.joinable()) killer.join();
    return result;
}

// Every way the service can fail on the first call ends in a reply and leaves no trace.
TEST_F(Faults, ServiceFailuresOnTheFirstCallLeaveNoTrace) {
    struct Case {
        const char* name;
        std::function<std::string()> url;  // the base URL, "" for the FakeService
        std::string body;                  // what the FakeService answers
        int status;
    };
    RefusingPort refusing;
    RawService silent([](int, const std::atomic<bool>& stopping) {
        while (!stopping) std::this_thread::sleep_for(10ms);
    });
    RawService cut_short([](int fd, const std::atomic<bool>&) {
        std::string whole = http_response(answer("never complete"));
        send_all(fd, whole.substr(0, whole.size() - 20));
    });
    const Case cases[] = {
        {"connection refused", [&] { return refusing.url(); }, "", 200},
        {"never answers", [&] { return silent.url(); }, "", 200},
        {"closes mid-body", [&] { return cut_short.url(); }, "", 200},
        {"invalid JSON", {}, R"({"time-stamp": "t", "request-id": "r", "usa)", 200},
        {"JSON array", {}, R"([{"removed": 0, "message": {"content": "x"}}])", 200},
        {"removed is garbage", {}, answer("x", "\"a few\""), 200},
        {"HTTP 500 with a page", {}, "<html><body>Internal Server Error</body></html>", 500},
        {"empty body", {}, "", 502},
    };
    zib.env["TARVOK_TIMEOUT"] = "2";
    for (const auto& c : cases) {
        write_history(zib, old_history);
        const std::string before = history_bytes();
        zib.env["TARVOK_DIALOGUE_API"] = c.url ? c.url() : service.url("api/");
        if (!c.url) service.reply(c.body, c.status);
        auto result = zib.run({"hello"});
        EXPECT_EQ(result.exit_code, 0) << c.name;
        EXPECT_THAT(result.out, EndsWith("Thinking...\n" + conclusion_passage(generic_failure)))
            << c.name << ": " << result.out;
        EXPECT_EQ(history_bytes(), before) << c.name;
    }
}

TEST_F(Faults, AnswerSentOneByteAtATimeIsTakenWhole) {
    RawService slow([](int fd, const std::atomic<bool>& stopping) {
        for (char byte : http_response(answer("slow but sure"))) {
            if (stopping) return;
            send_all(fd, std::string_view(&byte, 1));
            std::this_thread::sleep_for(2ms);
        }
    });
    zib.env["TARVOK_DIALOGUE_API"] = slow.url();
    auto result = zib.run({"hello"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage("slow but sure"));
    EXPECT_EQ(history_as_json(zib),
              R"([{"role": "topic", "content": ""}, {"role": "user", "content": "hello"}, )"
              R"({"role": "assistant", "content": "slow but sure"}])");
}

TEST_F(Faults, TheLargestAnswerAReplyMayHoldIsPrintedAndStored) {
    // A reply of exactly max_reply_bytes (a larger one is refused: see the safety tests).
    const std::string big(max_reply_bytes - answer("").size(), 'z');
    service.reply(answer(big));
    auto result = zib.run({"hello"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.size(), ("Thinking...\n" + conclusion_passage(big)).size());
    EXPECT_THAT(result.out, EndsWith(big + standard + "\n"));
    EXPECT_EQ(run_python("import pickle\nh = pickle.load(open('" + zib.history_path() +
                         "', 'rb'))\nprint(len(h), h[2]['content'] == 'z' * " +
                         std::to_string(big.size()) + ")"),
              "3 True\n");
}

TEST_F(Faults, SaveThatFailsPartWayKeepsThePreviousHistory) {
    // A history of about 400 kB and a file-size limit of 100 blocks: the new file is cut off
    // after its first few blocks.
    zib.create_tarvok_dir();
    run_python(
        "import pickle\nh = [{'role': 'topic', 'content': 'big'}] + "
        "[{'role': 'user', 'content': 'x' * 1000} for _ in range(400)]\n"
        "open('" +
        zib.history_path() + "', 'wb').write(pickle.dumps(h, protocol=4))");
    const std::string before = history_bytes();
    service.reply(answer("stored?"));
    std::string script = "ulimit -f 100; exec \"$0\" hello";
    std::vector<std::string> envp = {"HOME=" + zib.home.path(), "TARVOK_CONFIG=/nonexistent",
                                     "PATH=/usr/bin:/bin", "TARVOK_KEY=k",
                                     "TARVOK_DIALOGUE_API=" + service.url("api/")};
    auto result = run_process({"/bin/sh", "-c", script, TARVOK_ZIB}, envp);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "We're working on this main topic: big\nThinking...\n" +
                              conclusion_passage(generic_failure));
    EXPECT_EQ(history_bytes(), before);
    EXPECT_THAT(stray_files(), IsEmpty());
}

// Kills `zib -t` at random moments of its load and save; the file must always read, and
// nothing but the history and the logs may be left in ~/.tarvok. The new content has no name
// until it is whole, then gets one only to be renamed over the history at once: a kill that
// falls inside the system call that names it (rare, but not impossible on a busy machine)
// leaves that one temporary, which the next save removes.
TEST_F(Faults, KillDuringSavesNeverLeavesAnUnreadableHistory) {
    write_long_history();
    std::string topic(100000, 't');
    // One undisturbed run shows how long a save takes here; the kills fall within 1.5 times it.
    auto started = std::chrono::steady_clock::now();
    zib.run({"-t", topic + "-first"});
    auto typical = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::mt19937 random(20261215);
    std::uniform_int_distribution<long> delay(0, typical.count() * 3 / 2);
    std::vector<std::string> envp = {"HOME=" + zib.home.path(), "TARVOK_CONFIG=/nonexistent",
                                     "PATH=/usr/bin:/bin"};
    int killed = 0;
    std::string last_topic = topic + "-first";
    for (int round = 0; round < 40; ++round) {
        std::string topic_this_round = topic + "-" + std::to_string(round);
        const ProcessResult result = run_killed_after({TARVOK_ZIB, "-t", topic_this_round}, envp,
                                                      std::chrono::microseconds(delay(random)));
        if (result.exit_code == 128 + SIGKILL) ++killed;
        Json history;
        ASSERT_NO_THROW(history = pickle_load(history_bytes())) << "round " << round;
        ASSERT_EQ(history.size(), 2501u) << "round " << round;
        // Either this round's save or the one before it, whole.
        std::string saved_topic = history[0]["content"];
        EXPECT_TRUE(saved_topic == topic_this_round || saved_topic == last_topic)
            << "round " << round;
        last_topic = saved_topic;
        expect_at_most_a_temporary_left(round);
    }
    // How often a kill falls inside the naming depends on the machine's load, so it is not
    // counted here; that the content has no name before it is whole is AtomicFile's unit test.
    EXPECT_GT(killed, 0) << "no run was killed: the delays are too long to test anything";
    zib.run({"-t", "whole"});
    EXPECT_EQ(pickle_load(history_bytes())[0]["content"], "whole");
    EXPECT_THAT(stray_files(), IsEmpty());
}

// The same for the saves of exchanges, which append to the file in place: each round's run
// is killed at a random moment of its exchange, and the file holds the list before it or the
// list after it, with nothing else in ~/.tarvok. A cut append leaves bytes after the list's
// end, which the next save replaces with a whole file.
TEST_F(Faults, KillDuringExchangesNeverLeavesAnUnreadableHistory) {
    write_long_history();
    service.reply(answer("noted"), 200);
    // The first save writes zib's own form, which the next ones append to; it also shows how
    // long an exchange takes here. The kills fall within 1.5 times that.
    zib.run({"first"});
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(zib.run({"second"}).exit_code, 0);
    auto typical = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::size_t records = pickle_load(history_bytes()).size();
    ASSERT_EQ(records, 2505u);
    std::mt19937 random(20261216);
    std::uniform_int_distribution<long> anywhere(0, typical.count() * 3 / 2);
    // The save is at the end of an exchange: every other kill falls near it.
    std::uniform_int_distribution<long> near_the_end(typical.count() * 7 / 10,
                                                     typical.count() * 11 / 10);
    int killed = 0;
    for (int round = 0; round < 60; ++round) {
        const long wait = round % 2 == 0 ? anywhere(random) : near_the_end(random);
        const ProcessResult result =
            run_killed_after({TARVOK_ZIB, "round " + std::to_string(round)}, zib.environment(),
                             std::chrono::microseconds(wait));
        if (result.exit_code == 128 + SIGKILL) ++killed;
        Json history;
        ASSERT_NO_THROW(history = pickle_load(history_bytes())) << "round " << round;
        // Either the list before this round or the one after it, with its request and answer.
        ASSERT_TRUE(history.size() == records || history.size() == records + 2)
            << "round " << round << ": " << history.size() << " records";
        if (history.size() == records + 2) {
            EXPECT_EQ(history[records]["content"], "round " + std::to_string(round));
            EXPECT_EQ(history[records + 1]["content"], "noted");
        }
        records = history.size();
        expect_at_most_a_temporary_left(round);  // of a whole save after a cut append
    }
    EXPECT_GT(killed, 0) << "no run was killed: the delays are too long to test anything";
    ASSERT_EQ(zib.run({"last"}).exit_code, 0);
    EXPECT_EQ(pickle_load(history_bytes()).size(), records + 2);
}

TEST_F(Faults, TwoRunsSavingAtOnceLeaveOneOfTheirHistories) {
    write_history(zib, old_history);
    for (int round = 0; round < 10; ++round) {
        std::thread first([&] { zib.run({"-t", "first " + std::to_string(round)}); });
        std::thread second([&] { zib.run({"-t", "second " + std::to_string(round)}); });
        first.join();
        second.join();
        Json history = pickle_load(history_bytes());
        ASSERT_EQ(history.size(), 2u);
        std::string topic = history[0]["content"];
        EXPECT_TRUE(topic == "first " + std::to_string(round) ||
                    topic == "second " + std::to_string(round))
            << topic;
    }
    EXPECT_THAT(stray_files(), IsEmpty());
}

TEST_F(Faults, UnreadableHistoryFilesAreMovedAsideAndTheRunGoesOn) {
    std::string good = run_python(
        "import pickle, sys\nsys.stdout.buffer.write(pickle.dumps([{'role': 'topic', "
        "'content': 'kept'}, {'role': 'user', 'content': 'x' * 300}], protocol=4))");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"without STOP", good.substr(0, good.size() - 1)},
        {"huge text length", std::string("\x80\x04\x8d\xff\xff\xff\xff\xff\xff\xff\x7f", 11)},
        {"deep nesting", "\x80\x04" + std::string(5000, ']') + std::string(4999, 'a') + "."},
        {"a mapping, not a list", "\x80\x04}."},
        {"a list without a topic record", "\x80\x04]."},
        {"an unknown opcode", "\x80\x04]\x63os\nsystem\n."},
        {"JSON", R"([{"role": "topic", "content": "json"}])"},
        {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(zib.tarvok_dir());
        zib.create_tarvok_dir();
        write_file(zib.history_path(), c.bytes);
        auto result = zib.run({"-t", "fresh"});
        EXPECT_EQ(result.exit_code, 0) << c.name;
        EXPECT_THAT(result.out, HasSubstr("~/.tarvok/conversation_history.pickle.unreadable"))
            << c.name << ": " << result.out;
        EXPECT_THAT(result.out, EndsWith("Set topic: fresh\n")) << c.name;
        EXPECT_EQ(read_file(zib.history_path() + ".unreadable"), c.bytes) << c.name;
        EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": "fresh"}])") << c.name;
    }
}

TEST_F(Faults, InvalidUtf8IsSentAndStoredAsReplacementCharacters) {
    service.reply(answer("ok"));
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {{{"bad\xff", "\xc3(end"}, ""}, {{}, "bad\xff\n\xc3(end"}};
    const std::string sent[] = {R"("bad\ufffd \ufffd(end")", R"("bad\ufffd\n\ufffd(end")"};
    for (int i = 0; i < 2; ++i) {
        std::filesystem::remove_all(zib.tarvok_dir());
        auto result = zib.run(cases[i].args, cases[i].input);
        EXPECT_THAT(result.out, EndsWith(conclusion_passage("ok")));
        EXPECT_THAT(service.requests().back().body,
                    EndsWith(R"({"role": "user", "content": )" + sent[i] + "}]}"));
        EXPECT_EQ(history_as_json(zib), R"([{"role": "topic", "content": ""}, )"
                                        R"({"role": "user", "content": )" +
                                            sent[i] +
                                            R"(}, {"role": "assistant", "content": "ok"}])");
    }
}

TEST_F(Faults, RequestOfMoreThan600000CharactersInArgumentsIsRefused) {
    write_history(zib, old_history);
    const std::string before = history_bytes();
    // One argument may hold at most 128 KiB, so the request comes in six words, which the
    // blanks between them join into 600001 characters.
    std::vector<std::string> words(5, std::string(100000, 'a'));
    words.push_back(std::string(99996, 'b'));
    auto result = zib.run(words);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "We're working on this main topic: kept\nError: Input too long.\n");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(history_bytes(), before);
}

TEST_F(Faults, DamagedConfigurationFilesKeepTheirGoodLines) {
    const std::string good = "TARVOK_KEY=from-file\nMAX_REQUEST_TOKENS=9000";
    const std::string cases[] = {
        "this is no setting\n=nameless\n1ABC=x\nexport\n" + good + "\n",
        good,  // no final line feed
        std::string("OS_TYPE=x\0y\n", 12) + good + std::string("\n\0\0\0\n", 5),
        "UNCLOSED=\"never ends\n" + good,
        "\xff\xfe garbage \x01\x02\n" + good + "\r\n",
    };
    zib.env.erase("TARVOK_KEY");
    service.reply(answer("ok"));
    for (const auto& config : cases) {
        write_file(zib.config_path(), config);
        auto result = zib.run({"hello"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_THAT(result.out, EndsWith(conclusion_passage("ok")));
        auto request = service.requests().back();
        EXPECT_EQ(request.header("Authorization"), "velmor-key from-file") << config;
        EXPECT_THAT(request.body, HasSubstr(R"("os_type": "DEBIAN", "max_request_tokens": 9000)"))
            << config;
    }
}

TEST_F(Faults, AMegabyteConfigurationLineLosesOnlyItself) {
    std::string config = "TARVOK_KEY=from-file\nNOTES=";
    config.append(1 << 20, 'x');
    config += "\nMAX_REQUEST_TOKENS=9000\n";
    write_file(zib.config_path(), config);
    zib.env.erase("TARVOK_KEY");
    service.reply(answer("ok"));
    auto result = zib.run({"hello"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Thinking...\n" + conclusion_passage("ok"));
    ASSERT_EQ(service.requests().size(), 1u);
    auto request = service.requests().back();
    EXPECT_EQ(request.header("Authorization"), "velmor-key from-file");
    EXPECT_THAT(request.body, HasSubstr(R"("max_request_tokens": 9000)"));
    EXPECT_THAT(read_file(zib.tarvok_dir() + "/tarvok.log"),
                HasSubstr("Configuration file " + zib.config_path() +
                          ", line 2: the line is longer than 256 KiB; the line is ignored\n"));
}

}  // namespace
}  // namespace tarvok::testing
