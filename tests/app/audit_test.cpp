/*
 * Pins down the exact text of the audit lines written before and after a command, then the facts
 * they name and the choice of trail. Tables of records go through the formatting functions and are
 * compared with whole lines, so a change of field order or escaping shows up here. The masking
 * cases rely on a list of secrets shared by the whole process: a test adds its secret before
 * formatting and clears the list when it is done.
 */
#include "app/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/log.h"

namespace tarvok {
namespace {

// Leaves risk and proposed at their defaults, which the lines show as risk=none and edited=no.
CommandRecord record(std::string command, std::optional<int> exit_status, bool interrupted,
                     std::string failure, std::uint64_t stdout_bytes, std::uint64_t stderr_bytes) {
    CommandRecord result;
    result.command = std::move(command);
    result.exit_status = exit_status;
    result.interrupted = interrupted;
    result.failure = std::move(failure);
    result.stdout_bytes = stdout_bytes;
    result.stderr_bytes = stderr_bytes;
    return result;
}

TEST(AuditTrail, RecordIsOneLineWithTheStatusAndSizesAndNeverAKey) {
    add_secret("k-secret-123");
    struct Case {
        CommandRecord record;
        std::string user, cwd;
        std::string line;
    };
    // The status field has three forms. An interruption wins over the exit status, so 130 is not
    // shown in the second case; without an exit status the failure's text is given, with its line
    // feed escaped to keep the record on one line.
    const Case cases[] = {
        {record("ls -l", 0, false, "", 120, 0), "alice", "/home/alice",
         "user=alice cwd=/home/alice status=0 stdout_bytes=120 stderr_bytes=0 risk=none "
         "edited=no command=ls -l"},
        {record("sleep 9", 130, true, "", 0, 0), "bob", "/",
         "user=bob cwd=/ status=interrupted stdout_bytes=0 stderr_bytes=0 risk=none edited=no "
         "command=sleep 9"},
        {record("x", std::nullopt, false, "cannot start /bin/sh:\nno memory", 0, 3), "1001", "?",
         "user=1001 cwd=? status=failed: cannot start /bin/sh:\\nno memory stdout_bytes=0 "
         "stderr_bytes=3 risk=none edited=no command=x"},
        // Line feeds, tabs, escape sequences and carriage returns can't start a line of their
        // own or hide anything.
        {record("echo a\nrm -rf /\t#\x1b[2K\r\xe2\x80\xae", 1, false, "", 0, 0), "eve",
         "/tmp/dir\nuser=root",
         "user=eve cwd=/tmp/dir\\nuser=root status=1 stdout_bytes=0 stderr_bytes=0 risk=none "
         "edited=no command=echo a\\nrm -rf /\\t#\\x1b[2K\\r\\u202e"},
        {record("curl -H 'key: k-secret-123' x", 0, false, "", 0, 0), "u", "/",
         "user=u cwd=/ status=0 stdout_bytes=0 stderr_bytes=0 risk=none edited=no "
         "command=curl -H 'key: ***' x"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_command_record(c.record, c.user, c.cwd), c.line);
    // The line before a command starts, in the same form.
    EXPECT_EQ(format_command_start(record("echo a\nb k-secret-123", 0, false, "", 0, 0), "eve",
                                   "/tmp/x\ny"),
              "user=eve cwd=/tmp/x\\ny status=started risk=none edited=no command=echo a\\nb ***");
    // Secrets left in the list would be masked in the output of later tests too.
    clear_secrets();
}

TEST(AuditTrail, TheRiskAndTheEditComeBeforeTheCommand) {
    add_secret("k-secret-123");
    struct Case {
        RiskLevel risk;
        std::optional<std::string> proposed;
        std::string fields;
    };
    // The last proposal is escaped twice. Its line feed first becomes \n, then the quoting doubles
    // that backslash, which gives \\n; the quote after the backslash becomes \\\" and so can't
    // close the field early. The command comes last and needs no quotes.
    const Case cases[] = {
        {RiskLevel::caution, std::nullopt, "risk=caution edited=no command=rm x"},
        {RiskLevel::danger, "rm -rf /srv", R"(risk=danger edited=yes proposed="rm -rf /srv" command=rm x)"},
        // Whatever the proposed command holds ends where its quote does, and it hides no key.
        {RiskLevel::none, "echo \"a\\\" command=ls\nk-secret-123",
         R"(risk=none edited=yes proposed="echo \"a\\\" command=ls\\n***" command=rm x)"},
    };
    for (const Case& c : cases) {
        CommandRecord start = record("rm x", 0, false, "", 0, 0);
        start.risk = c.risk;
        start.proposed = c.proposed;
        // The same consent fields end both kinds of line, so the start and the finish of a command
        // differ only in what precedes them.
        EXPECT_EQ(command_consent_fields(start), c.fields);
        EXPECT_EQ(format_command_start(start, "u", "/"), std::string("user=u cwd=/ status=started ") + c.fields);
        EXPECT_EQ(format_command_record(start, "u", "/"),
                  std::string("user=u cwd=/ status=0 stdout_bytes=0 stderr_bytes=0 ") + c.fields);
    }
    clear_secrets();
}

TEST(AuditTrail, WhoAndWhere) {
    EXPECT_FALSE(current_user_name().empty());
    char cwd[4096];
    // An ASSERT, because the buffer is uninitialized when getcwd fails and must not be compared.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(current_working_directory(), cwd);
}

TEST(AuditTrail, SettingChoosesTheTrail) {
    auto on = make_audit_trail(true);
    auto off = make_audit_trail(false);
    // A dynamic_cast to the wrong class gives null, so the kind of trail is checked without
    // writing to the system log.
    EXPECT_NE(dynamic_cast<SyslogAuditTrail*>(on.get()), nullptr);
    EXPECT_NE(dynamic_cast<NoAuditTrail*>(off.get()), nullptr);
    off->record_command(record("ls", 0, false, "", 0, 0));  // nothing happens, nothing throws
}

}  // namespace
}  // namespace tarvok
