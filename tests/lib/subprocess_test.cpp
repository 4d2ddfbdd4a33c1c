#include "lib/subprocess.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "lib/error.h"
#include "lib/interrupt.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// Aborts the test binary when a run does not end: a hang is a failure to see, not to wait for.
class HangGuard {
public:
    explicit HangGuard(std::string what, std::chrono::seconds limit = 60s)
        : thread_([this, what = std::move(what), limit] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "HANG: '%s' did not end within %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~HangGuard() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

struct Chunk {
    bool is_stdout;
    std::string bytes;
    bool operator==(const Chunk&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Chunk& chunk) {
    return out << (chunk.is_stdout ? "stdout:" : "stderr:") << chunk.bytes;
}

class RecordingSink : public OutputSink {
public:
    std::string out;
    std::string err;
    std::vector<Chunk> chunks;
    std::function<void()> after_chunk;  // called after each chunk has been recorded

    void on_stdout(std::string_view chunk) override { record(true, chunk); }
    void on_stderr(std::string_view chunk) override { record(false, chunk); }

private:
    void record(bool is_stdout, std::string_view chunk) {
        (is_stdout ? out : err).append(chunk);
        chunks.push_back({is_stdout, std::string(chunk)});
        if (after_chunk) after_chunk();
    }
};

CommandResult run(const std::string& command, OutputSink& sink, StopTimings timings = {}) {
    HangGuard guard(command);
    return ShellCommandRunner(timings).run_shell(command, sink);
}

// Short stops, for commands that are meant to be stopped.
StopTimings quick_timings() {
    StopTimings timings;
    timings.interrupt_to_term = 200ms;
    timings.interrupt_to_kill = 500ms;
    timings.leftover_quiet = 200ms;
    timings.leftover_limit = 1000ms;
    timings.term_to_kill = 300ms;
    timings.drain_after_kill = 300ms;
    return timings;
}

// True once `pid` has ended (a zombie nobody has reaped counts as ended). Waits up to 10 s.
bool process_ends(pid_t pid) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) return true;
        auto name_end = text.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < text.size()) {
            char state = text[name_end + 2];
            if (state == 'Z' || state == 'X') return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The program's own signal set-up for the length of a test (SIGPIPE ignored, SIGINT handled
// without SA_RESTART), plus a blocked SIGUSR1 and an ignored real-time signal that the C
// library keeps for itself (as a parent may leave it); restores what was there before.
class ProgramSignals {
public:
    ProgramSignals() {
        sigaction(SIGPIPE, nullptr, &pipe_action_);
        sigaction(SIGINT, nullptr, &interrupt_action_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
        std::array<unsigned long, 8> ignored{reinterpret_cast<unsigned long>(SIG_IGN)};
        syscall(SYS_rt_sigaction, reserved_signal, ignored.data(), reserved_action_.data(),
                (NSIG - 1) / 8);
        install_interrupt_handler();
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &mask_);
    }
    ~ProgramSignals() {
        syscall(SYS_rt_sigaction, reserved_signal, reserved_action_.data(), nullptr,
                (NSIG - 1) / 8);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        sigaction(SIGINT, &interrupt_action_, nullptr);
        sigaction(SIGPIPE, &pipe_action_, nullptr);
        clear_interrupt();
    }

private:
    static constexpr int reserved_signal = 32;  // below SIGRTMIN: the C library's own
    std::array<unsigned long, 8> reserved_action_{};
    struct sigaction pipe_action_ {};
    struct sigaction interrupt_action_ {};
    sigset_t mask_;
};

TEST(ShellCommandRunner, DeliversBothStreamsAndTheExitStatus) {
    struct Case {
        const char* command;
        const char* out;
        const char* err;
        int exit_status;
    };
    const Case cases[] = {
        {"printf 'one\\ntwo\\n'", "one\ntwo\n", "", 0},
        {"echo oops >&2", "", "oops\n", 0},
        {"true", "", "", 0},
        {"echo partial; echo failed >&2; exit 3", "partial\n", "failed\n", 3},
        {"echo before; kill -TERM $$; echo after", "before\n", "", 128 + SIGTERM},
        // The text reaches the shell as it stands: quotes, $ and ; are the shell's to read.
        {"printf '%s|' \"a b\" 'c$d;e' \"*\"", "a b|c$d;e|*|", "", 0},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        auto result = run(c.command, sink);
        EXPECT_EQ(sink.out, c.out) << c.command;
        EXPECT_EQ(sink.err, c.err) << c.command;
        EXPECT_EQ(result.exit_status, c.exit_status) << c.command;
        EXPECT_FALSE(result.interrupted) << c.command;
        for (const auto& chunk : sink.chunks) EXPECT_FALSE(chunk.bytes.empty()) << c.command;
    }
}

TEST(ShellCommandRunner, UnknownCommandGivesTheShellsStatusAndMessage) {
    RecordingSink sink;
    auto result = run("no-such-command-for-tarvok-tests", sink);
    EXPECT_EQ(result.exit_status, 127);
    EXPECT_THAT(sink.err, HasSubstr("not found"));
    EXPECT_EQ(sink.out, "");
}

TEST(ShellCommandRunner, KeepsTheOrderWithinEachStreamWhenTheyInterleave) {
    RecordingSink sink;
    auto result =
        run("i=1; while [ $i -le 3000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done", sink);
    std::string out, err;
    for (int i = 1; i <= 3000; ++i) {
        out += "out" + std::to_string(i) + "\n";
        err += "err" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sink.out, out);
    EXPECT_EQ(sink.err, err);
}

TEST(ShellCommandRunner, DeliversChunksAsTheyArriveInArrivalOrder) {
    // After each of its lines the command waits for a line from us (through a FIFO of its own
    // for each wait), so it goes on only once we have had the chunk before: a runner that held
    // output back would hang here.
    TempDir dir;
    const std::string fifos[] = {dir.file("go1"), dir.file("go2")};
    for (const auto& fifo : fifos) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RecordingSink sink;
    sink.after_chunk = [&] {
        if (sink.chunks.size() > 2) return;
        int fd = open(fifos[sink.chunks.size() - 1].c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    };
    auto result =
        run("echo a; read x < '" + fifos[0] + "'; echo b >&2; read x < '" + fifos[1] + "'; echo c",
            sink);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sink.chunks, (std::vector<Chunk>{{true, "a\n"}, {false, "b\n"}, {true, "c\n"}}));
}

TEST(ShellCommandRunner, LargeStderrBeforeAnyStdoutDoesNotStall) {
    RecordingSink sink;
    auto result = run("head -c 8388608 /dev/zero >&2; echo done", sink);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sink.out, "done\n");
    EXPECT_EQ(sink.err, std::string(8388608, '\0'));
}

// Checks a stream of repeated lines byte by byte without keeping it.
class PatternSink : public OutputSink {
public:
    struct Stream {
        std::string line;
        size_t received = 0;
        size_t largest_chunk = 0;
        bool intact = true;
    };
    Stream out{"0123456789abcdef\n"};
    Stream err{"fedcba9876543210\n"};

    void on_stdout(std::string_view chunk) override { check(out, chunk); }
    void on_stderr(std::string_view chunk) override { check(err, chunk); }

private:
    static void check(Stream& stream, std::string_view chunk) {
        stream.largest_chunk = std::max(stream.largest_chunk, chunk.size());
        size_t at = stream.received % stream.line.size();
        for (char byte : chunk) {
            if (byte != stream.line[at]) stream.intact = false;
            if (++at == stream.line.size()) at = 0;
        }
        stream.received += chunk.size();
    }
};

TEST(ShellCommandRunner, PassesOverAHundredMegabytesInBoundedChunks) {
    constexpr size_t each = 60 * 1024 * 1024;
    PatternSink sink;
    auto result =
        run("yes fedcba9876543210 | head -c " + std::to_string(each) +
                " >&2 & yes 0123456789abcdef | head -c " + std::to_string(each) + "; wait",
            sink);
    EXPECT_EQ(result.exit_status, 0);
    for (const auto* stream : {&sink.out, &sink.err}) {
        EXPECT_EQ(stream->received, each);
        EXPECT_TRUE(stream->intact);
        EXPECT_GT(stream->largest_chunk, 0u);
        EXPECT_LE(stream->largest_chunk, 64u * 1024);
    }
}

TEST(ShellCommandRunner, BinaryBytesPassUnchanged) {
    TempDir dir;
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    testing::write_file(dir.file("bytes"), bytes);
    RecordingSink sink;
    auto result = run("cat '" + dir.file("bytes") + "'; cat '" + dir.file("bytes") + "' >&2", sink);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sink.out, bytes);
    EXPECT_EQ(sink.err, bytes);
}

TEST(ShellCommandRunner, InheritsEnvironmentAndWorkingDirectory) {
    TempDir dir;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ASSERT_EQ(setenv("TARVOK_SUBPROCESS_PROBE", "a value with 'quotes' and spaces", 1), 0);
    RecordingSink sink;
    auto result = run("printf '%s\\n' \"$TARVOK_SUBPROCESS_PROBE\"; pwd -P", sink);
    unsetenv("TARVOK_SUBPROCESS_PROBE");
    std::filesystem::current_path(previous);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sink.out, "a value with 'quotes' and spaces\n" +
                            std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ShellCommandRunner, WithheldVariablesNeverReachTheCommand) {
    testing::ScopedEnv env;
    env.set("TARVOK_PROBE_SECRET", "s3cret");
    env.set("TARVOK_PROBE_SECRET_TOO", "s3cret-too");
    env.set("TARVOK_PROBE_KEPT", "kept");
    // A name that only begins like a withheld one is kept.
    env.set("TARVOK_PROBE_SECRETS", "plural");
    RecordingSink sink;
    HangGuard guard("env");
    auto result = ShellCommandRunner({"TARVOK_PROBE_SECRET", "TARVOK_PROBE_SECRET_TOO"})
                      .run_shell("env | grep '^TARVOK_PROBE_' | sort", sink);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sink.out, "TARVOK_PROBE_KEPT=kept\nTARVOK_PROBE_SECRETS=plural\n");
    // Our own environment is left as it was.
    EXPECT_STREQ(std::getenv("TARVOK_PROBE_SECRET"), "s3cret");
}

TEST(ShellCommandRunner, RunsInAProcessGroupOfItsOwn) {
    RecordingSink sink;
    auto result = run("echo $$ $(cut -d' ' -f5 /proc/$$/stat)", sink);
    ASSERT_EQ(result.exit_status, 0);
    std::istringstream fields(sink.out);
    pid_t shell = 0, group = 0;
    fields >> shell >> group;
    EXPECT_GT(shell, 0);
    EXPECT_EQ(group, shell);
    EXPECT_NE(group, getpgrp());
}

TEST(ShellCommandRunner, NoOtherDescriptorReachesTheCommand) {
    int inherited = open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a careless caller would
    ASSERT_GT(inherited, 2);
    RecordingSink sink;
    auto result = run("ls /proc/$$/fd", sink);
    close(inherited);
    ASSERT_EQ(result.exit_status, 0);
    std::istringstream listed(sink.out);
    std::vector<int> fds;
    for (int fd; listed >> fd;) fds.push_back(fd);
    EXPECT_THAT(fds, Contains(1)) << sink.out;
    EXPECT_THAT(fds, Not(Contains(inherited))) << sink.out;
}

TEST(ShellCommandRunner, CommandStartsWithDefaultSignalsAndAnEmptyMask) {
    ProgramSignals signals;
    RecordingSink sink;
    // With SIGPIPE ignored, `yes` would see EPIPE and complain on stderr instead of dying.
    auto result = run("grep -E '^Sig(Blk|Ign)' /proc/self/status; yes | head -n 1", sink);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(sink.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\ny\n");
    EXPECT_EQ(sink.err, "");
}

TEST(ShellCommandRunner, StopsWhatTheShellLeftRunning) {
    struct Case {
        const char* command;  // writes the leftover's process id to stderr
        StopTimings timings;
    };
    const Case cases[] = {
        // The leftover holds both pipes open.
        {"sleep 1000 & echo $! >&2", StopTimings{}},
        {"sleep 1000 & echo $! >&2", quick_timings()},
        // ...and ignores SIGTERM.
        {"trap '' TERM; sleep 1000 & echo $! >&2", quick_timings()},
        // ...and is never silent for long.
        {"(while :; do echo tick; sleep 0.05; done) & echo $! >&2", quick_timings()},
        // The leftover's output goes elsewhere, so the pipes end with the shell.
        {"sleep 1000 >/dev/null 2>&1 & echo $! >&2", quick_timings()},
        {"trap '' TERM; sleep 1000 >/dev/null 2>&1 & echo $! >&2", quick_timings()},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        auto result = run(c.command, sink, c.timings);
        EXPECT_EQ(result.exit_status, 0) << c.command;
        EXPECT_FALSE(result.interrupted) << c.command;
        pid_t leftover = std::atoi(sink.err.c_str());
        ASSERT_GT(leftover, 0) << c.command << ": " << sink.err;
        EXPECT_TRUE(process_ends(leftover)) << c.command;
    }
}

// True once a process named `name` runs in process group `group`. Waits up to 30 s.
bool runs_in_group(pid_t group, const std::string& name) {
    for (int attempt = 0; attempt < 3000; ++attempt) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            if (!stat || !std::getline(stat, text)) continue;
            auto name_start = text.find('('), name_end = text.rfind(')');
            if (name_start == std::string::npos || name_end == std::string::npos) continue;
            std::istringstream rest(text.substr(name_end + 1));
            std::string state;
            pid_t parent = 0, process_group = 0;
            rest >> state >> parent >> process_group;
            if (process_group == group &&
                text.compare(name_start + 1, name_end - name_start - 1, name) == 0)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Sends SIGINT from another thread to the thread that made it, as Ctrl+C reaches the program
// while it waits for a command: once notify() has named the command's process group and the
// command's `sleep` has started. (Earlier, the shell could swallow it: it catches SIGINT
// itself while it starts a command.)
class Interrupter {
public:
    Interrupter()
        : target_(pthread_self()), thread_([this] {
              auto group = group_.get_future();
              if (group.wait_for(60s) != std::future_status::ready) return;
              pid_t id = group.get();
              if (id > 0 && runs_in_group(id, "sleep")) pthread_kill(target_, SIGINT);
          }) {}
    ~Interrupter() {
        notify(0);
        thread_.join();
    }
    void notify(pid_t group) {
        if (!notified_) group_.set_value(group);
        notified_ = true;
    }

private:
    pthread_t target_;
    std::promise<pid_t> group_;
    bool notified_ = false;
    std::thread thread_;
};

TEST(ShellCommandRunner, InterruptStopsTheCommandAndKeepsTheOutputSoFar) {
    struct Case {
        const char* command;  // prints the shell's process id, which names its group
        StopTimings timings;
        int exit_status;
    };
    const Case cases[] = {
        {"echo $$; sleep 1000", StopTimings{}, 128 + SIGINT},
        // Only SIGKILL ends this one.
        {"trap '' INT TERM; echo $$; sleep 1000; echo never", quick_timings(), 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        ProgramSignals signals;
        RecordingSink sink;
        Interrupter interrupter;
        sink.after_chunk = [&] { interrupter.notify(std::atoi(sink.out.c_str())); };
        auto result = run(c.command, sink, c.timings);
        EXPECT_TRUE(result.interrupted) << c.command;
        EXPECT_EQ(result.exit_status, c.exit_status) << c.command;
        EXPECT_EQ(sink.chunks.size(), 1u) << c.command;
        EXPECT_GT(std::atoi(sink.out.c_str()), 0) << c.command;
        EXPECT_FALSE(interrupt_requested()) << c.command;
    }
}

TEST(ShellCommandRunner, FailingSinkLeavesNothingRunning) {
    struct Refusal : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    RecordingSink sink;
    sink.after_chunk = [] { throw Refusal("sink refused"); };
    EXPECT_THROW(run("sleep 1000 & echo $! $$; wait", sink), Refusal);
    std::istringstream fields(sink.out);
    pid_t leftover = 0, shell = 0;
    fields >> leftover >> shell;
    ASSERT_GT(leftover, 0);
    ASSERT_GT(shell, 0);
    EXPECT_TRUE(process_ends(leftover));
    EXPECT_TRUE(process_ends(shell));
}

TEST(ShellCommandRunner, ThrowsWhenNoPipeCanBeMade) {
    int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit exhausted = previous;
    exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
    // Made before the limit: UBSan checks the type of an object of a class it has not met yet
    // with a pipe of its own, and takes the missing pipe for a type error. The runner, the sink
    // and the failure are met here first.
    RecordingSink sink;
    ShellCommandRunner runner;
    const Error failure_met_first("");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    std::string message;
    try {
        runner.run_shell("echo never", sink);
    } catch (const Error& error) {
        setrlimit(RLIMIT_NOFILE, &previous);  // first: the sanitizers need descriptors too
        message = error.what();
    }
    setrlimit(RLIMIT_NOFILE, &previous);
    EXPECT_THAT(message, HasSubstr("cannot create a pipe"));
}

TEST(ShellCommandRunner, RefusesACommandWithANulCharacter) {
    // Cut at the NUL, the shell would run another command than the one given.
    TempDir dir;
    RecordingSink sink;
    std::string command = "touch '" + dir.file("made") + "'";
    command += std::string("\0; echo rest", 12);
    EXPECT_THROW(run(command, sink), Error);
    EXPECT_FALSE(testing::file_exists(dir.file("made")));
    EXPECT_TRUE(sink.chunks.empty());
}

// The lines that arrive on a descriptor. What one read() brings past a line feed is kept for
// the next line: on a busy machine two lines often come in one read, or one line in two.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line, line feed included. False when the descriptor ends before a line feed
    // comes, or no line comes within 30 s; `line` then holds what did come.
    bool read_line(std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                line = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                return true;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            int got_ready = left > 0ms ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (got_ready < 0 && errno == EINTR) continue;
            if (got_ready <= 0) break;
            char buffer[256];
            ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending_.append(buffer, static_cast<size_t>(got));
        }
        line = std::exchange(pending_, {});
        return false;
    }

private:
    int fd_;
    std::string pending_;
};

// Runs `command` with the program's SIGINT handling and sends the command's output and then a
// result line to `report`; ends the process.
[[noreturn]] void run_and_report(const char* command, int report) {
    install_interrupt_handler();

    struct Forwarder : OutputSink {
        int report;
        void on_stdout(std::string_view chunk) override {
            [[maybe_unused]] auto written = write(report, chunk.data(), chunk.size());
        }
        void on_stderr(std::string_view) override {}
    } forwarder;
    forwarder.report = report;

    std::string line;
    try {
        auto result = ShellCommandRunner().run_shell(command, forwarder);
        line = "result " + std::to_string(result.interrupted) + " " +
               std::to_string(result.exit_status) + " " +
               std::to_string(tcgetpgrp(STDIN_FILENO) == getpgrp()) + "\n";
    } catch (const std::exception& error) {
        line = std::string("error ") + error.what() + "\n";
    }
    [[maybe_unused]] auto written = write(report, line.data(), line.size());
    _exit(0);
}

// Makes this process a session of its own whose controlling terminal (on standard input) is
// `terminal`.
void lead_session_on(const std::string& terminal, int master) {
    close(master);
    setsid();
    int fd = open(terminal.c_str(), O_RDWR);  // a session leader's first terminal becomes its own
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(2);
}

// The forked helper of the Ctrl+C test: runs `command` as the leader of a session on `terminal`.
[[noreturn]] void run_on_terminal(const std::string& terminal, int master, int report,
                                  const char* command) {
    lead_session_on(terminal, master);
    run_and_report(command, report);
}

// The forked helper of the Ctrl+Z test, as a shell with job control: `command` runs in a job (a
// process group of its own that holds the terminal); whenever the job stops, the helper says
// "stopped" on `report` and continues it (fg).
[[noreturn]] void run_as_job_on_terminal(const std::string& terminal, int master, int report,
                                         const char* command) {
    lead_session_on(terminal, master);
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, nullptr);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
        run_and_report(command, report);
    }
    setpgid(job, job);
    int status = 0;
    while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
        [[maybe_unused]] auto written = write(report, "stopped\n", 8);
        kill(-job, SIGCONT);
    }
    _exit(0);
}

// A pseudo-terminal and a helper forked to use it (see above). Reports come in lines.
class TerminalSession {
public:
    using Helper = void (*)(const std::string&, int, int, const char*);

    TerminalSession() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        terminal_ = ptsname(master_);
    }
    ~TerminalSession() {
        if (helper_ > 0) finish();
        if (report_ >= 0) close(report_);
        if (master_ >= 0) close(master_);
    }

    bool available() const { return !terminal_.empty(); }
    pid_t helper() const { return helper_; }

    void start(Helper helper, const std::string& command) {
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        helper_ = fork();
        ASSERT_GE(helper_, 0);
        if (helper_ == 0) {
            close(report[0]);
            helper(terminal_, master_, report[1], command.c_str());
        }
        close(report[1]);
        report_ = report[0];
        reader_.emplace(report_);
    }

    bool read_line(std::string& line) { return reader_ && reader_->read_line(line); }
    void type(const char* keys) {
        EXPECT_EQ(write(master_, keys, strlen(keys)), ssize_t(strlen(keys)));
    }

    // Waits for the helper and gives its wait status. After a failure (`kill_first`), kills
    // the helper and the command's process group `group` first, so that nothing outlives the
    // test holding its output open.
    int finish(bool kill_first = false, pid_t group = 0) {
        if (kill_first && group > 0) kill(-group, SIGKILL);
        if (kill_first) kill(helper_, SIGKILL);
        int status = 0;
        waitpid(std::exchange(helper_, -1), &status, 0);
        return status;
    }

private:
    int master_ = -1;
    std::string terminal_;
    pid_t helper_ = -1;
    int report_ = -1;
    std::optional<LineReader> reader_;
};

// The first line a terminal command reports: the group of its shell and the terminal's
// foreground group, which tells where the command runs.
constexpr char report_groups[] = "cut -d' ' -f5,8 /proc/$$/stat; ";

TEST(ShellCommandRunner, HandsTheTerminalToTheCommandSoCtrlCReachesIt) {
    TerminalSession session;
    if (!session.available()) GTEST_SKIP() << "no pseudo-terminal available";
    session.start(run_on_terminal, std::string(report_groups) + "sleep 1000");

    std::string groups, outcome;
    bool got_groups = session.read_line(groups);
    pid_t group = 0, foreground = 0;
    std::istringstream(groups) >> group >> foreground;
    // Ctrl+C typed on the terminal, once the command's `sleep` runs.
    if (got_groups && group > 0 && runs_in_group(group, "sleep")) session.type("\x03");
    bool got_outcome = got_groups && session.read_line(outcome);
    pid_t helper = session.helper();
    int status = session.finish(!got_outcome, group);

    ASSERT_TRUE(got_groups) << groups;
    ASSERT_TRUE(got_outcome) << outcome;
    // While the command ran, its own group held the terminal.
    EXPECT_GT(group, 0);
    EXPECT_NE(group, helper);
    EXPECT_EQ(foreground, group);
    // Ctrl+C ended the command, not the helper, and the helper has the terminal back.
    EXPECT_EQ(outcome, "result 1 " + std::to_string(128 + SIGINT) + " 1\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ShellCommandRunner, CtrlZStopsTheCommandWithUsAndFgContinuesBoth) {
    TerminalSession session;
    if (!session.available()) GTEST_SKIP() << "no pseudo-terminal available";
    // The command finishes only once the test has seen the stop and made the file `go`, so
    // that the stop can't come too late, whatever the load.
    TempDir dir;
    const std::string go = dir.file("go");
    session.start(run_as_job_on_terminal, std::string(report_groups) + "until [ -e '" + go +
                                              "' ]; do sleep 0.1; done; echo done");

    std::string groups, stopped, done, outcome;
    bool got_groups = session.read_line(groups);
    pid_t group = 0, foreground = 0;
    std::istringstream(groups) >> group >> foreground;
    if (got_groups && group > 0 && runs_in_group(group, "sleep")) session.type("\x1a");
    // The job-control shell sees its job stop and continues it; the command then finishes.
    bool got_stop = got_groups && session.read_line(stopped);
    if (got_stop) testing::write_file(go, "");
    bool got_all = got_stop && session.read_line(done) && session.read_line(outcome);
    int status = session.finish(!got_all, group);

    ASSERT_TRUE(got_all) << groups << stopped << done << outcome;
    EXPECT_EQ(foreground, group);
    EXPECT_EQ(stopped, "stopped\n");
    EXPECT_EQ(done, "done\n");
    EXPECT_EQ(outcome, "result 0 0 1\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tarvok
