/*
 * Starts a program on a pseudo-terminal and lets a reader thread gather all it writes into output_
 * until the terminal closes. wait_for sleeps on changed_ and searches that text; mutex_ guards
 * output_ and closed_, which the two threads share. A test passes the offset from one wait_for as
 * the start of the next, so that it does not match old output again. wait_exit reaps the program
 * and clears pid_, which leaves the destructor nothing to kill.
 */
#include "support/pty_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tarvok::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 60s;

}  // namespace

PtySession::PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd, int columns, int rows,
                       const std::optional<std::string>& piped_input) {
    // Stays -1 when no pipe is wanted. With O_CLOEXEC the child's copies of both ends close at
    // execve; if it kept the writing end, the program would never see the end of its own input.
    int input[2] = {-1, -1};
    if (piped_input && pipe2(input, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed: " << errno;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
        ADD_FAILURE() << "forkpty failed: " << errno;
        return;
    }
    if (pid_ == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // The copy made by dup2 does not inherit close-on-exec, so standard input survives execve.
        if (input[0] >= 0 && dup2(input[0], STDIN_FILENO) < 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and buffered output that the child copied from the test.
        _exit(127);
    }
    reader_ = std::thread([this] { read_all(); });
    if (input[0] >= 0) {
        // With this end closed here, writes fail once the program is gone, which ends the writing
        // thread below.
        close(input[0]);
        // A program that stops reading early must not take the test down with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        // The pipe holds 64 KiB; larger inputs are written while the program reads.
        std::thread([fd = input[1], bytes = *piped_input] {
            // The thread is detached and may outlive the session, so it uses only its own copies
            // of the bytes and the descriptor.
            std::string_view rest = bytes;
            while (!rest.empty()) {
                const ssize_t written = write(fd, rest.data(), rest.size());
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
            // This is what gives the program its end of input, after a failed write too.
            close(fd);
        }).detach();
    }
}

PtySession::~PtySession() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Killing the program first lets the reader's read fail and its loop end. The master is closed
    // last because the reader uses it until the join.
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
}

void PtySession::read_all() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        // EIO: every process that had the terminal open has ended.
        if (got <= 0) {
            closed_ = true;
            changed_.notify_all();
            return;
        }
        output_.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
}

std::size_t PtySession::wait_for(std::string_view text, std::size_t from) {
    std::unique_lock lock(mutex_);
    std::size_t at = std::string::npos;
    // The search comes before the look at closed_, so a text that arrives just before the program
    // ends is still found. With "$ ready" as output, waiting for "ready" finds it at 2 and returns
    // 7.
    const bool seen = changed_.wait_for(lock, patience, [&] {
        at = output_.find(text, from);
        return at != std::string::npos || closed_;
    });
    if (!seen || at == std::string::npos) {
        ADD_FAILURE() << "never saw \"" << text << "\" in:\n" << output_;
        return std::string::npos;
    }
    return at + text.size();
}

void PtySession::type(std::string_view bytes) {
    // A write may take only part of the bytes, so the rest is sent again.
    while (!bytes.empty()) {
        const ssize_t written = write(master_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "cannot type on the terminal: " << errno;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

int PtySession::wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
        // waitpid has no time limit of its own, so it is polled without blocking until the
        // deadline.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end; its output:\n" << output();
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Once reaped, the number may belong to another process, which the destructor must not kill.
    pid_ = -1;
    if (reader_.joinable()) reader_.join();  // the terminal's output to its end
    // A program ended by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string PtySession::output() {
    std::lock_guard lock(mutex_);
    return output_;
}

// Only a CR directly before an LF goes: "a\r\nb\rc" becomes "a\nb\rc".
std::string without_carriage_returns(std::string bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) out += bytes[i];
    return out;
}

}  // namespace tarvok::testing
