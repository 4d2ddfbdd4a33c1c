/*
 * Runs child programs with captured input and output, and manages the scratch files and
 * directories that tests work on. run_process does the real work: it feeds standard input and
 * drains both outputs in one poll loop, then reaps the child. run_python calls it with the
 * reference interpreter and ZibHome::run with zib, whose working directory is the temporary home.
 * The history helpers go through run_python, so Python's pickle rather than the project's own
 * reads and writes the history file. Failed set-up steps throw, while a failing Python script
 * marks the current test as failed and lets it go on.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/env_file.h"
#include "lib/pickle.h"

namespace tarvok::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the pattern
    // has to be a writable string.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvok-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // This has to happen before the iterator advances, because advancing is what opens the
        // directory and descends into it.
        if (it->is_directory(ignored)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes. 0xAF
    // gives digits[10] and digits[15], so "af".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string dumped(const Json& list) {
    std::string out;
    pickle_dump(list, out);
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    struct stat info;
    // lstat does not follow symbolic links, so a link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &info) == 0;
}

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Output is collected until both pipes reach end of file, and only then is the child waited for.
// `argv` must not be empty, and its first entry is used as a path, without a search through PATH.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::string_view input, const std::string& cwd, int timeout_s,
                          const std::function<void(pid_t)>& on_started) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own standard input, it would never see end of file there. The copies dup2
    // makes on 0, 1 and 2 do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args, envp;
    // The pointers refer to the caller's strings, which outlive the spawn call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: while it held a write end, reading that
    // output would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
    // The callback runs on this thread before any input is written or output read, and before the
    // timeout starts counting.
    if (on_started) on_started(pid);

    // Writing stdin may fail with EPIPE when the child exits early; that is no test failure.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // Set after the spawn, since an ignored signal stays ignored across exec and the child would
    // otherwise inherit that.
    sigaction(SIGPIPE, &ignore, &previous);

    // A blocking write of a large input could stall on a full pipe while the child stalls on its
    // own full output pipe, and neither would move again.
    set_nonblocking(in_pipe[1]);
    ProcessResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool killed = false;
    char buffer[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // Waking at least every 200 ms lets the deadline be checked even when the child is silent.
        int ready = poll(fds, n, 200);
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        // After a timeout or an interrupted poll there are no events to handle.
        if (ready <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // An error such as EPIPE counts as everything written, so the next test closes the
                // pipe. EAGAIN leaves the rest for a later round.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t r = read(fd, buffer, sizeof buffer);
            if (r > 0) {
                (fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || errno != EAGAIN) {
                // At end of file or on a real error the descriptor becomes -1, which drops it from
                // the next poll; the loop ends once both outputs are there.
                close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    // Still open when the child closed both outputs before taking all its input.
    if (in_fd >= 0) close(in_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &previous, nullptr);
    // A child killed at the deadline by SIGKILL, signal 9, reports 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string run_python(std::string_view script, std::string_view input) {
    auto result =
        run_process({TARVOK_PYTHON, "-c", std::string(script)},
                    {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"}, input);
    EXPECT_EQ(result.exit_code, 0) << "python failed: " << result.err;
    return result.out;
}

ProcessResult ZibHome::run(const std::vector<std::string>& args, std::string_view input) const {
    return run_process(command(args), environment(), input, home.path());
}

std::vector<std::string> ZibHome::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TARVOK_ZIB};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> ZibHome::environment() const {
    std::map<std::string, std::string> all = {
        {"HOME", home.path()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
        {"TARVOK_CONFIG", config_path()},
    };
    // Entries of `env` replace defaults of the same name, so each name reaches the child once.
    for (const auto& [name, value] : env) all[name] = value;
    std::vector<std::string> envp;
    for (const auto& [name, value] : all) envp.push_back(name + "=" + value);
    return envp;
}

void ZibHome::create_tarvok_dir() const {
    // A directory that already exists is accepted and keeps its mode.
    if (mkdir(tarvok_dir().c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + tarvok_dir());
}

std::string history_as_json(const ZibHome& home) {
    if (!file_exists(home.history_path())) return "MISSING";
    // The path is pasted into a single-quoted Python literal, so it must hold no quote or
    // backslash.
    return run_python(
        "import json, pickle, sys\n"
        "sys.stdout.write(json.dumps(pickle.load(open(sys.argv[1] if len(sys.argv) > 1 else '" +
        home.history_path() + "', 'rb'))))");
}

void write_history(const ZibHome& home, std::string_view json_text, int protocol) {
    home.create_tarvok_dir();
    run_python(
        "import json, pickle, sys\n"
        "data = json.loads(sys.stdin.read())\n"
        "open('" +
            home.history_path() +
            "', 'wb').write(pickle.dumps(data, protocol=" + std::to_string(protocol) + "))",
        json_text);
}

std::string uncommented_settings(std::string_view text) {
    std::string uncommented;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t equals = line.find('=');
        // For "#NAME=value", `equals` is 5 and the four characters after the hash are tested as a
        // name. The earlier conditions guarantee that `equals` is at least 1, so the subtraction
        // cannot wrap.
        const bool setting = line.size() > 1 && line[0] == '#' &&
                             equals != std::string_view::npos &&
                             is_env_name(line.substr(1, equals - 1));
        // Every line gets a line feed, even a last one that had none.
        uncommented.append(setting ? line.substr(1) : line).append("\n");
    }
    return uncommented;
}

}  // namespace tarvok::testing
