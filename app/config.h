#pragma once
// The configuration: the settings file loaded into the environment at start-up, and every
// setting read once from the environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/configuration_file.h"
#include "lib/number_text.h"
#include "protocol/budget.h"

namespace tarvok {

// The configuration file read when TARVOK_CONFIG does not name another one.
inline constexpr const char* default_configuration_path = "/etc/tarvok/tarvok.cfg";

// The variable that names another configuration file (environment only).
inline constexpr const char* configuration_path_variable = "TARVOK_CONFIG";

// Loads the configuration file (TARVOK_CONFIG when set, else the default path) into the
// environment. A variable that is set before loading is never replaced; within the file the
// last entry for a name wins. A missing file is no failure. Never throws for the file's sake.
ConfigurationLoad load_configuration();

// Writes what load_configuration did into the diagnostic log: skipped lines and an
// unreadable file as warnings, the rest as debug lines.
void log_configuration(const ConfigurationLoad& load);

// The range of the request budget: MAX_REQUEST_TOKENS is clamped to it, and -s must lie in it.
inline constexpr int min_request_tokens = 3000;
inline constexpr int max_request_tokens_limit = 120000;

// The program's settings, read once at start-up.
struct Settings {
    int max_request_tokens = default_max_request_tokens;  // MAX_REQUEST_TOKENS, clamped
    std::optional<std::string> dialogue_api;      // TARVOK_DIALOGUE_API
    std::optional<std::string> dialogue_api_ver;  // TARVOK_DIALOGUE_API_VER
    std::optional<std::string> tarvok_key;        // TARVOK_KEY
    std::optional<std::string> search_api;        // TARVOK_SEARCH_API
    std::optional<std::string> search_api_ver;    // TARVOK_SEARCH_API_VER
    std::optional<std::string> brave_api_key;     // BRAVE_API_KEY
    bool extensive_debug_log = false;             // EXTENSIVE_DEBUG_LOG: any non-empty value
    std::string os_type = "DEBIAN";               // OS_TYPE
    std::string log_level = "WARN";               // LOG_LEVEL
    std::string brave_search_api = "https://api.search.brave.com";  // BRAVE_SEARCH_API
    long timeout_s = 300;  // TARVOK_TIMEOUT: seconds for one HTTP exchange
    bool audit = true;     // TARVOK_AUDIT: anything but "off" means on
    bool render = true;    // TARVOK_RENDER: anything but "off" means on (answers on a screen)
    // TARVOK_MASK_SECRETS: anything but "off" means on (secrets masked before sending)
    bool mask_secrets = true;
    // TARVOK_CONFIRM_DANGER: "y" lets "y" alone run a dangerous command; anything else, or
    // nothing, wants "yes" in full.
    bool confirm_danger_with_y = false;
    std::string term;      // TERM: the kind of terminal, "" when unset
};

// The names of the settings that hold keys (TARVOK_KEY, BRAVE_API_KEY): once read, they leave
// zib's environment, and the commands zib runs never see them, whether they came from the
// environment or the configuration file.
std::vector<std::string> key_setting_names();

// The variables the commands zib runs never see: the key settings and TARVOK_CONFIG, which
// names a file of keys kept private to the user. Every other setting, from the environment or
// the configuration file, is theirs.
std::vector<std::string> withheld_from_commands();

// Reads every setting from the environment, with the defaults above for unset variables
// (OS_TYPE and LOG_LEVEL set to an empty text stay empty; an empty BRAVE_SEARCH_API and a
// TARVOK_TIMEOUT that is no positive whole number give the default).
Settings read_settings();

// MAX_REQUEST_TOKENS as the budget: a whole number clamped to the range above,
// default_max_request_tokens when it is unset or no whole number.
int settle_max_request_tokens(const std::optional<std::string>& text);

}  // namespace tarvok
