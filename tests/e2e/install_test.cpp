// What we ship: the installed tree, the Debian package, the manual page, the example
// configuration file and the shell completions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/colors.h"
#include "app/config.h"
#include "lib/env_file.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace tarvok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests the shipped files by installing, unpacking and running them, then comparing them with
// their sources. Tools of the machine go through run_tool, which finds them by name and passes a
// small fixed environment to run_process. The Package tests share one cpack run, whose output
// directory and result live in static members; each test picks its package by file name prefix.
// The manual page and the example configuration are held against the same lists of setting names,
// and the completions are run or parsed by their own shells.
const std::string source_dir = TARVOK_SOURCE_DIR;
// This is a whole environment entry, name included, ready for the env lists below. find_program
// searches the same directories in the same order, so change both together.
const std::string search_path = "PATH=/usr/local/bin:/usr/bin:/bin";

// Every setting of the configuration file, and the two that only the environment gives.
const std::vector<std::string> file_settings = {
    "TARVOK_DIALOGUE_API",
    "TARVOK_DIALOGUE_API_VER",
    "TARVOK_KEY",
    "MAX_REQUEST_TOKENS",
    "OS_TYPE",
    "TARVOK_TIMEOUT",
    "TARVOK_SEARCH_API",
    "TARVOK_SEARCH_API_VER",
    "BRAVE_API_KEY",
    "BRAVE_SEARCH_API",
    "LOG_LEVEL",
    "EXTENSIVE_DEBUG_LOG",
    "TARVOK_AUDIT",
    "TARVOK_RENDER",
    "TARVOK_MASK_SECRETS",
    "TARVOK_CONFIRM_DANGER",
    "COLOR_STANDARD",
    "COLOR_REQUEST",
    "COLOR_PLUGIN_OUTPUT",
    "COLOR_CONCLUSION",
};
// These stay apart from file_settings because the example configuration must list exactly the
// file's settings, while the manual page has to document both groups.
const std::vector<std::string> environment_settings = {"NO_COLOR", "TARVOK_CONFIG", "TERM"};

// The full path of `name` on the usual search path, or "" when it is not there.
std::string find_program(const std::string& name) {
    // The first match wins, so a tool in /usr/local/bin hides one in /usr/bin. Each directory ends
    // in a slash because the name is appended directly.
    for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Runs a tool of the machine by name with a plain environment; fails the test when it is
// missing (scripts/install-deps installs every tool these tests use).
ProcessResult run_tool(const std::string& name, std::vector<std::string> args,
                       const std::vector<std::string>& env = {search_path, "LANG=C.UTF-8"},
                       int timeout_s = 60) {
    const std::string path = find_program(name);
    if (path.empty()) {
        // ADD_FAILURE records the failure but does not stop the test, so callers carry on with an
        // empty result and may report further mismatches.
        ADD_FAILURE() << name << " is not installed; scripts/install-deps installs it";
        return {};
    }
    // The program's path goes in front as the first argument. args was taken by value, so the
    // caller's list is not changed.
    args.insert(args.begin(), path);
    return run_process(args, env, {}, {}, timeout_s);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line break adds no empty last line: "a\nb\n" gives two lines, and an empty text
    // gives none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The regular files under `root`, as paths relative to it.
std::set<std::string> files_under(const std::string& root) {
    std::set<std::string> files;
    // The iterator throws when root does not exist, so the install test asserts the exit code of
    // cmake before it calls this.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.insert(std::filesystem::relative(entry.path(), root).string());
    return files;
}

// -dc writes the text to standard output and leaves the compressed file in place. The exit code is
// not passed on; a failure shows up as a text that differs.
std::string gunzip(const std::string& path) { return run_tool("gzip", {"-dc", path}).out; }

// The installed zib's -v, run with a home of its own.
void expect_version_runs(const std::string& zib) {
    // The new home holds no history, so no topic line comes before the version, and TARVOK_CONFIG
    // names a file that is not created here.
    TempDir home;
    auto result = run_process(
        {zib, "-v"}, {"HOME=" + home.path(), search_path, "TARVOK_CONFIG=" + home.file("none")});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "\nTarvok client version: V2.2-97\n");
}

TEST(InstallTree, DestdirInstallHoldsTheProgramItsDocumentationAndCompletions) {
    // The second prefix shows that the installed paths follow the prefix and are not fixed to
    // /usr.
    for (const std::string prefix : {"/usr", "/opt/zib"}) {
        SCOPED_TRACE(prefix);
        TempDir stage;
        // cmake puts DESTDIR in front of the prefix, so /usr/bin/zib lands in the stage directory
        // under usr/bin/zib and the machine itself stays untouched.
        auto install = run_tool("cmake", {"--install", TARVOK_BUILD_DIR, "--prefix", prefix},
                                {search_path, "DESTDIR=" + stage.path()});
        ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

        const std::string root = stage.path() + prefix;
        const std::set<std::string> expected = {
            "bin/zib",
            "share/man/man1/zib.1.gz",
            "share/bash-completion/completions/zib",
            "share/zsh/vendor-completions/_zib",
            "share/doc/zib/tarvok.cfg.example",
        };
        // This counts the files of the whole stage, while the next check looks only below the
        // prefix. If both hold, the five expected files are there and no other file lies
        // elsewhere.
        EXPECT_EQ(files_under(stage.path()).size(), expected.size())
            << "nothing is installed outside the prefix, /etc included";
        EXPECT_EQ(files_under(root), expected);

        // The page is compared after decompression, since compressed bytes can differ for the same
        // text.
        EXPECT_EQ(gunzip(root + "/share/man/man1/zib.1.gz"), read_file(source_dir + "/doc/zib.1"));
        EXPECT_EQ(read_file(root + "/share/bash-completion/completions/zib"),
                  read_file(source_dir + "/completions/zib.bash"));
        EXPECT_EQ(read_file(root + "/share/zsh/vendor-completions/_zib"),
                  read_file(source_dir + "/completions/_zib"));

        const EnvFile example =
            parse_env_file(read_file(root + "/share/doc/zib/tarvok.cfg.example"));
        EXPECT_TRUE(example.entries.empty()) << "the example sets nothing";
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(example.problems.empty()) << "line " << example.problems.front().line;

        expect_version_runs(root + "/bin/zib");
    }
}

// The packages of this build tree, made once for all the package tests.
class Package : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite. The result of cpack is kept
    // here and not checked; package() checks it, so every test that asks for a package reports a
    // failed build with the tool's output.
    static void SetUpTestSuite() {
        out_ = new TempDir;
        // HOME points into the temporary directory, so cpack does not depend on the user's own.
        // The time limit is raised from the default 60 to 110 seconds for this run.
        cpack_ = new ProcessResult(
            run_tool("cpack",
                     {"-G", "DEB", "--config", std::string(TARVOK_BUILD_DIR) + "/CPackConfig.cmake",
                      "-B", out_->path()},
                     {search_path, "LANG=C.UTF-8", "HOME=" + out_->path()}, 110));
    }
    static void TearDownTestSuite() {
        delete cpack_;
        delete out_;
    }

    // The package whose file name begins with `prefix`, or "" (a failure) when cpack made none.
    static std::string package(const std::string& prefix) {
        // EXPECT is used because ASSERT needs a function that returns void. Callers therefore have
        // to stop by themselves when they get an empty name.
        EXPECT_EQ(cpack_->exit_code, 0) << cpack_->out << cpack_->err;
        // The order of a directory listing is unspecified, so the prefix must fit one package
        // only. The callers' prefixes run through the version and its underscore.
        for (const auto& entry : std::filesystem::directory_iterator(out_->path()))
            if (entry.path().extension() == ".deb" &&
                entry.path().filename().string().starts_with(prefix))
                return entry.path().string();
        ADD_FAILURE() << "no package " << prefix << "...: " << cpack_->out;
        return "";
    }

    // The regular files of `deb` as dpkg-deb -c lists them ("./usr/bin/zib"), with their
    // modes ("-rw-r--r--"); each is owned by root.
    static std::map<std::string, std::string> files_of(const std::string& deb) {
        // "-rw-r--r-- root/root 123 2026-01-01 00:00 ./usr/bin/zib"
        std::map<std::string, std::string> files;
        for (const std::string& line : lines_of(run_tool("dpkg-deb", {"-c", deb}).out)) {
            // The first character of the mode is the file type: '-' is a regular file, while
            // directories ('d') and symbolic links ('l') are left out.
            if (line.empty() || line[0] != '-') continue;
            EXPECT_THAT(line, HasSubstr(" root/root ")) << line;
            // The path is what follows the last space, and the mode is the first ten characters.
            // The sample line above gives "./usr/bin/zib" mapped to "-rw-r--r--". This relies on
            // packaged paths without spaces.
            files[line.substr(line.rfind(' ') + 1)] = line.substr(0, 10);
        }
        return files;
    }

    // These are static because GoogleTest creates a new Package object for each test, while the
    // built packages have to outlast them all. They are pointers so that the directory is made in
    // SetUpTestSuite and not at program start.
    static TempDir* out_;
    static ProcessResult* cpack_;
};

TempDir* Package::out_ = nullptr;
ProcessResult* Package::cpack_ = nullptr;

TEST_F(Package, HoldsTheFilesTheDependenciesAndTheConffile) {
    // The package version is written 2.2.97-1, while the program itself prints V2.2-97. A version
    // change has to reach both forms.
    const std::string deb = package("zib_2.2.97-1_");
    ASSERT_FALSE(deb.empty());

    std::set<std::string> files;
    // Only the names are kept; the gateway test below compares the modes too.
    for (const auto& [file, mode] : files_of(deb)) files.insert(file);
    const std::set<std::string> expected = {
        "./etc/tarvok/tarvok.cfg",
        "./usr/bin/zib",
        "./usr/share/man/man1/zib.1.gz",
        "./usr/share/bash-completion/completions/zib",
        "./usr/share/zsh/vendor-completions/_zib",
        "./usr/share/doc/zib/copyright",
        "./usr/share/doc/zib/changelog.Debian.gz",
        "./usr/share/lintian/overrides/zib",
    };
    // Comparing whole sets makes an unexpected extra file fail as well as a missing one.
    EXPECT_EQ(files, expected);

    EXPECT_EQ(run_tool("dpkg-deb", {"-f", deb, "Package"}).out, "zib\n");
    const std::string depends = run_tool("dpkg-deb", {"-f", deb, "Depends"}).out;
    // The spaces on both sides match a whole package name followed by a version condition, so
    // "libc6 " does not match libc6-dev. The space put before depends lets the first entry match
    // too.
    for (const char* library : {"libc6 ", "libcurl4 ", "libmd4c0 ", "libedit2 "})
        EXPECT_THAT((" " + depends), HasSubstr(std::string(" ") + library))
            << library << " in " << depends;
    // The C++ runtime is linked in.
    EXPECT_THAT(depends, Not(HasSubstr("libstdc++"))) << depends;
    // dpkg-deb -I with a file name prints that control file. The exact comparison allows one
    // conffile and no more.
    EXPECT_EQ(run_tool("dpkg-deb", {"-I", deb, "conffiles"}).out, "/etc/tarvok/tarvok.cfg\n");

    // The packaged (stripped) program runs, and its configuration file is the example.
    TempDir root;
    // -x only unpacks the files: it installs nothing and runs no package scripts, so the test
    // needs no root rights.
    ASSERT_EQ(run_tool("dpkg-deb", {"-x", deb, root.path()}).exit_code, 0);
    expect_version_runs(root.file("usr/bin/zib"));
    EXPECT_EQ(read_file(root.file("etc/tarvok/tarvok.cfg")),
              read_file(source_dir + "/packaging/tarvok.cfg"));
}

// The gateway's package: the program, its manual page, the service, the configuration as a
// conffile that only root reads, the nginx example; scripts that make the service's user and
// key file but start nothing.
TEST_F(Package, GatewayHoldsItsServiceManualAndConffileAndStartsNothing) {
    const std::string deb = package("tarvok-gateway_2.2.97-1_");
    ASSERT_FALSE(deb.empty());
    const std::map<std::string, std::string> expected = {
        {"./etc/tarvok/gateway.cfg", "-rw-------"},
        {"./lib/systemd/system/tarvok-gateway.service", "-rw-r--r--"},
        {"./usr/bin/tarvok-gateway", "-rwxr-xr-x"},
        {"./usr/share/man/man8/tarvok-gateway.8.gz", "-rw-r--r--"},
        {"./usr/share/doc/tarvok-gateway/nginx-tarvok-gateway.conf", "-rw-r--r--"},
        {"./usr/share/doc/tarvok-gateway/copyright", "-rw-r--r--"},
        {"./usr/share/doc/tarvok-gateway/changelog.Debian.gz", "-rw-r--r--"},
        {"./usr/share/lintian/overrides/tarvok-gateway", "-rw-r--r--"},
    };
    // The map compares modes as well as names, so a gateway.cfg that others could read would fail
    // here.
    EXPECT_EQ(files_of(deb), expected);

    EXPECT_EQ(run_tool("dpkg-deb", {"-f", deb, "Package"}).out, "tarvok-gateway\n");
    const std::string depends = run_tool("dpkg-deb", {"-f", deb, "Depends"}).out;
    // adduser has no trailing space because it may be listed without a version condition. Unlike
    // zib's package, this one must depend on libstdc++6.
    for (const char* package : {"adduser", "libc6 ", "libcurl4 ", "libstdc++6 "})
        EXPECT_THAT((" " + depends), HasSubstr(std::string(" ") + package))
            << package << " in " << depends;
    EXPECT_EQ(run_tool("dpkg-deb", {"-I", deb, "conffiles"}).out, "/etc/tarvok/gateway.cfg\n");

    // The scripts: the user the service runs as and its key file, and no service started or
    // enabled (it has no model server yet).
    const std::string postinst = run_tool("dpkg-deb", {"-I", deb, "postinst"}).out;
    const std::string postrm = run_tool("dpkg-deb", {"-I", deb, "postrm"}).out;
    // The scripts are compared and searched as text and never run. Equality with the source files
    // shows that the package carries these very scripts; the searches below then hold their
    // content to the rules.
    EXPECT_EQ(postinst, read_file(source_dir + "/packaging/gateway/postinst"));
    EXPECT_EQ(postrm, read_file(source_dir + "/packaging/gateway/postrm"));
    for (const std::string& script : {postinst, postrm})
        for (const char* starts : {"systemctl start", "systemctl enable", "systemctl restart",
                                   "deb-systemd", "invoke-rc.d"})
            EXPECT_THAT(script, Not(HasSubstr(starts))) << starts;
    EXPECT_THAT(postinst, HasSubstr("adduser --system"));
    EXPECT_THAT(postinst, HasSubstr("user=_tarvok-gateway"));
    // The script is matched literally, so renaming its variables or changing the quoting fails
    // here even if it behaves the same. The user name must also agree with the User= line checked
    // in the unit below.
    EXPECT_THAT(postinst, HasSubstr("keys=/etc/tarvok/gateway.keys"));
    EXPECT_THAT(postinst, HasSubstr("chmod 600 \"$keys\""));

    TempDir root;
    ASSERT_EQ(run_tool("dpkg-deb", {"-x", deb, root.path()}).exit_code, 0);
    // The unit runs the packaged program as that user, reads the keys where they are, and
    // reloads them on SIGHUP.
    const std::string unit = read_file(root.file("lib/systemd/system/tarvok-gateway.service"));
    // The line breaks at both ends make each entry match a complete line. A commented-out setting,
    // or the same one with more text after it, does not count.
    for (const char* line : {"\nExecStart=/usr/bin/tarvok-gateway\n", "\nUser=_tarvok-gateway\n",
                             "\nExecReload=/bin/kill -HUP $MAINPID\n", "\nLimitNOFILE=65536\n",
                             "\nLoadCredential=gateway.cfg:/etc/tarvok/gateway.cfg\n"})
        EXPECT_THAT(unit, HasSubstr(line)) << line;
    EXPECT_THAT(unit, Not(HasSubstr("KEY_FILE"))) << "the keys stay where reload finds them";
    EXPECT_EQ(read_file(root.file("etc/tarvok/gateway.cfg")),
              read_file(source_dir + "/packaging/gateway.cfg"));
    // The setting must be present but commented out, at the start of its line.
    EXPECT_THAT(read_file(root.file("etc/tarvok/gateway.cfg")),
                HasSubstr("\n#TARVOK_GATEWAY_KEY_FILE=/etc/tarvok/gateway.keys\n"));
    EXPECT_EQ(gunzip(root.file("usr/share/man/man8/tarvok-gateway.8.gz")),
              read_file(source_dir + "/doc/tarvok-gateway.8"));

    // The packaged (stripped) program runs.
    const ProcessResult help =
        run_process({root.file("usr/bin/tarvok-gateway"), "--help"}, {search_path});
    // The program gets only PATH in its environment, so the help must work without any
    // configuration given there.
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: tarvok-gateway\n")) << help.out;
}

// Each package carries what Debian asks of it besides the program (lintian's check of both is
// the test Package.PassLintian, tests/CMakeLists.txt): the copyright file and a changelog that
// names the package and its version.
TEST_F(Package, CarriesItsCopyrightAndChangelog) {
    const std::string zib = package("zib_2.2.97-1_");
    const std::string gateway = package("tarvok-gateway_2.2.97-1_");
    // Both packages are looked up before this check, so one run reports each that is missing. An
    // empty name must not reach dpkg-deb.
    ASSERT_FALSE(zib.empty() || gateway.empty());
    // Both pairs need the same type for the list, here a string and a C string, which is why name
    // is wrapped in std::string before the + below.
    for (const auto& [deb, name] : {std::pair{zib, "zib"}, std::pair{gateway, "tarvok-gateway"}}) {
        TempDir root;
        ASSERT_EQ(run_tool("dpkg-deb", {"-x", deb, root.path()}).exit_code, 0);
        const std::string changelog =
            gunzip(root.file("usr/share/doc/" + std::string(name) + "/changelog.Debian.gz"));
        // A Debian changelog begins with its newest entry, so the first line must name this
        // package and version, as in "zib (2.2.97-1) ".
        EXPECT_TRUE(changelog.starts_with(std::string(name) + " (2.2.97-1) ")) << changelog;
        EXPECT_EQ(read_file(root.file("usr/share/doc/" + std::string(name) + "/copyright")),
                  read_file(source_dir + "/packaging/copyright"));
    }
}

TEST(ManPage, LintsCleanAndDocumentsEverySetting) {
    // This checks the page in the source tree; the install test shows that the installed copy has
    // the same text.
    const std::string page = source_dir + "/doc/zib.1";
    auto lint = run_tool("mandoc", {"-T", "lint", page});
    EXPECT_EQ(lint.exit_code, 0);
    // The output has to be empty too, so a message that leaves the exit code at 0 still fails the
    // test.
    EXPECT_EQ(lint.out + lint.err, "");

    const std::string text = read_file(page);
    // Each title must fill a whole .Sh line of its own. The order of the sections is not checked.
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION",
                                "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"})
        EXPECT_THAT(text, HasSubstr(std::string("\n.Sh ") + section + "\n")) << section;
    // Every name needs its own .It Ev line, so two settings sharing one line would fail.
    for (const auto& names : {file_settings, environment_settings})
        for (const std::string& name : names)
            EXPECT_THAT(text, HasSubstr("\n.It Ev " + name + "\n")) << name;
}

// The example with every "#NAME=value" line uncommented: one entry for each setting of the
// file and none for the environment's own, and the values shown are the program's defaults.
TEST(ExampleConfiguration, ShowsEverySettingWithItsDefault) {
    const EnvFile file =
        parse_env_file(uncommented_settings(read_file(source_dir + "/packaging/tarvok.cfg")));
    EXPECT_TRUE(file.problems.empty());
    // Sorted vectors are compared instead of sets so that a setting shown twice is noticed. The
    // order within the file does not matter.
    std::vector<std::string> names;
    for (const EnvEntry& entry : file.entries) names.push_back(entry.name);
    std::vector<std::string> expected = file_settings;
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    ScopedEnv env;
    // All names are cleared first, the environment's own included. Otherwise a value from the
    // machine running the tests could alter the defaults that serve as the baseline.
    for (const auto& list : {file_settings, environment_settings})
        for (const std::string& name : list) env.unset(name);
    // The defaults must be read before the loop below puts the example's values into the
    // environment. The second reading then differs only where the example shows something other
    // than a default.
    const Settings defaults = read_settings();
    const Colors default_colors = make_colors();
    // An empty value stands for "unset": setting it would not give the default.
    for (const EnvEntry& entry : file.entries)
        if (!entry.value.empty()) env.set(entry.name, entry.value);
    const Settings shown = read_settings();
    const Colors shown_colors = make_colors();

    // The fields are compared one by one, so a new setting with a default needs a line here as
    // well as its name in file_settings.
    EXPECT_EQ(shown.max_request_tokens, defaults.max_request_tokens);
    EXPECT_EQ(shown.os_type, defaults.os_type);
    EXPECT_EQ(shown.log_level, defaults.log_level);
    EXPECT_EQ(shown.brave_search_api, defaults.brave_search_api);
    EXPECT_EQ(shown.timeout_s, defaults.timeout_s);
    EXPECT_EQ(shown.audit, defaults.audit);
    EXPECT_EQ(shown.render, defaults.render);
    EXPECT_EQ(shown.mask_secrets, defaults.mask_secrets);
    EXPECT_EQ(shown.confirm_danger_with_y, defaults.confirm_danger_with_y);
    EXPECT_EQ(shown_colors.standard, default_colors.standard);
    EXPECT_EQ(shown_colors.request, default_colors.request);
    EXPECT_EQ(shown_colors.plugin_output, default_colors.plugin_output);
    EXPECT_EQ(shown_colors.conclusion, default_colors.conclusion);
}

// The suggestions of the bash completion for the command line `words`, completing the last.
std::set<std::string> bash_suggestions(const std::vector<std::string>& words) {
    // bash starts without its startup files, so the user's own completions play no part. After the
    // script, "bash" becomes $0 and the completion file $1; shift then leaves just the words. For
    // zib and --s, COMP_CWORD is 1, COMP_LINE is "zib --s" and COMP_POINT is 7, and _zib gets the
    // command, the current word and the previous one, as bash itself would pass them.
    std::vector<std::string> args = {
        "--norc",
        "--noprofile",
        "-c",
        "source \"$1\" || exit 1\n"
        "shift\n"
        "[ \"$(complete -p zib)\" = 'complete -F _zib zib' ] || exit 2\n"
        "COMP_WORDS=(\"$@\")\n"
        "COMP_CWORD=$(($# - 1))\n"
        "COMP_LINE=\"$*\"\n"
        "COMP_POINT=${#COMP_LINE}\n"
        "_zib zib \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n",
        "bash",
        source_dir + "/completions/zib.bash"};
    args.insert(args.end(), words.begin(), words.end());
    auto result = run_tool("bash", args);
    // Exit code 1 means that the completion file could not be sourced, and 2 that it did not
    // register _zib for zib in exactly the expected form.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::set<std::string> suggestions;
    // With no suggestions, printf still prints one blank line, which is dropped here so that the
    // result is an empty set. Order and repeats are lost in the set.
    for (const std::string& line : lines_of(result.out))
        if (!line.empty()) suggestions.insert(line);
    return suggestions;
}

TEST(Completion, BashOffersTheOptionsOnlyAsTheFirstWordAndAFileAfterF) {
    TempDir files;
    // This is the only file in the directory, so the prefixes "n" and "no" can each complete to
    // nothing else.
    write_file(files.file("notes.txt"), "");
    // Nine options, each in its short and long form.
    const std::set<std::string> all = {
        "-l", "--list",         "-c", "--clear-messages", "-t", "--set-topic",
        "-r", "--remove-topic", "-v", "--version",        "-h", "--help",
        "-s", "--size",         "-f", "--file",           "-i", "--interactive"};
    struct Case {
        std::vector<std::string> words;
        std::set<std::string> suggestions;
    };
    // The last word of each case is the one being completed, and an empty string stands for a
    // cursor after a space. Options are offered only in the first position, and a file only
    // directly after -f or --file: once the file is given, or after a plain word such as "Are",
    // nothing is suggested.
    const Case cases[] = {
        {{"zib", ""}, all},
        {{"zib", "-"}, all},
        {{"zib", "--"},
         {"--list", "--clear-messages", "--set-topic", "--remove-topic", "--version", "--help",
          "--size", "--file", "--interactive"}},
        {{"zib", "--s"}, {"--set-topic", "--size"}},
        {{"zib", "-i", ""}, {}},
        {{"zib", "-v"}, {"-v"}},
        {{"zib", "Are"}, {}},
        {{"zib", "Are", ""}, {}},
        {{"zib", "Are", "-"}, {}},
        {{"zib", "-l", "-"}, {}},
        {{"zib", "-c", ""}, {}},
        {{"zib", "-t", ""}, {}},
        {{"zib", "--set-topic", "-"}, {}},
        {{"zib", "-s", ""}, {}},
        {{"zib", "-s", "-"}, {}},
        {{"zib", "--size", "10000", "-"}, {}},
        {{"zib", "-f", files.file("no")}, {files.file("notes.txt")}},
        {{"zib", "--file", files.file("n")}, {files.file("notes.txt")}},
        {{"zib", "-f", files.file("notes.txt"), files.file("no")}, {}},
        {{"zib", "Are", files.file("no")}, {}},
    };
    for (const Case& c : cases) {
        std::string line;
        // The brackets keep empty words visible in a failure message: zib, -i and an empty word
        // appear as [zib][-i][].
        for (const auto& word : c.words) line += "[" + word + "]";
        EXPECT_EQ(bash_suggestions(c.words), c.suggestions) << line;
    }
}

TEST(Completion, ZshFileParses) {
    // A missing zsh skips the test, whereas run_tool would make it fail. GTEST_SKIP returns from
    // the test, so the lines below are not reached.
    if (find_program("zsh").empty()) GTEST_SKIP() << "zsh is not installed";
    // With -n zsh reads the file and checks its syntax but executes nothing.
    auto result = run_tool("zsh", {"-n", source_dir + "/completions/_zib"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The zsh completion system reads this tag from the first line to tie the file to the command,
    // so nothing may come before it.
    EXPECT_THAT(read_file(source_dir + "/completions/_zib"), StartsWith("#compdef zib\n"));
}

}  // namespace
}  // namespace tarvok::testing
