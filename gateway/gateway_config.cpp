/*
 * Builds the gateway's configuration from environment variables and derives the connection limits
 * from it. A Reader looks each variable up, checks its form and range, and overwrites the field's
 * default only when the variable holds something; the rules that span several fields are checked
 * once all have been read. An unusable value ends the reading with an Error that names the
 * variable. The two limit functions are meant to be used in turn, the overall limit feeding the
 * one per client.
 */
#include "gateway/gateway_config.h"

#include <algorithm>

#include "lib/error.h"
#include "lib/number_text.h"

namespace tarvok {
namespace {

class Reader {
public:
    explicit Reader(const EnvLookup& environment) : environment_(environment) {}

    // A variable set to the empty string counts as unset, so the field keeps its default.
    std::optional<std::string> text(const std::string& name) const {
        std::optional<std::string> value = environment_(name);
        if (value && value->empty()) return std::nullopt;
        return value;
    }

    void read(const std::string& name, std::string& out) const {
        if (auto value = text(name)) out = *value;
    }

    // The range is checked on the long before the cast, so nothing is lost as long as low and high
    // fit the field's type. A port of "70000" is refused with "TARVOK_GATEWAY_PORT must be a whole
    // number from 0 to 65535"; text that is no number gets the same message.
    template <typename Number>
    void read(const std::string& name, Number& out, long low, long high) const {
        auto value = text(name);
        if (!value) return;
        std::optional<long> number = parse_whole_number(*value);
        if (!number || *number < low || *number > high)
            throw Error(name + " must be a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high));
        out = static_cast<Number>(*number);
    }

    void read(const std::string& name, bool& out) const {
        if (auto value = text(name)) read_flag(name, *value, out, " must be on or off");
    }

    // Handles "auto" itself and leaves the rest to read_flag(), so this setting accepts the same
    // words as a plain switch, and "YES" means on.
    void read(const std::string& name, ModelStreamMode& out) const {
        auto value = text(name);
        if (!value) return;
        if (lower_case(*value) == "auto") {
            out = ModelStreamMode::automatic;
            return;
        }
        bool on = false;
        read_flag(name, *value, on, " must be auto, on or off");
        out = on ? ModelStreamMode::on : ModelStreamMode::off;
    }

private:
    static std::string lower_case(const std::string& value) {
        std::string word;
        // Changes A to Z only, whatever the locale; other bytes pass unchanged.
        for (char c : value) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return word;
    }

    // The complaint comes from the caller, because the accepted words differ between a plain
    // switch and the stream mode. On an unknown word it throws and leaves `out` as it was.
    static void read_flag(const std::string& name, const std::string& value, bool& out,
                          const char* complaint) {
        const std::string word = lower_case(value);
        if (word == "on" || word == "yes" || word == "true" || word == "1") {
            out = true;
        } else if (word == "off" || word == "no" || word == "false" || word == "0") {
            out = false;
        } else {
            throw Error(name + complaint);
        }
    }

    const EnvLookup& environment_;
};

// Bounds both the configured limits and the one computed from the open files.
constexpr long most_connections = 1'000'000;

}  // namespace

GatewayConfig read_gateway_config(const EnvLookup& environment) {
    const Reader reader(environment);
    GatewayConfig config;
    reader.read("TARVOK_GATEWAY_LISTEN", config.listen_address);
    reader.read("TARVOK_GATEWAY_PORT", config.port, 0, 65535);
    reader.read("TARVOK_GATEWAY_BACKEND", config.backend);
    reader.read("TARVOK_GATEWAY_MODEL_URL", config.model_url);
    reader.read("TARVOK_GATEWAY_MODEL", config.model);
    reader.read("TARVOK_GATEWAY_MODEL_KEY", config.model_key);
    reader.read("TARVOK_GATEWAY_KEY_FILE", config.key_file);
    reader.read("TARVOK_GATEWAY_ALLOW_BEARER", config.allow_bearer);
    reader.read("TARVOK_GATEWAY_SEARXNG_URL", config.searxng_url);
    reader.read("TARVOK_GATEWAY_BRAVE_URL", config.brave_url);
    reader.read("TARVOK_GATEWAY_BRAVE_KEY", config.brave_key);
    reader.read("TARVOK_GATEWAY_MODEL_TIMEOUT", config.model_timeout_s, 1, 86400);
    reader.read("TARVOK_GATEWAY_MODEL_STREAM", config.model_stream);
    reader.read("TARVOK_GATEWAY_SEARCH_TIMEOUT", config.search_timeout_s, 1, 86400);
    reader.read("TARVOK_GATEWAY_CLIENT_TIMEOUT", config.client_timeout_s, 1, 86400);
    reader.read("TARVOK_GATEWAY_HEAD_TIMEOUT", config.head_timeout_s, 1, 86400);
    reader.read("TARVOK_GATEWAY_IDLE_TIMEOUT", config.idle_timeout_s, 1, 86400);
    reader.read("TARVOK_GATEWAY_MAX_CONNECTIONS", config.max_connections, 1, most_connections);
    reader.read("TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS", config.max_client_connections, 1,
                most_connections);
    reader.read("TARVOK_GATEWAY_THREADS", config.threads, 1, 64);

    // Checked after all variables are read, so the rules hold for defaults too. The name must
    // match exactly, in lower case. The demo needs neither a URL nor a model name.
    if (config.backend != "openai" && config.backend != "demo")
        throw Error("TARVOK_GATEWAY_BACKEND must be openai or demo");
    if (config.backend == "openai" && config.model_url.empty())
        throw Error("TARVOK_GATEWAY_MODEL_URL must name the model server for the openai backend");
    if (config.backend == "openai" && config.model.empty())
        throw Error("TARVOK_GATEWAY_MODEL must name the model for the openai backend");
    return config;
}

std::size_t connection_limit(const GatewayConfig& config, std::uint64_t open_files) {
    // The environment can't set this to 0, as its range starts at 1, so 0 is left to mean that the
    // limit is to be computed.
    if (config.max_connections > 0) return static_cast<std::size_t>(config.max_connections);
    // An unknown limit: what the usual soft limit of a service allows.
    if (open_files == 0) open_files = 1024;
    // Both numbers are unsigned: without the comparison, a limit below the reserve would wrap
    // round to a huge count.
    const std::uint64_t usable =
        open_files > reserved_descriptors ? open_files - reserved_descriptors : 0;
    // At least one connection is allowed however few descriptors there are: with a limit no larger
    // than the reserve, `usable` is 0 and the result is 1.
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(usable / descriptors_per_connection, 1, most_connections));
}

std::size_t client_connection_limit(const GatewayConfig& config, std::size_t connections) {
    if (config.max_client_connections > 0)
        return static_cast<std::size_t>(config.max_client_connections);
    // By default one client may hold a quarter of all connections, rounded down but never 0: 1000
    // connections give 250, and 3 give 1.
    return std::max<std::size_t>(1, connections / 4);
}

}  // namespace tarvok
