#pragma once
// The audit trail: every shell command run for the dialogue service leaves two lines in the
// system log, whatever the diagnostic log's level: one before it starts, so that a command
// that ends zib itself is on record too, and one when it has ended. They say who ran what,
// where, and how it ended; never the command's output, never a key.
//
// The lines go to syslog(3) with the ident "zib" and the facility LOG_AUTHPRIV: commands can
// hold passwords or tokens on their command line, and the authpriv facility is the one that
// system loggers keep readable to administrators only (/var/log/auth.log on Debian), beside the
// lines of sudo and su.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/risk_finding.h"

namespace tarvok {

// One command as it is about to run, or as it ended.
struct CommandRecord {
    std::string command;             // the text run by /bin/sh -c, exactly
    RiskLevel risk = RiskLevel::none;  // its risk, as the user was told
    // The command as the service proposed it, when the user edited it into `command`.
    std::optional<std::string> proposed;
    std::optional<int> exit_status;  // the shell's status (see CommandResult); none on failure
    bool interrupted = false;        // Ctrl+C stopped the command
    std::string failure;             // why the run failed (it may have run partly); else empty
    std::uint64_t stdout_bytes = 0;  // bytes read from the command's standard output
    std::uint64_t stderr_bytes = 0;  // bytes read from its standard error
};

class AuditTrail {
public:
    virtual ~AuditTrail() = default;
    // Records that a command is about to run, before it starts (only the command, its risk and
    // what was proposed are known then). Never throws; a record that can't be written is lost.
    virtual void record_start(const CommandRecord& record) noexcept = 0;
    // Records a command after it has ended, also when it was interrupted or failed. Never
    // throws; a record that can't be written is lost.
    virtual void record_command(const CommandRecord& record) noexcept = 0;
};

// Writes each record to the system log, opening the connection with the first record.
class SyslogAuditTrail final : public AuditTrail {
public:
    SyslogAuditTrail() = default;
    ~SyslogAuditTrail() override;
    SyslogAuditTrail(const SyslogAuditTrail&) = delete;
    SyslogAuditTrail& operator=(const SyslogAuditTrail&) = delete;

    void record_start(const CommandRecord& record) noexcept override;
    void record_command(const CommandRecord& record) noexcept override;

private:
    void write(const std::string& line);

    bool opened_ = false;
};

// Records nothing: the trail when TARVOK_AUDIT is "off".
class NoAuditTrail final : public AuditTrail {
public:
    void record_start(const CommandRecord&) noexcept override {}
    void record_command(const CommandRecord&) noexcept override {}
};

// The trail for the setting: the system log when `enabled`, otherwise none.
std::unique_ptr<AuditTrail> make_audit_trail(bool enabled);

// The line written for `record`, run by `user` in `working_directory`:
//   user={user} cwd={directory} status={exit status|interrupted|failed: {reason}}
//   stdout_bytes={n} stderr_bytes={n} {consent fields}
// (on one line), where the consent fields (command_consent_fields) end with the command. Every
// text is shown through make_visible with its line feeds and tabs escaped as \n and \t, so a
// text can't start a line of its own or hide what follows; registered secrets (add_secret) are
// shown as "***". The command comes last, so whatever it holds can't pass for one of the
// fields.
std::string format_command_record(const CommandRecord& record, const std::string& user,
                                  const std::string& working_directory);

// The line written before the command of `record` starts, in the same form:
//   user={user} cwd={directory} status=started {consent fields}
std::string format_command_start(const CommandRecord& record, const std::string& user,
                                 const std::string& working_directory);

// What the user consented to, in the form of the audit lines:
//   risk={none|caution|danger} edited=no command={command}
//   risk={level} edited=yes proposed="{proposed}" command={command}
// The proposed command is quoted, with " and \ in it escaped as \" and \\, so that whatever
// it holds ends where its quote does. The diagnostic log's line of a command says the same.
std::string command_consent_fields(const CommandRecord& record);

// The name of the user we run as (the effective user), or its number when it has no name.
std::string current_user_name();

// The working directory, or "?" when it can't be known (it was removed, or is too deep).
std::string current_working_directory();

}  // namespace tarvok
