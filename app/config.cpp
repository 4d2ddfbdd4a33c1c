#include "app/config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "app/log.h"
#include "lib/error.h"
#include "lib/file_system.h"

namespace tarvok {

namespace {

std::optional<std::string> environment_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

ConfigurationLoad load_configuration() {
    const char* path = std::getenv("TARVOK_CONFIG");
    return load_configuration_file(path ? path : default_configuration_path);
}

ConfigurationLoad load_configuration_file(const std::string& path) {
    ConfigurationLoad load;
    load.path = path;
    std::optional<std::string> bytes;
    try {
        bytes = read_small_file(path, configuration_size_limit);
    } catch (const FileError& e) {
        load.failure = e.what();
        return load;
    }
    if (!bytes) return load;  // no file: all defaults
    load.found = true;

    EnvFile file = parse_env_file(*bytes, environment_value);
    load.problems = std::move(file.problems);

    // The environment as it was before loading wins; among the file's own entries the last
    // one wins, as it would when the file is sourced by a shell.
    std::set<std::string> preset;
    for (const EnvEntry& entry : file.entries)
        if (std::getenv(entry.name.c_str())) preset.insert(entry.name);
    auto note = [](std::vector<std::string>& names, const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const EnvEntry& entry : file.entries) {
        if (preset.count(entry.name)) {
            note(load.kept, entry.name);
        } else if (setenv(entry.name.c_str(), entry.value.c_str(), 1) == 0) {
            note(load.applied, entry.name);
        } else {
            load.problems.push_back(
                {entry.line, "the variable could not be set: " + error_text(errno)});
        }
    }
    return load;
}

void log_configuration(const ConfigurationLoad& load) {
    if (!load.failure.empty()) {
        logger().warning(load.failure + "; using the environment and the defaults");
        return;
    }
    if (!load.found) {
        logger().debug("No configuration file at " + load.path + "; using the defaults");
        return;
    }
    for (const EnvFileProblem& problem : load.problems) {
        logger().warning("Configuration file " + load.path + ", line " +
                         std::to_string(problem.line) + ": " + problem.reason +
                         "; the line is ignored");
    }
    std::string applied;
    for (const std::string& name : load.applied) applied += (applied.empty() ? "" : ", ") + name;
    std::string kept;
    for (const std::string& name : load.kept) kept += (kept.empty() ? "" : ", ") + name;
    logger().debug("Configuration file " + load.path + " read; set from the file: [" + applied +
                   "]; already set in the environment: [" + kept + "]");
}

std::optional<long> parse_whole_number(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;

    // Accumulated as a negative number, whose range includes LONG_MIN.
    long value = 0;
    bool saturated = false;
    bool after_digit = false;
    for (char c : text) {
        if (c == '_') {
            if (!after_digit) return std::nullopt;  // leading or doubled underscore
            after_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        after_digit = true;
        const int digit = c - '0';
        if (saturated || value < (LONG_MIN + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (!after_digit) return std::nullopt;  // trailing underscore
    if (saturated) return negative ? LONG_MIN : LONG_MAX;
    if (negative) return value;
    return value == LONG_MIN ? LONG_MAX : -value;
}

int settle_max_request_tokens(const std::optional<std::string>& text) {
    if (!text) return default_request_tokens;
    const std::optional<long> value = parse_whole_number(*text);
    if (!value) return default_request_tokens;
    if (*value < min_request_tokens) return min_request_tokens;
    if (*value > max_request_tokens_limit) return max_request_tokens_limit;
    return static_cast<int>(*value);
}

Settings read_settings() {
    Settings settings;
    settings.max_request_tokens =
        settle_max_request_tokens(environment_value("MAX_REQUEST_TOKENS"));
    settings.dialogue_api = environment_value("TARVOK_DIALOGUE_API");
    settings.dialogue_api_ver = environment_value("TARVOK_DIALOGUE_API_VER");
    settings.tarvok_key = environment_value("TARVOK_KEY");
    settings.search_api = environment_value("TARVOK_SEARCH_API");
    settings.search_api_ver = environment_value("TARVOK_SEARCH_API_VER");
    settings.brave_api_key = environment_value("BRAVE_API_KEY");
    if (auto value = environment_value("EXTENSIVE_DEBUG_LOG"))
        settings.extensive_debug_log = !value->empty();
    if (auto value = environment_value("OS_TYPE")) settings.os_type = *value;
    if (auto value = environment_value("LOG_LEVEL")) settings.log_level = *value;
    if (auto value = environment_value("BRAVE_SEARCH_API"); value && !value->empty())
        settings.brave_search_api = *value;
    if (auto value = environment_value("TARVOK_TIMEOUT")) {
        if (auto seconds = parse_whole_number(*value); seconds && *seconds > 0)
            settings.timeout_s = *seconds;
    }
    if (auto value = environment_value("TARVOK_AUDIT")) settings.audit = *value != "off";
    return settings;
}

}  // namespace tarvok
