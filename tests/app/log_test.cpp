#include "app/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "lib/error.h"
#include "lib/record_notation.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using testing::read_file;
using testing::TempDir;

const char* const time_pattern = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";

class Logs : public ::testing::Test {
protected:
    void TearDown() override {
        close_logs();
        clear_secrets();
    }

    void open(std::string_view level = "DEBUG") { open_logs(dir_.path(), level); }
    std::string log() const { return read_file(dir_.file("tarvok.log")); }
    std::string bill() const { return read_file(dir_.file("tarvok.bill")); }

    TempDir dir_;
};

int report_error_here() {
    logger().error("the service said no");
    return __LINE__ - 1;
}

TEST_F(Logs, DiagnosticLineFormat) {
    open();
    const int line = report_error_here();
    const std::regex expected(std::string("^") + time_pattern +
                              " - log_test - report_error_here - " + std::to_string(line) +
                              " -ERROR - the service said no\n$");
    EXPECT_TRUE(std::regex_match(log(), expected)) << log();
}

TEST_F(Logs, BillingLineFormat) {
    open();
    charger().info("chat-123 - 42 - 17");
    EXPECT_TRUE(std::regex_match(bill(), std::regex(std::string("^") + time_pattern +
                                                    " - chat-123 - 42 - 17\n$")))
        << bill();
}

TEST_F(Logs, TimeIsLocalTimeNow) {
    open();
    const std::time_t before = std::time(nullptr);
    charger().info("x");
    const std::time_t after = std::time(nullptr);
    std::tm parsed{};
    ASSERT_NE(strptime(bill().c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    parsed.tm_isdst = -1;
    const std::time_t written = std::mktime(&parsed);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
}

TEST_F(Logs, MessagesAsTextsAndRecords) {
    open();
    const std::string text = "owned text";
    const std::string_view view = "a view";
    Json record = Json::parse(R"({"role": "user", "content": "hi", "n": [1, 2.5, null]})");
    const Json quoted = "a text record";
    logger().warning("literal");
    logger().warning(text);
    logger().warning(view);
    logger().warning(record);
    logger().warning(quoted);
    logger().warning("two\nlines");
    logger().warning("gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83 \xff");  // written as they are
    charger().info(record);

    const std::string written = log();
    for (const std::string& message :
         {std::string("literal"), text, std::string(view), to_record_notation(record),
          std::string("a text record"), std::string("two\nlines"),
          std::string("gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83 \xff")})
        EXPECT_NE(written.find("-WARNING - " + message + "\n"), std::string::npos) << message;
    EXPECT_NE(bill().find(" - " + to_record_notation(record) + "\n"), std::string::npos);
}

TEST_F(Logs, Thresholds) {
    struct Case {
        const char* level;
        std::string written;  // initials of the levels that get through
    };
    const Case cases[] = {
        {"WARN", "WEC"},     {"warning", "WEC"}, {"NOTSET", "WEC"}, {"DEBUG", "DIWEC"},
        {"debug", "DIWEC"},  {"Info", "IWEC"},   {"ERROR", "EC"},   {"CRITICAL", "C"},
        {"FATAL", "C"},      {"bogus", "WEC"},   {"", "WEC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TempDir dir;
        open_logs(dir.path(), c.level);
        logger().debug("D");
        logger().info("I");
        logger().warning("W");
        logger().error("E");
        logger().critical("C");
        charger().info("billed");
        close_logs();

        const std::string written = read_file(dir.file("tarvok.log"));
        std::string seen;
        const std::regex line(R"( -(DEBUG|INFO|WARNING|ERROR|CRITICAL) - ([DIWEC])\n)");
        for (auto it = std::sregex_iterator(written.begin(), written.end(), line);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1].str().front(), (*it)[2].str().front());
            seen += (*it)[2].str();
        }
        EXPECT_EQ(seen, c.written) << written;
        EXPECT_NE(read_file(dir.file("tarvok.bill")).find(" - billed\n"), std::string::npos);

        const bool known = parse_log_level(c.level).has_value();
        const std::string note =
            std::string(" - log - open_logs - ") + "\\d+" + " -WARNING - Unknown log level '" +
            c.level + "' in LOG_LEVEL; logging at WARNING\n";
        const std::regex note_pattern(note);
        const std::ptrdiff_t notes = std::distance(
            std::sregex_iterator(written.begin(), written.end(), note_pattern),
            std::sregex_iterator());
        EXPECT_EQ(notes, known ? 0 : 1) << written;
    }
}

TEST_F(Logs, LinesBeforeOpeningAreDropped) {
    logger().critical("too early");
    charger().info("too early");
    open();
    logger().critical("in time");
    EXPECT_EQ(log().find("too early"), std::string::npos);
    EXPECT_NE(log().find("in time"), std::string::npos);
    EXPECT_EQ(bill(), "");
}

int thrown_at = 0;

void throw_from_here() {
    thrown_at = __LINE__ + 1;
    throw FileError("cannot write /x: No space left on device");
}

TEST_F(Logs, ExceptionDescribesTheFailure) {
    open();
    try {
        throw_from_here();
    } catch (const std::exception& failure) {
        logger().exception("Saving the history failed", failure);
    }
    try {
        throw std::out_of_range("index 7");
    } catch (const std::exception& failure) {
        logger().exception("Lookup failed", failure);
    }
    const std::string written = log();
    EXPECT_NE(written.find("-ERROR - Saving the history failed\n"
                           "tarvok::FileError: cannot write /x: No space left on device\n"
                           "  at log_test.cpp:" +
                           std::to_string(thrown_at) + " in throw_from_here\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("-ERROR - Lookup failed\nstd::out_of_range: index 7\n"),
              std::string::npos)
        << written;
}

TEST_F(Logs, ErrorsRememberWhereTheyWereRaised) {
    const int line = __LINE__ + 1;
    const HttpError http("timed out");
    EXPECT_EQ(http.where().line(), static_cast<unsigned>(line));
    EXPECT_STREQ(http.where().file_name(), __FILE__);
    const InputEndedError ended;
    EXPECT_EQ(ended.where().line(), static_cast<unsigned>(line + 3));
}

TEST_F(Logs, CreatesTheDirectoryAndFilesForTheUserOnly) {
    const mode_t old_mask = umask(0);
    const std::string dir = dir_.file("home/.tarvok");
    open_logs(dir, "WARN");
    umask(old_mask);
    struct stat info;
    for (const std::string& path : {dir_.file("home"), dir}) {
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
    }
    for (const std::string& path : {dir + "/tarvok.log", dir + "/tarvok.bill"}) {
        ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
        EXPECT_EQ(info.st_size, 0);
    }
}

TEST_F(Logs, OpeningAppendsToWhatIsThere) {
    testing::write_file(dir_.file("tarvok.bill"), "earlier run\n");
    open();
    charger().info("this run");
    EXPECT_TRUE(bill().starts_with("earlier run\n"));
    EXPECT_NE(bill().find(" - this run\n"), std::string::npos);
}

TEST_F(Logs, OpenFailuresNameThePath) {
    testing::write_file(dir_.file("plain"), "");
    EXPECT_THROW(
        {
            try {
                open_logs(dir_.file("plain"), "WARN");
            } catch (const FileError& failure) {
                EXPECT_EQ(std::string(failure.what()),
                          "cannot use " + dir_.file("plain") +
                              " as the log directory: not a directory");
                throw;
            }
        },
        FileError);
    EXPECT_THROW(open_logs(dir_.file("plain/sub"), "WARN"), FileError);

    ASSERT_EQ(mkdir(dir_.file("logs").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("logs/tarvok.bill").c_str(), 0700), 0);
    try {
        open_logs(dir_.file("logs"), "WARN");
        FAIL() << "no failure";
    } catch (const FileError& failure) {
        EXPECT_NE(std::string(failure.what()).find(dir_.file("logs/tarvok.bill")),
                  std::string::npos);
        EXPECT_NE(std::string(failure.what()).find("Is a directory"), std::string::npos);
    }
}

TEST_F(Logs, SecretsNeverReachALog) {
    open();
    add_secret("sk-123");
    add_secret("sk-123-long");  // holds the other one: hidden whole
    add_secret("");             // ignored: would otherwise match everywhere
    logger().error("key sk-123-long and sk-123, sk-123sk-123");
    Json record = {{"Authorization", "Bearer sk-123"}};
    logger().error(record);
    charger().info("token=sk-123-long");
    try {
        throw HttpError("refused for sk-123");
    } catch (const std::exception& failure) {
        logger().exception("call failed", failure);
    }
    EXPECT_EQ(log().find("sk-123"), std::string::npos) << log();
    EXPECT_EQ(bill().find("sk-123"), std::string::npos) << bill();
    EXPECT_NE(log().find("key *** and ***, ******\n"), std::string::npos) << log();
    EXPECT_NE(log().find("Bearer ***"), std::string::npos) << log();
    EXPECT_NE(log().find("refused for ***"), std::string::npos) << log();
    EXPECT_NE(bill().find(" - token=***\n"), std::string::npos) << bill();
}

TEST_F(Logs, RotationBeforeTheLine) {
    const std::string old(1048570, 'o');
    testing::write_file(dir_.file("tarvok.bill"), old);
    open();
    charger().info("x");  // "{time} - x" and a line feed: well over 6 characters
    EXPECT_TRUE(std::regex_match(bill(), std::regex(std::string("^") + time_pattern + " - x\n$")));
    EXPECT_EQ(read_file(dir_.file("tarvok.bill.1")), old);
}

TEST_F(Logs, AFailedWriteDoesNotThrow) {
    ASSERT_EQ(symlink("/dev/full", dir_.file("tarvok.log").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir_.file("tarvok.bill").c_str()), 0);
    open();
    logger().error("lost");
    logger().exception("lost", std::runtime_error("too"));
    charger().info("lost");
    // A record that can't be written at all is lost the same way.
    const Json bad = Json::array({std::string("\xff")});
    logger().error(bad);
    SUCCEED();
}

}  // namespace
}  // namespace tarvok
