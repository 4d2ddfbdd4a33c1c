#pragma once
// Shared helpers for the tests: temporary directories, files, child processes and the
// reference interpreter.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

namespace tarvok::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// `bytes` written as lowercase hexadecimal digits, two a byte.
std::string to_hex(std::string_view bytes);
// The stream pickle_dump writes for `list`.
std::string dumped(const Json& list);

// A commented configuration file (packaging/) with every "#NAME=value" line uncommented, the
// rest as it stands: the settings it shows, ready for parse_env_file.
std::string uncommented_settings(std::string_view text);
void write_file(const std::string& path, std::string_view bytes);
bool file_exists(const std::string& path);

struct ProcessResult {
    int exit_code = -1;  // the exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs `argv` with exactly the environment `env` ("NAME=value" entries), writes `input` to its
// standard input and then closes it, and collects both outputs. Kills it after `timeout_s`.
// `on_started` gets the child's process id as soon as it runs.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::string_view input = {}, const std::string& cwd = {},
                          int timeout_s = 60, const std::function<void(pid_t)>& on_started = {});

// Runs the reference interpreter on `script`, with `input` on its standard input, and
// returns its standard output. Fails the current test when the script fails.
std::string run_python(std::string_view script, std::string_view input = {});

// The built zib run with a home of its own. The environment holds only HOME, PATH, LANG,
// TARVOK_CONFIG (a file in the home that does not exist unless a test writes it) and `env`.
struct ZibHome {
    TempDir home;
    std::map<std::string, std::string> env;

    std::string config_path() const { return home.file("tarvok.cfg"); }
    std::string tarvok_dir() const { return home.file(".tarvok"); }
    std::string history_path() const { return home.file(".tarvok/conversation_history.pickle"); }

    // The directory ~/.tarvok, created private (as zib creates it) when missing.
    void create_tarvok_dir() const;

    ProcessResult run(const std::vector<std::string>& args, std::string_view input = {}) const;

    // The environment run() gives zib ("NAME=value" entries), and its command line.
    std::vector<std::string> environment() const;
    std::vector<std::string> command(const std::vector<std::string>& args) const;
};

// The history file of `home` as the reference interpreter reads it, as JSON text made by
// json.dumps (or "MISSING" when there is no file).
std::string history_as_json(const ZibHome& home);

// Writes `json_text` (a list) as the history file of `home`, pickled by the reference
// interpreter with `protocol`.
void write_history(const ZibHome& home, std::string_view json_text, int protocol = 4);

}  // namespace tarvok::testing
