/*
 * Turns a CommandRecord into one log line and hands it to syslog, once before a command runs and
 * once after it ends. Both formatters share who_where_status for the leading fields and
 * command_consent_fields for the closing ones. The user and the directory are looked up anew for
 * each record. The trail's own state is opened_, which ties the first write to openlog and the
 * destructor to closelog.
 */
#include "app/audit.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/log.h"
#include "lib/visible_text.h"

namespace tarvok {
namespace {

// syslog keeps the pointer, so the ident must live as long as the process.
constexpr const char* audit_ident = "zib";

// `text` on one line, safe to show, with every registered secret hidden.
std::string one_line(std::string text) {
    // Secrets are hidden before make_visible runs, because a character rewritten inside a secret
    // would keep it from being found.
    redact_secrets(text);
    std::string out;
    for (char c : make_visible(text, Visibility::approval)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// "user=... cwd=... status=...", the fields every line begins with.
std::string who_where_status(const std::string& user, const std::string& working_directory,
                             const std::string& status) {
    return "user=" + one_line(user) + " cwd=" + one_line(working_directory) +
           " status=" + one_line(status);
}

// `text` as one_line shows it, in double quotes, with the quote and the backslash escaped.
std::string quoted(std::string text) {
    // one_line runs first, so the backslashes it adds are escaped again here: a line feed ends up
    // as two backslashes and an n.
    std::string out = "\"";
    for (char c : one_line(std::move(text))) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string command_consent_fields(const CommandRecord& record) {
    std::string fields = "risk=";
    fields += risk_level_name(record.risk);
    if (record.proposed) {
        fields += " edited=yes proposed=";
        fields += quoted(*record.proposed);
    } else {
        fields += " edited=no";
    }
    fields += " command=";
    fields += one_line(record.command);
    return fields;
}

std::string format_command_start(const CommandRecord& record, const std::string& user,
                                 const std::string& working_directory) {
    return who_where_status(user, working_directory, "started") + " " +
           command_consent_fields(record);
}

std::string format_command_record(const CommandRecord& record, const std::string& user,
                                  const std::string& working_directory) {
    // The first case that applies wins: a failure text hides an interruption, and either hides an
    // exit status.
    std::string status;
    if (!record.failure.empty())
        status = "failed: " + record.failure;
    else if (record.interrupted)
        status = "interrupted";
    else if (record.exit_status)
        status = std::to_string(*record.exit_status);
    else
        status = "unknown";
    return who_where_status(user, working_directory, status) +
           " stdout_bytes=" + std::to_string(record.stdout_bytes) +
           " stderr_bytes=" + std::to_string(record.stderr_bytes) + " " +
           command_consent_fields(record);
}

std::string current_user_name() {
    const uid_t uid = geteuid();
    // sysconf gives -1 when it names no limit; the first try is then 16384 bytes. Each ERANGE
    // doubles the buffer, so six doublings reach the 1 MiB cap; if that is still too small, found
    // stays null and the number is returned.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    // pw_name points into buffer, so it is copied into the returned string before buffer goes
    // away.
    if (found && found->pw_name && *found->pw_name) return found->pw_name;
    return std::to_string(uid);
}

std::string current_working_directory() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // Only ERANGE asks for more room; any other error would not be cured by a larger buffer.
        if (errno != ERANGE || buffer.size() >= 1024 * 1024) return "?";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

SyslogAuditTrail::~SyslogAuditTrail() {
    // closelog acts on the whole process, so it is left alone unless this object opened the
    // connection.
    if (opened_) closelog();
}

void SyslogAuditTrail::write(const std::string& line) {
    if (!opened_) {
        openlog(audit_ident, LOG_PID, LOG_AUTHPRIV);
        opened_ = true;
    }
    // The line is an argument, not the format, so a command such as date +%s is logged literally.
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", line.c_str());
}

void SyslogAuditTrail::record_start(const CommandRecord& record) noexcept {
    try {
        write(format_command_start(record, current_user_name(), current_working_directory()));
    } catch (const std::exception& e) {
        // An exception leaving a noexcept method would end the process, so the failure becomes a
        // warning.
        logger().warning(std::string("cannot write the audit record of a command: ") + e.what());
    }
}

void SyslogAuditTrail::record_command(const CommandRecord& record) noexcept {
    try {
        write(format_command_record(record, current_user_name(), current_working_directory()));
    } catch (const std::exception& e) {
        logger().warning(std::string("cannot write the audit record of a command: ") + e.what());
    }
}

std::unique_ptr<AuditTrail> make_audit_trail(bool enabled) {
    if (enabled) return std::make_unique<SyslogAuditTrail>();
    return std::make_unique<NoAuditTrail>();
}

}  // namespace tarvok
