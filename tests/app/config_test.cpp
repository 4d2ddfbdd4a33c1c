/*
 * Checks how text becomes a whole number, how environment variables become a Settings value, and
 * how a configuration file is merged into the environment. The process environment is the state
 * these share: load_configuration writes the file's entries into it and read_settings takes its
 * values from it. For that reason the tests change variables through ScopedEnv objects that live
 * for one case or one test, and clear the names they depend on before they start. The number
 * parser is also compared with Python's int(), and the last test follows a load result into the
 * log file.
 */
#include "app/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "app/log.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ParseWholeNumber, ReadsTextsAsTheReferenceInterpreterDoes) {
    struct Case {
        std::string text;
        std::optional<long> expected;
    };
    // Blanks around the number, one sign, leading zeros and single underscores between digits are
    // accepted; anything else gives no value rather than a partial one, so "12a" is not 12. The
    // text with a NUL needs its explicit length of 2, because a plain literal would end at the NUL
    // and test "5". The "\x1c" stands apart from the "5" because the hex escape would otherwise
    // take the 5 as a further digit.
    const Case cases[] = {
        {"8000", 8000},
        {" 9000 ", 9000},
        {"\t\n42\r\v\f", 42},
        {"+5000", 5000},
        {"-7", -7},
        {"-0", 0},
        {"007", 7},
        {"1_0000", 10000},
        {"1_2_3", 123},
        {"0_0", 0},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1__0", std::nullopt},
        {"+_1", std::nullopt},
        {"- 5", std::nullopt},
        {"5 5", std::nullopt},
        {"--5", std::nullopt},
        {std::string("5\0", 2), std::nullopt},
        {"\x1c"
         "5",
         std::nullopt},
    };
    // The doubled backslash lets Python see the escape \x01 and split there. An empty piece
    // survives split(), so the empty text still gets its own "no" line.
    std::string script =
        "import sys\nfor t in sys.stdin.read().split('\\x01'):\n"
        "    try: print(int(t))\n    except ValueError: print('no')\n";
    std::string input;
    // The separator is left out while input is still empty, so the first case must have a
    // non-empty text: an empty one would vanish and the reference would be a line short. No text
    // may contain \x01 itself.
    for (const Case& c : cases) input += (input.empty() ? "" : "\x01") + c.text;
    const std::string reference = testing::run_python(script, input);

    std::string ours;
    for (const Case& c : cases) {
        const std::optional<long> value = parse_whole_number(c.text);
        EXPECT_EQ(value, c.expected) << ::testing::PrintToString(c.text);
        // Built in the format that the script prints, so "007" adds "7" and "-0" adds "0", one
        // line per case in table order.
        ours += value ? std::to_string(*value) + "\n" : "no\n";
    }
    // If this fails while the checks in the loop pass, the expected column itself disagrees with
    // Python.
    EXPECT_EQ(ours, reference);
}

// The limits are written out for a 64-bit long. Python's integers have no such bound, so these
// texts are kept out of the comparison above.
TEST(ParseWholeNumber, SaturatesInsteadOfOverflowing) {
    EXPECT_EQ(parse_whole_number("9223372036854775807"), LONG_MAX);
    EXPECT_EQ(parse_whole_number("-9223372036854775808"), LONG_MIN);
    EXPECT_EQ(parse_whole_number("9223372036854775808"), LONG_MAX);
    EXPECT_EQ(parse_whole_number("-9223372036854775809"), LONG_MIN);
    EXPECT_EQ(parse_whole_number(std::string(5000, '9')), LONG_MAX);
    EXPECT_EQ(parse_whole_number("-" + std::string(5000, '9')), LONG_MIN);
    // Reaching the limit must not end the scan: the rest of the text still has to be digits, or
    // the result is no value.
    EXPECT_EQ(parse_whole_number(std::string(5000, '9') + "x"), std::nullopt);
}

TEST(Settings, MaxRequestTokensIsClampedAndFallsBackTo8000) {
    struct Case {
        std::optional<std::string> text;
        int expected;
    };
    // Parsing comes before clamping to 3000..120000, and only text that is no number falls back to
    // 8000: "0" is a number and gives 3000, "abc" gives 8000. The 32 nines saturate at LONG_MAX
    // and then clamp to 120000. Narrowing to int before the clamp would turn LONG_MAX into -1 and
    // give 3000.
    const Case cases[] = {
        {std::nullopt, 8000},
        {"8000", 8000},
        {"3000", 3000},
        {"120000", 120000},
        {"120001", 120000},
        {"2999", 3000},
        {"0", 3000},
        {"-5", 3000},
        {"abc", 8000},
        {"", 8000},
        {" 9000 ", 9000},
        {"1_0000", 10000},
        {"+5000", 5000},
        {"5000.0", 8000},
        {"99999999999999999999999999999999", 120000},
        {"-99999999999999999999999999999999", 3000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settle_max_request_tokens(c.text), c.expected)
            << ::testing::PrintToString(c.text);
        ScopedEnv env;
        // An absent text has to be unset explicitly, since the test run may have inherited a
        // value.
        if (c.text)
            env.set("MAX_REQUEST_TOKENS", *c.text);
        else
            env.unset("MAX_REQUEST_TOKENS");
        EXPECT_EQ(read_settings().max_request_tokens, c.expected);
    }
}

// Cleared before the tests that compare a whole Settings. A variable newly read by read_settings
// belongs here too, or a value from the developer's shell, as is usual for TERM, would leak into
// the expected defaults.
const char* const setting_names[] = {
    "MAX_REQUEST_TOKENS",  "TARVOK_DIALOGUE_API", "TARVOK_DIALOGUE_API_VER",
    "TARVOK_KEY",          "TARVOK_SEARCH_API",   "TARVOK_SEARCH_API_VER",
    "BRAVE_API_KEY",       "EXTENSIVE_DEBUG_LOG", "OS_TYPE",
    "LOG_LEVEL",           "BRAVE_SEARCH_API",    "TARVOK_TIMEOUT",
    "TARVOK_AUDIT",        "TARVOK_RENDER",       "TERM",
    "TARVOK_MASK_SECRETS",
    "TARVOK_CONFIRM_DANGER",
};

TEST(Settings, DefaultsWhenNothingIsSet) {
    ScopedEnv env;
    for (const char* name : setting_names) env.unset(name);
    const Settings settings = read_settings();
    EXPECT_EQ(settings.max_request_tokens, 8000);
    // For these optional texts EXPECT_FALSE asks whether a value is present, not whether it is
    // empty; a variable set to "" would count as present.
    EXPECT_FALSE(settings.dialogue_api);
    EXPECT_FALSE(settings.dialogue_api_ver);
    EXPECT_FALSE(settings.tarvok_key);
    EXPECT_FALSE(settings.search_api);
    EXPECT_FALSE(settings.search_api_ver);
    EXPECT_FALSE(settings.brave_api_key);
    EXPECT_FALSE(settings.extensive_debug_log);
    EXPECT_EQ(settings.os_type, "DEBIAN");
    EXPECT_EQ(settings.log_level, "WARN");
    EXPECT_EQ(settings.brave_search_api, "https://api.search.brave.com");
    EXPECT_EQ(settings.timeout_s, 300);
    EXPECT_TRUE(settings.audit);
    EXPECT_TRUE(settings.render);
    EXPECT_TRUE(settings.mask_secrets);
    EXPECT_FALSE(settings.confirm_danger_with_y);
    EXPECT_EQ(settings.term, "");
}

// Each value set here leads to a result unlike its default, so a setting that was not read, or was
// read from the wrong variable, shows up.
TEST(Settings, ReadsEverySetting) {
    ScopedEnv env;
    for (const char* name : setting_names) env.unset(name);
    env.set("TARVOK_DIALOGUE_API", "http://127.0.0.1:8080/");
    env.set("TARVOK_DIALOGUE_API_VER", "v2");
    env.set("TARVOK_KEY", "");  // set but empty is not unset
    env.set("TARVOK_SEARCH_API", "http://127.0.0.1:8081");
    env.set("TARVOK_SEARCH_API_VER", "search");
    env.set("BRAVE_API_KEY", "brave");
    env.set("EXTENSIVE_DEBUG_LOG", "0");  // any non-empty value turns the dumps on
    // Only an unset OS_TYPE gets the default; an empty one stays empty.
    env.set("OS_TYPE", "");
    env.set("LOG_LEVEL", "debug");
    env.set("BRAVE_SEARCH_API", "http://127.0.0.1:8082");
    env.set("TARVOK_TIMEOUT", " 60 ");
    env.set("TARVOK_AUDIT", "off");
    env.set("TARVOK_RENDER", "off");
    env.set("TARVOK_MASK_SECRETS", "off");
    env.set("TERM", "xterm-256color");
    env.set("TARVOK_CONFIRM_DANGER", "y");
    const Settings settings = read_settings();
    EXPECT_EQ(settings.dialogue_api, "http://127.0.0.1:8080/");
    EXPECT_EQ(settings.dialogue_api_ver, "v2");
    EXPECT_EQ(settings.tarvok_key, "");
    EXPECT_EQ(settings.search_api, "http://127.0.0.1:8081");
    EXPECT_EQ(settings.search_api_ver, "search");
    EXPECT_EQ(settings.brave_api_key, "brave");
    EXPECT_TRUE(settings.extensive_debug_log);
    EXPECT_EQ(settings.os_type, "");
    EXPECT_EQ(settings.log_level, "debug");
    EXPECT_EQ(settings.brave_search_api, "http://127.0.0.1:8082");
    EXPECT_EQ(settings.timeout_s, 60);
    EXPECT_FALSE(settings.audit);
    EXPECT_FALSE(settings.render);
    EXPECT_FALSE(settings.mask_secrets);
    EXPECT_TRUE(settings.confirm_danger_with_y);
    EXPECT_EQ(settings.term, "xterm-256color");
}

TEST(Settings, OddValuesOfTheDerivedSettings) {
    struct Case {
        const char* name;
        const char* value;
        // A predicate rather than an expected value, because the settings under test have
        // different types.
        std::function<bool(const Settings&)> holds;
    };
    // Empty text is treated differently from one setting to the next: the timeout and the search
    // address fall back to their defaults, while LOG_LEVEL stays empty. A timeout of 0 or less
    // also falls back to 300 instead of being clamped. The switches match exactly, case included:
    // "OFF" leaves the audit on, and "Y" or "yes" does not select confirmation with y.
    const Case cases[] = {
        {"EXTENSIVE_DEBUG_LOG", "", [](const Settings& s) { return !s.extensive_debug_log; }},
        {"EXTENSIVE_DEBUG_LOG", "false", [](const Settings& s) { return s.extensive_debug_log; }},
        {"TARVOK_TIMEOUT", "abc", [](const Settings& s) { return s.timeout_s == 300; }},
        {"TARVOK_TIMEOUT", "0", [](const Settings& s) { return s.timeout_s == 300; }},
        {"TARVOK_TIMEOUT", "-5", [](const Settings& s) { return s.timeout_s == 300; }},
        {"TARVOK_TIMEOUT", "", [](const Settings& s) { return s.timeout_s == 300; }},
        {"TARVOK_TIMEOUT", "1_200", [](const Settings& s) { return s.timeout_s == 1200; }},
        {"TARVOK_AUDIT", "", [](const Settings& s) { return s.audit; }},
        {"TARVOK_AUDIT", "on", [](const Settings& s) { return s.audit; }},
        {"TARVOK_AUDIT", "OFF", [](const Settings& s) { return s.audit; }},
        {"TARVOK_RENDER", "", [](const Settings& s) { return s.render; }},
        {"TARVOK_RENDER", "no", [](const Settings& s) { return s.render; }},
        {"TARVOK_MASK_SECRETS", "", [](const Settings& s) { return s.mask_secrets; }},
        {"TARVOK_MASK_SECRETS", "Off", [](const Settings& s) { return s.mask_secrets; }},
        {"TARVOK_CONFIRM_DANGER", "Y", [](const Settings& s) { return !s.confirm_danger_with_y; }},
        {"TARVOK_CONFIRM_DANGER", "yes",
         [](const Settings& s) { return !s.confirm_danger_with_y; }},
        {"TARVOK_CONFIRM_DANGER", "", [](const Settings& s) { return !s.confirm_danger_with_y; }},
        {"BRAVE_SEARCH_API", "",
         [](const Settings& s) { return s.brave_search_api == "https://api.search.brave.com"; }},
        {"LOG_LEVEL", "", [](const Settings& s) { return s.log_level.empty(); }},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        // Only this one variable is controlled, so a predicate may look at no setting but its own.
        env.set(c.name, c.value);
        EXPECT_TRUE(c.holds(read_settings())) << c.name << "=" << c.value;
    }
}

class LoadConfiguration : public ::testing::Test {
protected:
    // The environment wins over the file, so a CFG_TEST_ name inherited from outside would keep
    // the file's entry from being applied. A test that uses a new name must add it here.
    // TARVOK_CONFIG is cleared so that a test which does not set it gets the default path.
    void SetUp() override {
        for (const char* name : {"TARVOK_CONFIG", "CFG_TEST_A", "CFG_TEST_B", "CFG_TEST_C",
                                 "CFG_TEST_D", "CFG_TEST_EMPTY"})
            env_.unset(name);
    }

    // Goes through TARVOK_CONFIG instead of passing the path, so the choice of the file is
    // exercised along with its parsing.
    ConfigurationLoad load(const std::string& text) {
        testing::write_file(dir_.file("tarvok.cfg"), text);
        env_.set("TARVOK_CONFIG", dir_.file("tarvok.cfg"));
        return load_configuration();
    }

    // Keeps unset apart from set but empty, which the loader treats differently. The text is
    // copied because a later change to the environment may invalidate getenv's pointer.
    static std::optional<std::string> get(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    TempDir dir_;
    ScopedEnv env_;
};

TEST_F(LoadConfiguration, SetsTheFilesEntriesIntoTheEnvironment) {
    // The doubled backslash puts a backslash and an n into the file, and the loader turns them
    // into a newline inside the quotes. Unquoted text keeps its inner blank, "export" is dropped,
    // and an entry with nothing after '=' sets an empty value.
    const ConfigurationLoad result = load(
        "# settings\nCFG_TEST_A=from file\nexport CFG_TEST_B=\"two\\nlines\"\nCFG_TEST_EMPTY=\n");
    EXPECT_EQ(result.path, dir_.file("tarvok.cfg"));
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(get("CFG_TEST_A"), "from file");
    EXPECT_EQ(get("CFG_TEST_B"), "two\nlines");
    EXPECT_EQ(get("CFG_TEST_EMPTY"), "");
    EXPECT_EQ(result.applied,
              (std::vector<std::string>{"CFG_TEST_A", "CFG_TEST_B", "CFG_TEST_EMPTY"}));
    EXPECT_TRUE(result.kept.empty());
    EXPECT_TRUE(result.problems.empty());
}

TEST_F(LoadConfiguration, TheEnvironmentWinsOverTheFile) {
    env_.set("CFG_TEST_A", "from environment");
    env_.set("CFG_TEST_EMPTY", "");  // set, even if empty
    // The reference in CFG_TEST_C must give the value in effect, "from environment", and not the
    // file's entry that lost.
    const ConfigurationLoad result = load(
        "CFG_TEST_A=from file\nCFG_TEST_EMPTY=from file\nCFG_TEST_B=from file\n"
        "CFG_TEST_C=${CFG_TEST_A}\n");
    EXPECT_EQ(get("CFG_TEST_A"), "from environment");
    EXPECT_EQ(get("CFG_TEST_EMPTY"), "");
    EXPECT_EQ(get("CFG_TEST_B"), "from file");
    EXPECT_EQ(get("CFG_TEST_C"), "from environment");
    EXPECT_EQ(result.kept, (std::vector<std::string>{"CFG_TEST_A", "CFG_TEST_EMPTY"}));
    EXPECT_EQ(result.applied, (std::vector<std::string>{"CFG_TEST_B", "CFG_TEST_C"}));
}

// A loader that set each entry at once and then looked for existing variables would take its own
// "first" for a value from outside and keep it. The reference on the third line sees the later
// value as well.
TEST_F(LoadConfiguration, TheLastEntryOfTheFileWins) {
    load("CFG_TEST_A=first\nCFG_TEST_A=second\nCFG_TEST_B=${CFG_TEST_A}\n");
    EXPECT_EQ(get("CFG_TEST_A"), "second");
    EXPECT_EQ(get("CFG_TEST_B"), "second");
}

TEST_F(LoadConfiguration, ReportsSkippedLinesAndAppliesTheRest) {
    const ConfigurationLoad result =
        load("CFG_TEST_A=1\nnonsense\nCFG_TEST_B=\"unclosed\nCFG_TEST_C=3\r\n");
    EXPECT_EQ(get("CFG_TEST_A"), "1");
    EXPECT_EQ(get("CFG_TEST_B"), std::nullopt);
    EXPECT_EQ(get("CFG_TEST_C"), "3");
    // An assertion that stops the test, because the next lines index into the vector.
    ASSERT_EQ(result.problems.size(), 2u);
    EXPECT_EQ(result.problems[0].line, 2u);
    EXPECT_EQ(result.problems[1].line, 3u);
}

TEST_F(LoadConfiguration, AMegabyteLineLosesOnlyItself) {
    std::string text = "CFG_TEST_A=1\nCFG_TEST_B=";
    // 1 << 20 is 1048576 characters, four times the 262144 of the 256 KiB line limit.
    text.append(1 << 20, 'x');
    text += "\nCFG_TEST_C=3\n";
    const ConfigurationLoad result = load(text);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(get("CFG_TEST_A"), "1");
    EXPECT_EQ(get("CFG_TEST_B"), std::nullopt);
    EXPECT_EQ(get("CFG_TEST_C"), "3");
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].line, 2u);
    EXPECT_EQ(result.problems[0].reason, "the line is longer than 256 KiB");
}

// A missing file leaves found false and failure empty, which tells it apart from a file that
// exists but cannot be read. The path is still reported, and a missing parent directory counts as
// a missing file.
TEST_F(LoadConfiguration, AMissingFileIsNoFailure) {
    env_.set("TARVOK_CONFIG", dir_.file("absent.cfg"));
    ConfigurationLoad result = load_configuration();
    EXPECT_EQ(result.path, dir_.file("absent.cfg"));
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.failure, "");

    result = load_configuration_file(dir_.file("no-such-dir/tarvok.cfg"));
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.failure, "");
}

TEST_F(LoadConfiguration, AnUnreadableFileSaysWhy) {
    const ConfigurationLoad directory = load_configuration_file(dir_.path());
    EXPECT_FALSE(directory.found);
    EXPECT_EQ(directory.failure, "Cannot read " + dir_.path() + ": Is a directory");

    // Only a file of tens of megabytes is refused whole.
    testing::write_file(dir_.file("huge.cfg"), std::string(configuration_size_limit + 1, '#'));
    // One byte over the limit, so the whole file is refused, with a reason that names the limit.
    const ConfigurationLoad huge = load_configuration_file(dir_.file("huge.cfg"));
    EXPECT_FALSE(huge.found);
    EXPECT_EQ(huge.failure, "Cannot read " + dir_.file("huge.cfg") + ": it is larger than " +
                                std::to_string(configuration_size_limit) + " bytes");

    if (geteuid() != 0) {  // root reads any file
        testing::write_file(dir_.file("locked.cfg"), "CFG_TEST_A=1\n");
        // Mode 0 takes read permission from the owner too.
        chmod(dir_.file("locked.cfg").c_str(), 0);
        const ConfigurationLoad locked = load_configuration_file(dir_.file("locked.cfg"));
        EXPECT_EQ(locked.failure, "Cannot read " + dir_.file("locked.cfg") + ": Permission denied");
        EXPECT_EQ(get("CFG_TEST_A"), std::nullopt);
    }
}

TEST_F(LoadConfiguration, WithoutTarvokConfigTheSystemFileIsRead) {
    // With such a file present, the load would find it and put its entries into this process.
    if (testing::file_exists(default_configuration_path))
        GTEST_SKIP() << "this machine has a configuration file of its own";
    const ConfigurationLoad result = load_configuration();
    // Spelled out rather than taken from default_configuration_path, so that a change of the
    // constant is noticed here.
    EXPECT_EQ(result.path, "/etc/tarvok/tarvok.cfg");
    EXPECT_FALSE(result.found);
}

TEST_F(LoadConfiguration, TheLogGetsProblemsButNoValues) {
    // Set, though empty, so the file's entry for it lands in the list of names already set.
    env_.set("CFG_TEST_D", "");
    const ConfigurationLoad result =
        load("CFG_TEST_A=secret-value\nCFG_TEST_B \"secret-too\"\nCFG_TEST_D=x\n");
    TempDir logs;
    // Opened at DEBUG so that a value written at a low level would be caught as well.
    open_logs(logs.path(), "DEBUG");
    log_configuration(result);
    // Closed before the file is read, so that nothing is still waiting to be written.
    close_logs();
    const std::string log = testing::read_file(logs.file("tarvok.log"));
    EXPECT_THAT(log,
                HasSubstr("-WARNING - Configuration file " + dir_.file("tarvok.cfg") +
                          ", line 2: the name is followed by something other than '='; the line "
                          "is ignored\n"));
    EXPECT_THAT(log, HasSubstr("set from the file: [CFG_TEST_A]; already set in the environment: "
                               "[CFG_TEST_D]"));
    // Both the applied value and the one on the faulty line contain "secret", so this one check
    // covers the two.
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tarvok
