/*
 * Settings reach the program through the environment alone: the configuration file is loaded into
 * it first, and read_settings then looks at nothing else. So load_configuration must run before
 * read_settings, or the file's entries are missed. The load's outcome comes back as a value, which
 * log_configuration turns into log lines without touching any setting.
 */
#include "app/config.h"

#include <cstdlib>

#include "app/log.h"

namespace tarvok {

ConfigurationLoad load_configuration() {
    // getenv gives null only for an unset variable, so a TARVOK_CONFIG set to an empty text is
    // passed on as the path and doesn't select the default.
    const char* path = std::getenv(configuration_path_variable);
    return load_configuration_file(path ? path : default_configuration_path);
}

void log_configuration(const ConfigurationLoad& load) {
    // A failure ends the report here, so the lists of problems and names below are logged only for
    // a file that was found and read.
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

int settle_max_request_tokens(const std::optional<std::string>& text) {
    if (!text) return default_max_request_tokens;
    const std::optional<long> value = parse_whole_number(*text);
    if (!value) return default_max_request_tokens;
    // Both bounds are compared as long, before the cast, so a huge number can't wrap around in
    // int: "500" gives 3000, "200000" gives 120000 and "5000" stays 5000.
    if (*value < min_request_tokens) return min_request_tokens;
    if (*value > max_request_tokens_limit) return max_request_tokens_limit;
    return static_cast<int>(*value);
}

std::vector<std::string> key_setting_names() { return {"TARVOK_KEY", "BRAVE_API_KEY"}; }

std::vector<std::string> withheld_from_commands() {
    // Built on the key list, so a key added there is withheld from commands too.
    std::vector<std::string> names = key_setting_names();
    names.push_back(configuration_path_variable);
    return names;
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
    // Even "0" or "off" turns this on; only an unset or empty variable leaves it off.
    if (auto value = environment_value("EXTENSIVE_DEBUG_LOG"))
        settings.extensive_debug_log = !value->empty();
    if (auto value = environment_value("OS_TYPE")) settings.os_type = *value;
    if (auto value = environment_value("LOG_LEVEL")) settings.log_level = *value;
    if (auto value = environment_value("BRAVE_SEARCH_API"); value && !value->empty())
        settings.brave_search_api = *value;
    if (auto value = environment_value("TARVOK_TIMEOUT")) {
        // "0" or a negative number leaves the 300 seconds standing.
        if (auto seconds = parse_whole_number(*value); seconds && *seconds > 0)
            settings.timeout_s = *seconds;
    }
    // The match is exact for these three switches: "OFF" or an empty text leaves them on.
    if (auto value = environment_value("TARVOK_AUDIT")) settings.audit = *value != "off";
    if (auto value = environment_value("TARVOK_RENDER")) settings.render = *value != "off";
    if (auto value = environment_value("TARVOK_MASK_SECRETS"))
        settings.mask_secrets = *value != "off";
    // Here an unexpected value such as "Y" or "yes" falls to the stricter side, and the full "yes"
    // stays required.
    if (auto value = environment_value("TARVOK_CONFIRM_DANGER"))
        settings.confirm_danger_with_y = *value == "y";
    if (auto value = environment_value("TERM")) settings.term = *value;
    return settings;
}

}  // namespace tarvok
