/*
 * Builds the lines of the two process-wide logs and holds the list of registered secrets that both
 * hide. The diagnostic calls all end in DiagnosticLog::write(), which checks the threshold, puts
 * together time, call site and message, redacts, masks if that is on, and passes the line to the
 * rotating file. Billing lines take a shorter path with neither threshold nor masking. open_logs()
 * must come before anything can be recorded, and add_secret() before the first line that might
 * quote the secret, since redaction happens only as a line is made.
 */
#include "app/log.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <typeinfo>
#include <vector>

#include "lib/error.h"
#include "lib/file_system.h"
#include "lib/record_notation.h"
#include "lib/secret_mask.h"
#include "lib/source_site.h"

namespace tarvok {

namespace {

// Built on first use, so it exists whenever a secret is registered or a line redacted, even during
// static initialisation of another source file.
std::vector<std::string>& secrets() {
    static std::vector<std::string> registered;  // longest first
    return registered;
}

void redact(std::string& line) {
    for (const std::string& secret : secrets()) {
        // The search resumes three characters on, just past the "***" it wrote; resuming at the
        // same place would never end for a secret such as "*". Entries must not be empty, which
        // add_secret() sees to: an empty one would match at every position and the loop would not
        // stop.
        for (std::size_t at = line.find(secret); at != std::string::npos;
             at = line.find(secret, at + 3))
            line.replace(at, secret.size(), "***");
    }
}

// Local time as "YYYY-MM-DD HH:MM:SS,mmm".
void append_time(std::string& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // The nanoseconds are cut, not rounded: 45678901 gives ",045". strftime() returns the length
    // without the final null, so this text is written over that null.
    std::snprintf(text + length, sizeof text - length, ",%03ld", now.tv_nsec / 1000000);
    out += text;
}

std::string type_name(const std::exception& failure) {
    // typeid on a reference to a polymorphic class gives the object's real type, so a FileError
    // passed as std::exception is still named as one. The demangled text is allocated with malloc,
    // hence std::free; if demangling fails, the mangled name is used.
    const char* mangled = typeid(failure).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

// "\n{kind}: {text}" and, for our own failures, "\n  at {file}:{line} in {function}".
void append_failure(const std::exception& failure, std::string& out) {
    out += '\n';
    out += type_name(failure);
    out += ": ";
    out += failure.what();
    // Exceptions that aren't an Error get only their type and text, and so does an Error whose
    // line is 0.
    if (const auto* error = dynamic_cast<const Error*>(&failure); error && error->where().line()) {
        out += "\n  at ";
        out += source_file_base_name(error->where().file_name());
        out += ':';
        out += std::to_string(error->where().line());
        out += " in ";
        out += bare_function_name(error->where().function_name());
    }
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view name) {
    std::string upper(name);
    // Changes ASCII letters only, so the result doesn't depend on the locale as std::toupper()
    // would.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    if (upper == "CRITICAL" || upper == "FATAL") return LogLevel::critical;
    if (upper == "ERROR") return LogLevel::error;
    if (upper == "WARN" || upper == "WARNING" || upper == "NOTSET") return LogLevel::warning;
    if (upper == "INFO") return LogLevel::info;
    if (upper == "DEBUG") return LogLevel::debug;
    return std::nullopt;
}

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
        case LogLevel::critical:
            return "CRITICAL";
    }
    return "UNKNOWN";
}

void LogMessage::append_to(std::string& out) const {
    if (!record_) {
        out += text_;
    } else if (record_->is_string()) {
        out += record_->get_ref<const std::string&>();
    } else {
        write_record_notation(*record_, out);
    }
}

// These wrappers hand on the `where` they were given: its default is filled in at the caller,
// while a location taken here would name this file.
void DiagnosticLog::debug(LogMessage message, Where where) noexcept {
    write(LogLevel::debug, message, where, nullptr);
}
void DiagnosticLog::info(LogMessage message, Where where) noexcept {
    write(LogLevel::info, message, where, nullptr);
}
void DiagnosticLog::warning(LogMessage message, Where where) noexcept {
    write(LogLevel::warning, message, where, nullptr);
}
void DiagnosticLog::error(LogMessage message, Where where) noexcept {
    write(LogLevel::error, message, where, nullptr);
}
void DiagnosticLog::critical(LogMessage message, Where where) noexcept {
    write(LogLevel::critical, message, where, nullptr);
}
void DiagnosticLog::exception(LogMessage message, const std::exception& failure,
                              Where where) noexcept {
    write(LogLevel::error, message, where, &failure);
}

bool DiagnosticLog::is_enabled_for(LogLevel level) const noexcept {
    // Relies on LogLevel being declared from debug up to critical; reordering the enumerators
    // would change what is written.
    return file_.is_open() && level >= threshold_;
}

void DiagnosticLog::write(LogLevel level, const LogMessage& message, const Where& where,
                          const std::exception* failure) noexcept {
    if (!is_enabled_for(level)) return;
    try {
        std::string line;
        append_time(line);
        line += " - ";
        line += source_module_name(where.file_name());
        line += " - ";
        line += bare_function_name(where.function_name());
        line += " - ";
        line += std::to_string(where.line());
        // No blank follows this dash, as the documented format has it: "- 42 -ERROR - text".
        line += " -";
        line += log_level_name(level);
        line += " - ";
        // The registered keys first: a key hidden as "***" is no value for masking to name.
        std::string text;
        // Message and failure are gathered apart from the prefix, so both are redacted and masked
        // while the time and call site stay as they are.
        message.append_to(text);
        if (failure) append_failure(*failure, text);
        redact(text);
        if (masking_) {
            MaskCounts masked;
            mask_secrets(text, line, masked);
        } else {
            line += text;
        }
        file_.write_line(line);
    } catch (...) {
        // A line that can't be made (no memory, a record that can't be written) is lost;
        // logging never fails the caller.
    }
}

void BillingLog::info(LogMessage message) noexcept {
    if (!file_.is_open()) return;
    try {
        std::string line;
        append_time(line);
        line += " - ";
        message.append_to(line);
        redact(line);
        file_.write_line(line);
    } catch (...) {
    }
}

DiagnosticLog& logger() {
    static DiagnosticLog log;
    return log;
}

BillingLog& charger() {
    static BillingLog log;
    return log;
}

void open_logs(const std::string& dir, std::string_view level_name) {
    create_directories(dir, 0700);
    logger().open(dir + "/" + diagnostic_log_name);
    charger().open(dir + "/" + billing_log_name);
    if (std::optional<LogLevel> level = parse_log_level(level_name)) {
        logger().set_threshold(*level);
    } else {
        // Set before the warning is logged, since that line has to pass the threshold too; the
        // file is already open by then.
        logger().set_threshold(LogLevel::warning);
        logger().warning("Unknown log level '" + std::string(level_name) +
                         "' in LOG_LEVEL; logging at WARNING");
    }
}

void close_logs() noexcept {
    logger().close();
    charger().close();
}

void add_secret(std::string secret) {
    if (secret.empty()) return;
    auto& registered = secrets();
    // Registering the same secret again changes nothing.
    if (std::find(registered.begin(), registered.end(), secret) != registered.end()) return;
    // Longest first, so that a secret holding another one is hidden whole.
    auto at = std::find_if(registered.begin(), registered.end(),
                           [&](const std::string& known) { return known.size() < secret.size(); });
    // Goes in before the first shorter entry. With "abcdef" and "abc" known, "abcd" lands between
    // them; were "abc" replaced first, "abcd" would leave "***d" in the line.
    registered.insert(at, std::move(secret));
}

void redact_secrets(std::string& line) { redact(line); }

void clear_secrets() noexcept { secrets().clear(); }

}  // namespace tarvok
