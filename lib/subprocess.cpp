#include "lib/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/file_descriptor.h"
#include "lib/interrupt.h"

namespace tarvok {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t chunk_size = 64 * 1024;
// How often we look for the shell's end when the kernel gives no descriptor to wait on.
constexpr milliseconds exit_check_interval{50};
// How often we look whether the command's process group has emptied while stopping leftovers.
constexpr milliseconds group_check_interval{20};
constexpr char shell_path[] = "/bin/sh";

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

// When we were started with standard streams closed, a pipe end can land on 0, 1 or 2; the
// child's dup2 onto those numbers would then clobber it (or keep its close-on-exec flag).
FileDescriptor above_standard_streams(FileDescriptor fd, std::string_view purpose) {
    if (fd.get() > STDERR_FILENO) return fd;
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        throw Error("cannot create a pipe for " + std::string(purpose) + ": " + error_text(errno));
    return FileDescriptor(moved);
}

Pipe make_pipe(std::string_view purpose) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw Error("cannot create a pipe for " + std::string(purpose) + ": " + error_text(errno));
    Pipe pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
    pipe.read_end = above_standard_streams(std::move(pipe.read_end), purpose);
    pipe.write_end = above_standard_streams(std::move(pipe.write_end), purpose);
    return pipe;
}

sigset_t signal_set(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) sigaddset(&set, signal);
    return set;
}

sigset_t all_signals() {
    sigset_t set;
    sigfillset(&set);
    return set;
}

// Blocks signals in this thread while alive and restores the previous mask afterwards.
class SignalBlock {
public:
    explicit SignalBlock(const sigset_t& signals) {
        pthread_sigmask(SIG_BLOCK, &signals, &previous_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
};

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// The started shell. Its process id is also the id of the process group that holds the whole
// command. Move-only; the destructor of a shell that has not been reaped stops the group
// (SIGTERM, a grace, SIGKILL) and reaps the shell.
class ChildProcess {
public:
    ChildProcess(pid_t pid, milliseconds grace)
        : pid_(pid),
          exit_watch_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))),
          grace_(grace) {}
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          wait_status_(other.wait_status_),
          exit_watch_(std::move(other.exit_watch_)),
          grace_(other.grace_) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
            wait_status_ = other.wait_status_;
            exit_watch_ = std::move(other.exit_watch_);
            grace_ = other.grace_;
        }
        return *this;
    }

    // A descriptor that becomes readable when the shell has ended, or -1 when the kernel
    // offers none (then try_wait() has to be asked from time to time).
    int exit_watch() const { return exit_watch_.get(); }

    // Reaps the shell if it has ended, without blocking; gives its wait status once it has.
    std::optional<int> try_wait() {
        if (!wait_status_) reap(WNOHANG);
        return wait_status_;
    }

    // True when the shell has been stopped (Ctrl+Z, SIGSTOP) and not yet continued. Reaps it
    // instead when it has ended.
    bool stopped() {
        if (wait_status_) return false;
        int status = 0;
        pid_t got;
        do got = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
        while (got < 0 && errno == EINTR);
        if (got == pid_ && WIFSTOPPED(status)) return true;
        if (got == pid_) {
            wait_status_ = status;
            exit_watch_.reset();
        }
        return false;
    }

    // Blocks until the shell has ended; gives its wait status.
    int wait() {
        while (!wait_status_) reap(0);
        return *wait_status_;
    }

    // Waits at most `timeout` for the shell to end; true when it has.
    bool wait_for(Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        while (!try_wait()) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            if (exit_watch_.is_open()) {
                pollfd watch{exit_watch_.get(), POLLIN, 0};
                auto ms = std::chrono::ceil<milliseconds>(left).count();
                ::poll(&watch, 1, static_cast<int>(ms));
            } else {
                std::this_thread::sleep_for(std::min<Clock::duration>(left, milliseconds(10)));
            }
        }
        return true;
    }

    // Sends `signal` to the command's process group (0 only asks whether it has members).
    // False when no process is left to receive it.
    bool signal_group(int signal) const {
        if (pid_ <= 0) return false;
        if (::kill(-pid_, signal) == 0) return true;
        // The group is made right after fork; until then only the shell itself exists.
        return !wait_status_ && ::kill(pid_, signal) == 0;
    }

private:
    void reap(int options) {
        int status = 0;
        pid_t got;
        do got = ::waitpid(pid_, &status, options);
        while (got < 0 && errno == EINTR);
        if (got == pid_) {
            wait_status_ = status;
        } else if (got < 0) {
            // ECHILD: someone made the kernel reap it for us (SIGCHLD ignored). Its status is
            // lost; report a failure rather than success.
            wait_status_ = 255 << 8;
        }
        if (wait_status_) exit_watch_.reset();
    }

    void stop() noexcept {
        if (pid_ <= 0 || wait_status_) return;
        signal_group(SIGTERM);
        wait_for(grace_);
        signal_group(SIGKILL);  // whatever of the group is left, the shell too if it held on
        wait();
    }

    pid_t pid_ = -1;
    std::optional<int> wait_status_;
    FileDescriptor exit_watch_;
    milliseconds grace_;
};

// While active, the command's process group is the terminal's foreground group, so Ctrl+C and
// the terminal's other signals reach the command and not us. Gives the terminal back when
// destroyed, on every path.
class TerminalHandOver {
public:
    TerminalHandOver() = default;
    ~TerminalHandOver() {
        if (active_) take_back();
    }
    TerminalHandOver(const TerminalHandOver&) = delete;
    TerminalHandOver& operator=(const TerminalHandOver&) = delete;

    // Only a terminal whose foreground group is ours is ours to hand over.
    static bool possible() { return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp(); }

    void hand_to(pid_t group) {
        SignalBlock block(signal_set({SIGTTOU}));
        // May fail when the shell has already ended; the child may have handed the terminal
        // over itself before that, so it is taken back in any case.
        tcsetpgrp(STDIN_FILENO, group);
        active_ = true;
    }

    void take_back() {
        // We are a background group now: taking the terminal back would stop us with SIGTTOU.
        SignalBlock block(signal_set({SIGTTOU}));
        tcsetpgrp(STDIN_FILENO, getpgrp());
        active_ = false;
    }

private:
    bool active_ = false;
};

// Set by the SIGCHLD handler, which is installed while a command holds the terminal: the shell
// has stopped, continued or ended.
volatile sig_atomic_t child_changed = 0;

void note_child_change(int) { child_changed = 1; }

// Installs `handler` for `signal` while alive; restores the previous action afterwards.
class SignalHandler {
public:
    SignalHandler(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, &previous_);
    }
    ~SignalHandler() { sigaction(signal_, &previous_, nullptr); }
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

// Everything the child needs, prepared before fork: between fork and exec it may only make
// async-signal-safe calls, so nothing there allocates.
struct ChildPlan {
    const char* const* argv;
    const char* const* envp;
    int stdout_fd;
    int stderr_fd;
    int report_fd;  // gets errno when the shell can't be started; closed by a successful exec
    bool take_terminal;
    pid_t parent;
    int descriptor_limit;
};

int descriptor_limit() {
    constexpr rlim_t most = 65536;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > most) return most;
    return static_cast<int>(limit.rlim_cur);
}

[[noreturn]] void fail_start(const ChildPlan& plan, int error) {
    [[maybe_unused]] auto written = ::write(plan.report_fd, &error, sizeof error);
    _exit(127);
}

[[noreturn]] void become_shell(const ChildPlan& plan) {
    // Every signal is blocked (the parent blocked them around fork), so none of our handlers
    // runs here. Dispositions go back to their defaults: a command must not inherit our
    // ignored SIGPIPE or our SIGINT handling, nor anything ignored by whoever started us.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        if (sigaction(signal, &default_action, nullptr) == 0) continue;
        // The C library refuses the real-time signals it keeps for itself, yet an ignored one
        // is inherited all the same. A zeroed kernel sigaction means SIG_DFL on every
        // architecture, whatever the order of its fields.
        std::array<unsigned long, 8> zeroed{};
        syscall(SYS_rt_sigaction, signal, zeroed.data(), nullptr, (NSIG - 1) / 8);
    }

    setpgid(0, 0);
    if (plan.take_terminal) tcsetpgrp(STDIN_FILENO, getpid());  // SIGTTOU is blocked here

    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parent) _exit(127);  // we died before the death signal was armed

    if (dup2(plan.stdout_fd, STDOUT_FILENO) < 0 || dup2(plan.stderr_fd, STDERR_FILENO) < 0)
        fail_start(plan, errno);
    // Our own descriptors are close-on-exec already; this also covers those opened elsewhere
    // in the program without the flag (log files, sockets).
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = STDERR_FILENO + 1; fd < plan.descriptor_limit; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(shell_path, const_cast<char* const*>(plan.argv), const_cast<char* const*>(plan.envp));
    fail_start(plan, errno);
}

// Our environment less the variables named in `withheld`, as exec wants it (null at the end).
// The entries point into the environment itself, which nothing changes while a command runs.
std::vector<const char*> environment_without(const std::vector<std::string>& withheld) {
    std::vector<const char*> kept;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::find(withheld.begin(), withheld.end(), name) == withheld.end())
            kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

// Waits until the child has exec'd (the report pipe closes) or reported why it couldn't.
int read_start_report(const FileDescriptor& report) {
    int error = 0;
    size_t got = 0;
    while (got < sizeof error) {
        ssize_t n = ::read(report.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof error ? error : 0;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Reads both pipes until they end, watches for the shell's end and for Ctrl+C, and stops the
// command's process group when it has to:
// - Ctrl+C reached us: SIGINT, then SIGTERM and SIGKILL at the interrupt timings.
// - The shell has ended but processes it left hold the pipes open: SIGTERM once they have been
//   silent for leftover_quiet (at the latest leftover_limit after the shell's end), SIGKILL
//   term_to_kill later.
// - After SIGKILL, pipes still open after drain_after_kill are held by something outside the
//   group; we stop reading them.
// - When the pipes have ended and the shell with them, members of the group that remain
//   (backgrounded with their output elsewhere) get SIGTERM and, term_to_kill later, SIGKILL.
class Supervisor {
public:
    // `terminal` is the hand-over when the command holds the terminal, or null.
    Supervisor(ChildProcess& child, pid_t group, TerminalHandOver* terminal, FileDescriptor out,
               FileDescriptor err, OutputSink& sink, const StopTimings& timings,
               const sigset_t& wait_mask)
        : child_(child),
          group_(group),
          terminal_(terminal),
          out_(std::move(out)),
          err_(std::move(err)),
          sink_(sink),
          timings_(timings),
          wait_mask_(wait_mask),
          buffer_(chunk_size) {}

    CommandResult run() {
        for (;;) {
            auto now = Clock::now();
            if (interrupt_requested()) {
                clear_interrupt();
                take_interrupt(now);
            }
            if (terminal_ && child_changed) {
                child_changed = 0;
                if (child_.stopped()) stop_with_command();
            }
            send_due_signals(now);
            if (give_up_at_ && now >= *give_up_at_ && wait_status_) {
                out_.reset();
                err_.reset();
            }
            if (wait_status_ && !pipes_open()) break;
            wait_for_events();
        }
        stop_leftovers();

        if (WIFSIGNALED(*wait_status_) && WTERMSIG(*wait_status_) == SIGINT) interrupted_ = true;
        if (interrupted_) clear_interrupt();
        return {exit_status_of(*wait_status_), interrupted_};
    }

private:
    bool pipes_open() const { return out_.is_open() || err_.is_open(); }

    // The command was stopped while it held the terminal (Ctrl+Z, or a stop signal): we stop
    // too, so that the shell that started us gets the terminal back and sees its job stopped,
    // and we continue the command when we are continued. When we come back in the foreground
    // (fg) the command gets the terminal again; in the background (bg) it runs without it. In
    // an orphaned process group, where nobody could continue us, the stop passes us by and the
    // command goes on at once.
    void stop_with_command() {
        terminal_->take_back();
        ::kill(0, SIGTSTP);
        if (TerminalHandOver::possible()) terminal_->hand_to(group_);
        child_.signal_group(SIGCONT);
    }

    void take_interrupt(Clock::time_point now) {
        if (interrupted_) return;  // already being stopped
        interrupted_ = true;
        if (term_sent_) return;
        child_.signal_group(SIGINT);
        term_at_ = earliest(term_at_, now + timings_.interrupt_to_term);
        kill_at_ = earliest(kill_at_, now + timings_.interrupt_to_kill);
    }

    // When leftovers holding the pipes after the shell's end are due for SIGTERM.
    std::optional<Clock::time_point> leftover_deadline() const {
        if (!wait_status_ || !pipes_open()) return std::nullopt;
        auto quiet_from = std::max(last_output_at_, shell_ended_at_);
        return std::min(quiet_from + timings_.leftover_quiet,
                        shell_ended_at_ + timings_.leftover_limit);
    }

    void send_due_signals(Clock::time_point now) {
        if (!term_sent_) {
            auto at = earliest(term_at_, leftover_deadline());
            if (at && now >= *at) {
                child_.signal_group(SIGTERM);
                term_sent_ = true;
                kill_at_ = earliest(kill_at_, now + timings_.term_to_kill);
            }
        }
        if (!kill_sent_ && kill_at_ && now >= *kill_at_) {
            child_.signal_group(SIGKILL);
            kill_sent_ = true;
            give_up_at_ = now + timings_.drain_after_kill;
        }
    }

    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> next;
        if (!term_sent_) next = earliest(term_at_, leftover_deadline());
        if (!kill_sent_) next = earliest(next, kill_at_);
        if (wait_status_) next = earliest(next, give_up_at_);
        if (!wait_status_ && child_.exit_watch() < 0)
            next = earliest(next, Clock::now() + exit_check_interval);
        return next;
    }

    void wait_for_events() {
        std::array<pollfd, 3> fds{};
        size_t count = 0;
        auto watch = [&](int fd) -> pollfd* {
            if (fd < 0) return nullptr;
            fds[count] = {fd, POLLIN, 0};
            return &fds[count++];
        };
        pollfd* out = watch(out_.get());
        pollfd* err = watch(err_.get());
        pollfd* exit = wait_status_ ? nullptr : watch(child_.exit_watch());

        timespec timeout{};
        timespec* timeout_arg = nullptr;
        if (auto deadline = next_deadline()) {
            auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            timeout.tv_sec = static_cast<time_t>(seconds.count());
            timeout.tv_nsec = static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
            timeout_arg = &timeout;
        }

        // SIGINT is unblocked only while we sleep here, so an interrupt either arrived before
        // (and run() saw it) or ends this wait with EINTR.
        if (ppoll(fds.data(), count, timeout_arg, &wait_mask_) < 0) {
            if (errno == EINTR) return;
            throw Error("cannot wait for the command: " + error_text(errno));
        }

        // At most one chunk from each stream per round keeps the two in step.
        if (out && out->revents) read_chunk(out_, true);
        if (err && err->revents) read_chunk(err_, false);
        if (!wait_status_ && (exit == nullptr || exit->revents)) {
            wait_status_ = child_.try_wait();
            if (wait_status_) shell_ended_at_ = Clock::now();
        }
    }

    void read_chunk(FileDescriptor& pipe, bool is_stdout) {
        ssize_t got;
        do got = ::read(pipe.get(), buffer_.data(), buffer_.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) throw Error("cannot read the command's output: " + error_text(errno));
        if (got == 0) {
            pipe.reset();
            return;
        }
        last_output_at_ = Clock::now();
        std::string_view chunk(buffer_.data(), static_cast<size_t>(got));
        if (is_stdout)
            sink_.on_stdout(chunk);
        else
            sink_.on_stderr(chunk);
    }

    void stop_leftovers() {
        if (kill_sent_ || !child_.signal_group(0)) return;
        if (!term_sent_) child_.signal_group(SIGTERM);
        auto deadline = Clock::now() + timings_.term_to_kill;
        while (child_.signal_group(0) && Clock::now() < deadline)
            std::this_thread::sleep_for(group_check_interval);
        child_.signal_group(SIGKILL);
    }

    ChildProcess& child_;
    pid_t group_;
    TerminalHandOver* terminal_;
    FileDescriptor out_;
    FileDescriptor err_;
    OutputSink& sink_;
    const StopTimings& timings_;
    sigset_t wait_mask_;
    std::vector<char> buffer_;

    bool interrupted_ = false;
    std::optional<int> wait_status_;
    Clock::time_point shell_ended_at_{};
    Clock::time_point last_output_at_{};
    std::optional<Clock::time_point> term_at_;
    std::optional<Clock::time_point> kill_at_;
    std::optional<Clock::time_point> give_up_at_;
    bool term_sent_ = false;
    bool kill_sent_ = false;
};

}  // namespace

CommandResult ShellCommandRunner::run_shell(const std::string& command, OutputSink& sink) {
    // SIGINT stays blocked except while ppoll sleeps, so an interrupt can't slip in between
    // looking at the record and going to sleep.
    // SIGCHLD likewise, while the command holds the terminal and may be stopped from there.
    SignalBlock interrupt_block(signal_set({SIGINT, SIGCHLD}));

    // An argument ends at its first NUL byte: the shell would run only part of the command.
    if (command.find('\0') != std::string::npos)
        throw Error("cannot run a command that contains a NUL character");

    Pipe out = make_pipe("the command's standard output");
    Pipe err = make_pipe("the command's standard error");
    Pipe report = make_pipe("starting the command");

    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const std::vector<const char*> envp = environment_without(withheld_);
    const ChildPlan plan{argv,
                         envp.data(),
                         out.write_end.get(),
                         err.write_end.get(),
                         report.write_end.get(),
                         TerminalHandOver::possible(),
                         getpid(),
                         descriptor_limit()};

    pid_t pid;
    int fork_error = 0;
    {
        // Until the child has reset its dispositions, a signal would run our handlers there.
        SignalBlock everything(all_signals());
        pid = fork();
        if (pid == 0) become_shell(plan);
        fork_error = errno;
    }
    if (pid < 0)
        throw Error("cannot start " + std::string(shell_path) + ": " + error_text(fork_error));

    ChildProcess child(pid, timings_.term_to_kill);
    out.write_end.reset();
    err.write_end.reset();
    report.write_end.reset();
    // The child does the same: whichever comes first, the group exists before the shell runs.
    setpgid(pid, pid);
    TerminalHandOver terminal;  // declared after the child: gives the terminal back first
    std::optional<SignalHandler> stop_watch;
    sigset_t wait_mask = interrupt_block.previous();
    if (plan.take_terminal) {
        child_changed = 0;
        stop_watch.emplace(SIGCHLD, note_child_change);
        sigdelset(&wait_mask, SIGCHLD);
        terminal.hand_to(pid);
    }

    if (int error = read_start_report(report.read_end); error != 0) {
        child.wait();
        throw Error("cannot start " + std::string(shell_path) + ": " + error_text(error));
    }
    report.read_end.reset();

    Supervisor supervisor(child, pid, plan.take_terminal ? &terminal : nullptr,
                          std::move(out.read_end), std::move(err.read_end), sink, timings_,
                          wait_mask);
    return supervisor.run();
}

}  // namespace tarvok
