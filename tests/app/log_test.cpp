/*
 * Drives the diagnostic log and the billing log through real files in a temporary directory and
 * checks what ends up in them. Tests open both logs, write through logger() and charger(), then
 * read the files back; lines_of, after_time and parts_of take the text apart, as the time in front
 * differs from run to run. The open logs, the registered secrets and the masking switch outlive a
 * single test, so the fixture's TearDown resets them.
 */
#include "app/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "lib/error.h"
#include "lib/record_notation.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;

// The lines of a log, each without its line feed; fails the test when the text does not
// end with one.
std::vector<std::string> lines_of(const std::string& text) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// True when `line` starts with a time "YYYY-MM-DD HH:MM:SS,mmm".
bool starts_with_time(std::string_view line) {
    // A 0 stands for any digit, other characters must match exactly. The shape is 23 characters
    // long, the length after_time cuts off.
    const std::string_view shape = "0000-00-00 00:00:00,000";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// `line` after its time; fails the test when it starts with no time.
std::string after_time(const std::string& line) {
    EXPECT_TRUE(starts_with_time(line)) << line;
    return line.size() < 23 ? line : line.substr(23);
}

// The parts of a diagnostic line after its time: module, function, "{line} -{level}" and
// the message's first line.
std::vector<std::string> parts_of(const std::string& line) {
    std::string rest = after_time(line);
    std::vector<std::string> parts;
    if (!rest.starts_with(" - ")) return parts;
    rest.erase(0, 3);
    // At most three splits, so a message that holds " - " itself stays whole. In "412 -ERROR -
    // text" the dash before the level has no blank after it and is no separator, which keeps "412
    // -ERROR" together as the third part.
    while (parts.size() < 3) {
        const std::size_t next = rest.find(" - ");
        if (next == std::string::npos) break;
        parts.push_back(rest.substr(0, next));
        rest.erase(0, next + 3);
    }
    parts.push_back(rest);
    return parts;
}

class Logs : public ::testing::Test {
protected:
    // Runs also after a failed assertion, so no open file, secret or switched-off masking is
    // carried into the next test. dir_ is destroyed later, when the logs are already closed.
    void TearDown() override {
        close_logs();
        clear_secrets();
        logger().set_masking(true);
    }

    void open(std::string_view level = "DEBUG") { open_logs(dir_.path(), level); }
    std::string log() const { return read_file(dir_.file("tarvok.log")); }
    std::string bill() const { return read_file(dir_.file("tarvok.bill")); }

    TempDir dir_;
};

int report_error_here() {
    logger().error("the service said no");
    // Names the line of the error call above, so the two statements have to stay on neighbouring
    // lines.
    return __LINE__ - 1;
}

TEST_F(Logs, DiagnosticLineFormat) {
    open();
    const int line = report_error_here();
    const std::vector<std::string> lines = lines_of(log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_time(lines[0]), " - log_test - report_error_here - " + std::to_string(line) +
                                        " -ERROR - the service said no");
}

TEST_F(Logs, BillingLineFormat) {
    open();
    charger().info("chat-123 - 42 - 17");
    const std::vector<std::string> lines = lines_of(bill());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_time(lines[0]), " - chat-123 - 42 - 17");
}

TEST_F(Logs, TimeIsLocalTimeNow) {
    open();
    const std::time_t before = std::time(nullptr);
    charger().info("x");
    const std::time_t after = std::time(nullptr);
    std::tm parsed{};
    ASSERT_NE(strptime(bill().c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    // The parsed text does not say whether daylight saving applies; -1 lets mktime work it out, or
    // the result could be an hour off. The parse stops at the comma, so the milliseconds are left
    // out and whole seconds are compared.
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
    // The literal is in two pieces because a hex escape takes in all hex digits after it, and the
    // "e" would become part of \x9f.
    logger().warning(
        "gr\xc3\xbc\xc3\x9f"
        "e \xe2\x98\x83 \xff");  // written as they are
    charger().info(record);

    const std::string written = log();
    for (const std::string& message :
         {std::string("literal"), text, std::string(view), to_record_notation(record),
          std::string("a text record"), std::string("two\nlines"),
          std::string("gr\xc3\xbc\xc3\x9f"
                      "e \xe2\x98\x83 \xff")})
        EXPECT_THAT(written, HasSubstr("-WARNING - " + message + "\n")) << message;
    EXPECT_THAT(bill(), HasSubstr(" - " + to_record_notation(record) + "\n"));
}

TEST_F(Logs, Thresholds) {
    struct Case {
        const char* level;
        std::string written;  // initials of the levels that get through
    };
    // Case does not matter in names such as "Info", and FATAL acts as CRITICAL. Each level sends
    // its initial, so at INFO the log spells "IWEC": the messages of the levels from INFO up, in
    // the order they were sent.
    const Case cases[] = {
        {"WARN", "WEC"},    {"warning", "WEC"}, {"NOTSET", "WEC"}, {"DEBUG", "DIWEC"},
        {"debug", "DIWEC"}, {"Info", "IWEC"},   {"ERROR", "EC"},   {"CRITICAL", "C"},
        {"FATAL", "C"},     {"bogus", "WEC"},   {"", "WEC"},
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

        std::string seen;
        int notes = 0;
        for (const std::string& line : lines_of(read_file(dir.file("tarvok.log")))) {
            const std::vector<std::string> parts = parts_of(line);
            ASSERT_EQ(parts.size(), 4u) << line;
            // The note comes from the log module itself, the test's own lines from log_test. It
            // goes out as a warning, so it passes the WARNING threshold used in place of the
            // unknown level.
            if (parts[0] == "log") {  // the note about an unknown level
                EXPECT_EQ(parts[1], "open_logs");
                EXPECT_THAT(parts[2], EndsWith(" -WARNING")) << line;
                EXPECT_EQ(parts[3], "Unknown log level '" + std::string(c.level) +
                                        "' in LOG_LEVEL; logging at WARNING");
                ++notes;
                continue;
            }
            // From "491 -CRITICAL" this takes "CRITICAL", whose first letter has to be the
            // message.
            const std::string level = parts[2].substr(parts[2].find('-') + 1);
            EXPECT_EQ(level.front(), parts[3].front()) << line;
            seen += parts[3];
        }
        EXPECT_EQ(seen, c.written);
        EXPECT_EQ(notes, parse_log_level(c.level) ? 0 : 1);
        // Billing lines ignore the threshold: the info line is there even at CRITICAL.
        EXPECT_THAT(read_file(dir.file("tarvok.bill")), HasSubstr(" - billed\n"));
    }
}

TEST_F(Logs, LinesBeforeOpeningAreDropped) {
    logger().critical("too early");
    charger().info("too early");
    open();
    logger().critical("in time");
    EXPECT_THAT(log(), Not(HasSubstr("too early")));
    EXPECT_THAT(log(), HasSubstr("in time"));
    EXPECT_EQ(bill(), "");
}

int thrown_at = 0;

void throw_from_here() {
    // Set before the throw, as nothing after it runs; the + 1 points at the next line.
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
    // Below the message come the type and text of the failure and, for the project's own error,
    // the place it was raised. std::out_of_range carries no place.
    EXPECT_THAT(written, HasSubstr("-ERROR - Saving the history failed\n"
                                   "tarvok::FileError: cannot write /x: No space left on device\n"
                                   "  at log_test.cpp:" +
                                   std::to_string(thrown_at) + " in throw_from_here\n"));
    EXPECT_THAT(written, HasSubstr("-ERROR - Lookup failed\nstd::out_of_range: index 7\n"));
}

TEST_F(Logs, ErrorsRememberWhereTheyWereRaised) {
    const int line = __LINE__ + 1;
    const HttpError http("timed out");
    EXPECT_EQ(http.where().line(), static_cast<unsigned>(line));
    EXPECT_STREQ(http.where().file_name(), __FILE__);
    const InputEndedError ended;
    // The place is where the object is built, here three lines below `http`, without the test
    // passing it to the constructor.
    EXPECT_EQ(ended.where().line(), static_cast<unsigned>(line + 3));
}

TEST_F(Logs, CreatesTheDirectoryAndFilesForTheUserOnly) {
    // With no mask the modes seen are the ones asked for; a strict mask of the user running the
    // test could hide modes that are too open. It is restored before the checks, so a failed one
    // leaves the process as it was.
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
    EXPECT_THAT(bill(), StartsWith("earlier run\n"));
    EXPECT_THAT(bill(), HasSubstr(" - this run\n"));
}

TEST_F(Logs, OpenFailuresNameThePath) {
    testing::write_file(dir_.file("plain"), "");
    EXPECT_THROW(
        {
            try {
                open_logs(dir_.file("plain"), "WARN");
            } catch (const FileError& failure) {
                EXPECT_EQ(std::string(failure.what()), "Cannot create the directory " +
                                                           dir_.file("plain") +
                                                           ": a file of that name exists");
                // Passed on so that EXPECT_THROW sees the type as well, after the text was
                // compared here.
                throw;
            }
        },
        FileError);
    EXPECT_THROW(open_logs(dir_.file("plain/sub"), "WARN"), FileError);

    ASSERT_EQ(mkdir(dir_.file("logs").c_str(), 0700), 0);
    // A directory in the billing file's place lets the directory step succeed and the opening of
    // the file fail.
    ASSERT_EQ(mkdir(dir_.file("logs/tarvok.bill").c_str(), 0700), 0);
    try {
        open_logs(dir_.file("logs"), "WARN");
        FAIL() << "no failure";
    } catch (const FileError& failure) {
        EXPECT_THAT(std::string(failure.what()), HasSubstr(dir_.file("logs/tarvok.bill")));
        EXPECT_THAT(std::string(failure.what()), HasSubstr("Is a directory"));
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
    EXPECT_THAT(log(), Not(HasSubstr("sk-123")));
    EXPECT_THAT(bill(), Not(HasSubstr("sk-123")));
    // The longer secret has to go first: replacing sk-123 before it would leave "***-long". Two
    // secrets in a row give two masks, not one.
    EXPECT_THAT(log(), HasSubstr("key *** and ***, ******\n"));
    EXPECT_THAT(log(), HasSubstr("Bearer ***"));
    EXPECT_THAT(log(), HasSubstr("refused for ***"));
    EXPECT_THAT(bill(), HasSubstr(" - token=***\n"));
}

// What a line quotes (a request, a command's output, a failure's text) has its secret values
// masked, unless masking is off; the line's own parts stay.
TEST_F(Logs, SecretValuesInMessagesAreMaskedUnlessMaskingIsOff) {
    open();
    logger().info("User: DB_PASSWORD=hunter2hunter2");
    logger().debug(Json{{"stdout", "export GITHUB_TOKEN=abc123def456\n"}});
    logger().exception("call failed", Error("mysql -uroot -pS3cretPw failed"));
    logger().set_masking(false);
    logger().info("User: DB_PASSWORD=plain");
    const std::vector<std::string> lines = lines_of(log());
    // Three calls give one line each and the exception gives three: its message, the type and
    // text, and the place. Hence the failure's text is at index 3 and the last message at index 5.
    ASSERT_EQ(lines.size(), 6u) << log();
    EXPECT_THAT(lines[0], EndsWith(" -INFO - User: DB_PASSWORD=[masked: password]"));
    EXPECT_THAT(lines[1],
                EndsWith(" -DEBUG - {'stdout': 'export GITHUB_TOKEN=[masked: token]\\n'}"));
    EXPECT_EQ(lines[3], "tarvok::Error: mysql -uroot -p[masked: password] failed");
    EXPECT_THAT(lines[5], EndsWith(" -INFO - User: DB_PASSWORD=plain"));
}

TEST_F(Logs, RotationBeforeTheLine) {
    // This is 6 bytes short of 1048576. The new line takes 23 + 4 + 1 = 28 bytes, so the file is
    // moved to .1 first and the line goes whole into a new one.
    const std::string old(1048570, 'o');
    testing::write_file(dir_.file("tarvok.bill"), old);
    open();
    charger().info("x");  // "{time} - x" and a line feed: well over 6 characters
    const std::vector<std::string> lines = lines_of(bill());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_time(lines[0]), " - x");
    EXPECT_EQ(read_file(dir_.file("tarvok.bill.1")), old);
}

TEST_F(Logs, AFailedWriteDoesNotThrow) {
    open();
    // On Linux a write to /dev/full fails for lack of space, so the messages below run into a
    // write error.
    logger().open("/dev/full");
    charger().open("/dev/full");
    logger().error("lost");
    logger().exception("lost", std::runtime_error("too"));
    charger().info("lost");
    // Whatever writing a record may throw stays inside the log call.
    const Json bad = Json::array({std::string("\xff")});
    logger().error(bad);
    // Getting here is the check: an exception from a log call would have failed the test.
    SUCCEED();
}

}  // namespace
}  // namespace tarvok
