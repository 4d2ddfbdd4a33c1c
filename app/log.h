#pragma once
// The two logs in ~/.tarvok: the diagnostic log (`logger()`, tarvok.log) and the billing log
// (`charger()`, tarvok.bill). Both are process-wide; until open_logs() opens their files,
// every line is dropped. Both files rotate at 1 MiB and keep two backups (.1 and .2).
//
//   diagnostic: "{time} - {module} - {function} - {line} -{level} - {message}"
//   billing:    "{time} - {message}"
//
// {time} is local time "YYYY-MM-DD HH:MM:SS,mmm"; {module}, {function} and {line} name the
// call site (the source file's stem, the function's bare name, the line number). Messages
// are written as they are (UTF-8); one with line feeds spans lines. A log call never throws
// and never fails its caller: a line that can't be written is lost.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/rotating_file.h"
#include "lib/source_location.h"

namespace tarvok {

enum class LogLevel { debug, info, warning, error, critical };

// The threshold that LOG_LEVEL names, case-insensitively: "CRITICAL" and "FATAL", "ERROR",
// "WARN", "WARNING" and "NOTSET" (all three warning), "INFO", "DEBUG". nullopt otherwise.
std::optional<LogLevel> parse_log_level(std::string_view name);

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view log_level_name(LogLevel level);

// What a log call writes: a text, or a JSON record written in the record notation (a record
// that is a text is written as the text itself). Refers to the caller's value, which must
// outlive the call; the implicit constructors let both logger().debug("text") and
// logger().debug(record) be written.
class LogMessage {
public:
    LogMessage(const char* text) : text_(text ? text : "") {}
    LogMessage(std::string_view text) : text_(text) {}
    LogMessage(const std::string& text) : text_(text) {}
    LogMessage(const Json& record) : record_(&record) {}

    // Appends the message as it is written to `out`.
    void append_to(std::string& out) const;

private:
    std::string_view text_;
    const Json* record_ = nullptr;
};

// The diagnostic log. Lines below the threshold (default warning) are dropped.
class DiagnosticLog {
public:
    using Where = SourceLocation;

    void debug(LogMessage message, Where where = Where::current()) noexcept;
    void info(LogMessage message, Where where = Where::current()) noexcept;
    void warning(LogMessage message, Where where = Where::current()) noexcept;
    void error(LogMessage message, Where where = Where::current()) noexcept;
    void critical(LogMessage message, Where where = Where::current()) noexcept;

    // An error line for a caught failure: the message, then on the next lines the failure's
    // kind (its type) and text, and the place where it was raised when that is known.
    void exception(LogMessage message, const std::exception& failure,
                   Where where = Where::current()) noexcept;

    // True when a line at `level` would be written (the file is open and the level is at or
    // above the threshold); lets callers skip building costly messages.
    bool is_enabled_for(LogLevel level) const noexcept;

    void open(const std::string& path) { file_.open(path); }
    void close() noexcept { file_.close(); }
    void set_threshold(LogLevel level) noexcept { threshold_ = level; }
    LogLevel threshold() const noexcept { return threshold_; }
    // Whether each message (and a failure's text) is written with its secret values masked,
    // as lib/secret_mask masks what zib sends (on unless TARVOK_MASK_SECRETS is "off"): the
    // request, a command's output and whatever else a line quotes never reach the file in
    // the clear. On until set otherwise.
    void set_masking(bool on) noexcept { masking_ = on; }

private:
    void write(LogLevel level, const LogMessage& message, const Where& where,
               const std::exception* failure) noexcept;

    RotatingFile file_;
    LogLevel threshold_ = LogLevel::warning;
    bool masking_ = true;
};

// The billing log: every line is written.
class BillingLog {
public:
    void info(LogMessage message) noexcept;

    void open(const std::string& path) { file_.open(path); }
    void close() noexcept { file_.close(); }

private:
    RotatingFile file_;
};

DiagnosticLog& logger();
BillingLog& charger();

// The names of the two files in their directory.
inline constexpr const char* diagnostic_log_name = "tarvok.log";
inline constexpr const char* billing_log_name = "tarvok.bill";

// Creates `dir` when missing (mode 0700, parents too) and opens tarvok.log and tarvok.bill
// in it for appending (mode 0600 when created), held open until close_logs() or the end of
// the run. Sets the diagnostic threshold from `level_name`; an unknown name gives warning
// and one warning line saying so. Throws FileError naming the path and the reason.
void open_logs(const std::string& dir, std::string_view level_name);

// Closes both logs; later lines are dropped again.
void close_logs() noexcept;

// Registers a secret (a key from the configuration): from now on every occurrence in a
// line of either log is written as "***". Empty texts are ignored.
void add_secret(std::string secret);

// Replaces every occurrence of a registered secret in `line` with "***", as the logs do.
void redact_secrets(std::string& line);

// Forgets every registered secret.
void clear_secrets() noexcept;

}  // namespace tarvok
