#pragma once
// Child processes: a shell command run through /bin/sh, its standard output and standard error
// handed to the caller chunk by chunk as they arrive. The logic above takes a CommandRunner, so
// a test can hand it a fake.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

// Receives a command's output while it runs. Each chunk holds the raw bytes of one read from
// one stream (at most 64 KiB, not split at lines or characters); chunks come in the order they
// were read. An exception thrown here stops the command and leaves run_shell.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void on_stdout(std::string_view chunk) = 0;
    virtual void on_stderr(std::string_view chunk) = 0;
};

struct CommandResult {
    // The shell's exit status, or 128 + the signal number when a signal ended it.
    int exit_status = 0;
    // Ctrl+C stopped the command: either it reached us and we stopped the command, or it came
    // through the terminal and SIGINT ended the shell. Everything read was delivered already.
    bool interrupted = false;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs `command` as `/bin/sh -c command`, delivers its output to `sink` and returns once
    // the command has ended and its output has been read to the end. Throws Error when the
    // command can't be started, and when it holds a NUL character (which no argument can).
    virtual CommandResult run_shell(const std::string& command, OutputSink& sink) = 0;
};

// How long stopping a command may take. Every signal goes to the command's whole process group.
struct StopTimings {
    // After Ctrl+C reached us: SIGINT at once, SIGTERM and SIGKILL after these times.
    std::chrono::milliseconds interrupt_to_term{2000};
    std::chrono::milliseconds interrupt_to_kill{5000};
    // After the shell has ended while processes it left behind still hold its pipes open: they
    // get SIGTERM once they have been silent this long...
    std::chrono::milliseconds leftover_quiet{1000};
    // ...or at the latest this long after the shell ended.
    std::chrono::milliseconds leftover_limit{5000};
    // From SIGTERM to SIGKILL when leftovers are stopped or a run is abandoned.
    std::chrono::milliseconds term_to_kill{1000};
    // After SIGKILL, how long we still read pipes that something outside the group holds open.
    std::chrono::milliseconds drain_after_kill{1000};
};

// The real runner. The command inherits our environment (less the variables withheld),
// working directory and standard input;
// its standard output and standard error are pipes, and no other descriptor of ours reaches
// it. It gets default signal dispositions and an empty signal mask, runs in a process group of
// its own, and dies with SIGKILL if we die. When standard input is a terminal whose foreground
// group is ours, the command's group holds the terminal while it runs, so Ctrl+C reaches it as
// in a shell, and Ctrl+Z stops it and us with it until the user's shell continues us (fg or
// bg); otherwise a recorded interrupt (lib/interrupt.h) is forwarded as SIGINT and then
// escalated, and the record is cleared. Nothing of the command's process group outlives the
// call. Must be called from the thread that lives as long as the process (the death signal
// follows the thread that started the child).
class ShellCommandRunner final : public CommandRunner {
public:
    explicit ShellCommandRunner(StopTimings timings = {}) : timings_(timings) {}
    // A runner whose commands never see the environment variables named in `withheld`.
    explicit ShellCommandRunner(std::vector<std::string> withheld, StopTimings timings = {})
        : timings_(timings), withheld_(std::move(withheld)) {}

    CommandResult run_shell(const std::string& command, OutputSink& sink) override;

private:
    StopTimings timings_;
    std::vector<std::string> withheld_;
};

}  // namespace tarvok
