#pragma once
// A program run on a pseudo-terminal that the test reads while it runs: wait for a text on the
// screen, type, press Ctrl+C, wait for the end.

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvok::testing {

class PtySession {
public:
    // Starts `argv` with exactly the environment `env` in `cwd`, on a new pseudo-terminal of
    // `columns` x `rows` that is its controlling terminal, standard input, output and error;
    // or, with `piped_input`, with standard input a pipe that holds those bytes and then ends.
    PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd, int columns = 80, int rows = 24,
               const std::optional<std::string>& piped_input = std::nullopt);
    // Kills the program if it still runs.
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Waits until the output from `from` on holds `text` and returns the offset just past it.
    // Fails the test (and returns npos) when the program ends first or 60 seconds pass.
    std::size_t wait_for(std::string_view text, std::size_t from = 0);
    // Types `bytes` on the terminal, as a user would.
    void type(std::string_view bytes);
    // Waits for the program to end and returns its exit status (128 + signal number for a
    // signal); kills it and fails the test after 60 seconds.
    int wait_exit();
    // Everything the program wrote so far (the terminal writes each line feed as CR LF).
    std::string output();

private:
    void read_all();

    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool closed_ = false;
};

// `bytes` with the terminal's CR LF written back as LF.
std::string without_carriage_returns(std::string bytes);

}  // namespace tarvok::testing
