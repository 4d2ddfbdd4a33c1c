// Who may use the gateway, and how it reads its settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gateway/access.h"
#include "gateway/gateway_config.h"
#include "lib/env_file.h"
#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Parsing trims spaces, tabs and a carriage return from each line, so CRLF files work, and drops
// blank lines and those starting with a hash. The last key counts even without a newline after it,
// which leaves three keys here.
TEST(KeyRing, ReadsOneKeyALineAndSkipsBlanksAndComments) {
    const KeyRing ring = KeyRing::parse("# client keys\r\nalpha-1\r\n\n  beta-2 \t\n#gamma\ndelta");
    EXPECT_EQ(ring.size(), 3u);
    for (const char* key : {"alpha-1", "beta-2", "delta"}) EXPECT_TRUE(ring.contains(key)) << key;
    // Lookup needs the whole key, byte for byte. A shortened, lengthened or differently cased key
    // misses, and the text asked for is not trimmed as the file's lines are, so "beta-2 " fails
    // although beta-2 is in the ring. The empty key must miss too, or a blank line in the file
    // would let in a client without a key.
    for (const char* key : {"", "gamma", "#gamma", "alpha-", "alpha-12", "ALPHA-1", "beta-2 ",
                            "alpha-1\r", "delt", "deltadelta"})
        EXPECT_FALSE(ring.contains(key)) << key;
    EXPECT_EQ(KeyRing::parse("").size(), 0u);
    EXPECT_EQ(KeyRing::parse("\n \n# none\n").size(), 0u);
}

TEST(CheckAccess, ClientKeysAlwaysAndBearerKeysOnlyWhenAllowed) {
    const KeyRing ring = KeyRing::parse("k-123\n");
    struct Case {
        std::optional<std::string> header;
        bool allow_bearer;
        bool granted;
        // The key to hand on to the model server. It is set only when a Bearer header is granted,
        // and stays empty for ring keys and refusals.
        std::string model_key;
    };
    // The scheme word is matched with its case and with exactly one space after it, so "velmor-key
    // k-123" is refused for its second space. A Bearer key is not looked up in the ring: with the
    // flag on, sk-own is granted though the ring lacks it, and k-123 comes back as a model key
    // although the ring holds it. With the flag off, Bearer is refused.
    const std::vector<Case> cases = {
        {std::nullopt, true, false, ""},
        {"", true, false, ""},
        {"velmor-key k-123", false, true, ""},
        {"velmor-key k-123", true, true, ""},
        {"velmor-key k-12", false, false, ""},
        {"velmor-key ", false, false, ""},
        {"velmor-key  k-123", false, false, ""},
        {"Velmor-key k-123", false, false, ""},
        {"k-123", false, false, ""},
        {"Bearer sk-own", false, false, ""},
        {"Bearer sk-own", true, true, "sk-own"},
        {"Bearer ", true, false, ""},
        {"bearer sk-own", true, false, ""},
        {"Bearer k-123", true, true, "k-123"},
    };
    for (const Case& c : cases) {
        const Access access = check_access(c.header, ring, c.allow_bearer);
        EXPECT_EQ(access.granted, c.granted)
            << c.header.value_or("<none>") << " " << c.allow_bearer;
        EXPECT_EQ(access.model_key, c.model_key) << c.header.value_or("<none>");
    }
}

// Stands in for the process environment. The map is captured by copy, so the returned function
// stays valid after the parameter is gone, and a name set to an empty string is told apart from
// one that is absent.
EnvLookup lookup(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(GatewayConfig, DefaultsAndEverySetting) {
    // The demo backend is named because reading fails without a model and its address otherwise.
    // The port is set but empty, and must give 8470 just as if it were absent.
    const GatewayConfig defaults = read_gateway_config(
        lookup({{"TARVOK_GATEWAY_BACKEND", "demo"}, {"TARVOK_GATEWAY_PORT", ""}}));
    EXPECT_EQ(defaults.listen_address, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8470);
    EXPECT_EQ(defaults.key_file, "/etc/tarvok/gateway.keys");
    EXPECT_FALSE(defaults.allow_bearer);
    EXPECT_EQ(defaults.brave_url, "https://api.search.brave.com");
    EXPECT_EQ(defaults.threads, 2);
    EXPECT_EQ(defaults.client_timeout_s, 60);
    EXPECT_EQ(defaults.head_timeout_s, 10);
    EXPECT_EQ(defaults.idle_timeout_s, 30);
    // Zero here means that nothing was set; connection_limit works out the real number later. The
    // two meanings cannot clash, since a configured 0 is refused.
    EXPECT_EQ(defaults.max_connections, 0);  // from the limit of open files
    EXPECT_EQ(defaults.max_client_connections, 0);

    // The five timeouts all have different values, so two settings read into each other's fields
    // would show. Port 0 is a real value, asking the system for a free port, and must not fall
    // back to the default. "Yes" and "Off" show that flags ignore case.
    const GatewayConfig all = read_gateway_config(lookup({
        {"TARVOK_GATEWAY_LISTEN", "0.0.0.0"},
        {"TARVOK_GATEWAY_PORT", "0"},
        {"TARVOK_GATEWAY_BACKEND", "openai"},
        {"TARVOK_GATEWAY_MODEL_URL", "http://127.0.0.1:8080/v1"},
        {"TARVOK_GATEWAY_MODEL", "qwen"},
        {"TARVOK_GATEWAY_MODEL_KEY", "sk-up"},
        {"TARVOK_GATEWAY_KEY_FILE", "/srv/keys"},
        {"TARVOK_GATEWAY_ALLOW_BEARER", "Yes"},
        {"TARVOK_GATEWAY_SEARXNG_URL", "http://127.0.0.1:8888"},
        {"TARVOK_GATEWAY_BRAVE_URL", "http://brave.test"},
        {"TARVOK_GATEWAY_BRAVE_KEY", "bk"},
        {"TARVOK_GATEWAY_MODEL_TIMEOUT", "120"},
        {"TARVOK_GATEWAY_MODEL_STREAM", "Off"},
        {"TARVOK_GATEWAY_SEARCH_TIMEOUT", "5"},
        {"TARVOK_GATEWAY_CLIENT_TIMEOUT", "7"},
        {"TARVOK_GATEWAY_HEAD_TIMEOUT", "3"},
        {"TARVOK_GATEWAY_IDLE_TIMEOUT", "9"},
        {"TARVOK_GATEWAY_MAX_CONNECTIONS", "100"},
        {"TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS", "10"},
        {"TARVOK_GATEWAY_THREADS", "3"},
    }));
    EXPECT_EQ(all.listen_address, "0.0.0.0");
    EXPECT_EQ(all.port, 0);
    EXPECT_EQ(all.backend, "openai");
    EXPECT_EQ(all.model_url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(all.model, "qwen");
    EXPECT_EQ(all.model_key, "sk-up");
    EXPECT_EQ(all.key_file, "/srv/keys");
    EXPECT_TRUE(all.allow_bearer);
    EXPECT_EQ(all.searxng_url, "http://127.0.0.1:8888");
    EXPECT_EQ(all.brave_url, "http://brave.test");
    EXPECT_EQ(all.brave_key, "bk");
    EXPECT_EQ(all.model_timeout_s, 120);
    EXPECT_EQ(all.model_stream, ModelStreamMode::off);
    EXPECT_EQ(all.search_timeout_s, 5);
    EXPECT_EQ(all.client_timeout_s, 7);
    EXPECT_EQ(all.head_timeout_s, 3);
    EXPECT_EQ(all.idle_timeout_s, 9);
    EXPECT_EQ(all.max_connections, 100);
    EXPECT_EQ(all.max_client_connections, 10);
    EXPECT_EQ(all.threads, 3);
}

// The word auto, in either case shown, picks the automatic mode, and other values are read as a
// flag: yes counts as on and 0 as off. A word that is neither is refused, as the next test shows.
TEST(GatewayConfig, ModelStreamIsAutoOrAFlag) {
    const std::vector<std::pair<std::string, ModelStreamMode>> cases = {
        {"auto", ModelStreamMode::automatic}, {"Auto", ModelStreamMode::automatic},
        {"on", ModelStreamMode::on},          {"yes", ModelStreamMode::on},
        {"off", ModelStreamMode::off},        {"0", ModelStreamMode::off},
    };
    for (const auto& [value, mode] : cases) {
        const GatewayConfig config = read_gateway_config(
            lookup({{"TARVOK_GATEWAY_BACKEND", "demo"}, {"TARVOK_GATEWAY_MODEL_STREAM", value}}));
        EXPECT_EQ(config.model_stream, mode) << value;
    }
}

TEST(GatewayConfig, UnusableValuesNameTheVariableButNotTheValue) {
    const std::map<std::string, std::string> demo = {{"TARVOK_GATEWAY_BACKEND", "demo"}};
    struct Case {
        std::string name;
        std::string value;
    };
    // 65536 is one above the highest port number. Zero is refused for these timeouts and for both
    // connection limits. The values with "secret" in them are the ones that prove the message does
    // not repeat what was set, which matters when a key has been put under the wrong name.
    const std::vector<Case> cases = {
        {"TARVOK_GATEWAY_BACKEND", "secret-llm"}, {"TARVOK_GATEWAY_PORT", "65536"},
        {"TARVOK_GATEWAY_PORT", "secret"},        {"TARVOK_GATEWAY_ALLOW_BEARER", "secret"},
        {"TARVOK_GATEWAY_MODEL_TIMEOUT", "0"},    {"TARVOK_GATEWAY_THREADS", "65"},
        {"TARVOK_GATEWAY_IDLE_TIMEOUT", "0"},     {"TARVOK_GATEWAY_MAX_CONNECTIONS", "0"},
        {"TARVOK_GATEWAY_HEAD_TIMEOUT", "0"},     {"TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS", "0"},
        {"TARVOK_GATEWAY_MODEL_STREAM", "secret"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so one bad value cannot cause the error expected of
        // the next. The backend case replaces demo itself.
        auto values = demo;
        values[c.name] = c.value;
        try {
            read_gateway_config(lookup(values));
            // Records the failure without ending the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
        } catch (const Error& e) {
            const std::string text = e.what();
            EXPECT_THAT(text, StartsWith(c.name));
            EXPECT_THAT(text, Not(HasSubstr("secret")));
        }
    }
    // The model server's backend needs to know where and which model.
    EXPECT_THROW(read_gateway_config(lookup({{"TARVOK_GATEWAY_MODEL", "m"}})), Error);
    // No backend is named in these calls, so the default one applies, and it needs both settings:
    // either alone throws, both together pass.
    EXPECT_THROW(read_gateway_config(lookup({{"TARVOK_GATEWAY_MODEL_URL", "http://x/v1"}})), Error);
    EXPECT_NO_THROW(read_gateway_config(
        lookup({{"TARVOK_GATEWAY_MODEL", "m"}, {"TARVOK_GATEWAY_MODEL_URL", "http://x/v1"}})));
}

// Unset, the connections follow the limit of open files, two descriptors each beside a
// reserve, and one client address may have a quarter of them; a number set is taken as it is.
TEST(GatewayConfig, ConnectionLimitsFollowTheLimitOfOpenFilesUnlessSet) {
    const GatewayConfig unset = read_gateway_config(lookup({{"TARVOK_GATEWAY_BACKEND", "demo"}}));
    struct Case {
        std::uint64_t open_files;
        std::size_t connections;
    };
    // The reserve is 64 descriptors: (20000 - 64) / 2 = 9968 and (1024 - 64) / 2 = 480. With 65
    // the division gives 0, which is raised to 1, and the largest integer is cut to a million.
    const std::vector<Case> cases = {
        {20000, 9968},      {1048576, 524256}, {1024, 480},
        {0, 480},           // unknown: as for the usual soft limit
        {65, 1},            // almost nothing: still one
        {UINT64_MAX, 1'000'000},  // no limit: the most a setting may name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connection_limit(unset, c.open_files), c.connections) << c.open_files;
        // The quarter is rounded down but never below one: 9968 gives 2492, while 1 / 4 would be 0
        // and shut every client out.
        EXPECT_EQ(client_connection_limit(unset, c.connections),
                  std::max<std::size_t>(1, c.connections / 4))
            << c.open_files;
    }
    const GatewayConfig set = read_gateway_config(
        lookup({{"TARVOK_GATEWAY_BACKEND", "demo"},
                {"TARVOK_GATEWAY_MAX_CONNECTIONS", "300000"},
                {"TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS", "7"}}));
    // 300000 connections at two descriptors each cannot fit in 20000 open files, yet the number
    // comes back unchanged.
    EXPECT_EQ(connection_limit(set, 20000), 300000u);  // told at start-up as too many
    // Likewise 7, not the quarter of 75000.
    EXPECT_EQ(client_connection_limit(set, 300000), 7u);
}

// The names read_gateway_config asks the environment for: every setting there is.
std::set<std::string> every_setting() {
    std::set<std::string> names;
    // A recording lookup: it notes each name and answers as if unset, except for the backend,
    // since the default one would throw for want of a model. The set is complete only as long as
    // read_gateway_config asks for every name whatever the backend.
    read_gateway_config([&names](const std::string& name) -> std::optional<std::string> {
        names.insert(name);
        return name == "TARVOK_GATEWAY_BACKEND" ? std::optional<std::string>("demo") : std::nullopt;
    });
    return names;
}

// The package's configuration file with every "#NAME=value" line uncommented: one entry for
// each setting, and the values shown are the defaults.
TEST(GatewayConfigFile, ShowsEverySettingWithItsDefault) {
    const EnvFile file = parse_env_file(testing::uncommented_settings(
        testing::read_file(std::string(TARVOK_SOURCE_DIR) + "/packaging/gateway.cfg")));
    EXPECT_TRUE(file.problems.empty());
    std::set<std::string> names;
    std::map<std::string, std::string> values;
    for (const EnvEntry& entry : file.entries) {
        names.insert(entry.name);
        values[entry.name] = entry.value;
    }
    // Fails both ways: for a setting the file leaves out and for an entry the gateway never reads.
    EXPECT_EQ(names, every_setting());
    // The set merges repeated names, so a setting listed twice makes the entries outnumber the
    // names.
    EXPECT_EQ(names.size(), file.entries.size()) << "each setting once";

    // The model server's settings are unset by default; the demo needs none of them.
    values["TARVOK_GATEWAY_BACKEND"] = "demo";
    const GatewayConfig shown = read_gateway_config(lookup(values));
    const GatewayConfig defaults =
        read_gateway_config(lookup({{"TARVOK_GATEWAY_BACKEND", "demo"}}));
    // Compared field by field, so a field added to GatewayConfig needs a line here, or its shown
    // default goes unchecked. The backend is left out because both sides are forced to demo.
    EXPECT_EQ(shown.listen_address, defaults.listen_address);
    EXPECT_EQ(shown.port, defaults.port);
    EXPECT_EQ(shown.model_url, defaults.model_url);
    EXPECT_EQ(shown.model, defaults.model);
    EXPECT_EQ(shown.model_key, defaults.model_key);
    EXPECT_EQ(shown.key_file, defaults.key_file);
    EXPECT_EQ(shown.allow_bearer, defaults.allow_bearer);
    EXPECT_EQ(shown.searxng_url, defaults.searxng_url);
    EXPECT_EQ(shown.brave_url, defaults.brave_url);
    EXPECT_EQ(shown.brave_key, defaults.brave_key);
    EXPECT_EQ(shown.model_timeout_s, defaults.model_timeout_s);
    EXPECT_EQ(shown.model_stream, defaults.model_stream);
    EXPECT_EQ(shown.search_timeout_s, defaults.search_timeout_s);
    EXPECT_EQ(shown.client_timeout_s, defaults.client_timeout_s);
    EXPECT_EQ(shown.head_timeout_s, defaults.head_timeout_s);
    EXPECT_EQ(shown.idle_timeout_s, defaults.idle_timeout_s);
    // A shown 0 would be refused, so the file's entries for both limits have to read as unset.
    EXPECT_EQ(shown.max_connections, defaults.max_connections);
    EXPECT_EQ(shown.max_client_connections, defaults.max_client_connections);
    EXPECT_EQ(shown.threads, defaults.threads);
    EXPECT_EQ(values["TARVOK_GATEWAY_BACKEND"], "demo");
}

TEST(GatewayManPage, LintsCleanAndDocumentsEverySetting) {
    const std::string page = std::string(TARVOK_SOURCE_DIR) + "/doc/tarvok-gateway.8";
    // Any message of warning level or above fails the test, through the exit code or the output.
    const testing::ProcessResult lint = testing::run_process(
        {"/usr/bin/mandoc", "-T", "lint", "-W", "warning", page}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(lint.exit_code, 0);
    EXPECT_EQ(lint.out + lint.err, "");
    const std::string text = testing::read_file(page);
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "CONFIGURATION", "SIGNALS",
                                "FILES", "EXIT STATUS", "EXAMPLES"})
        EXPECT_THAT(text, HasSubstr(std::string("\n.Sh ") + section + "\n")) << section;
    // The newlines on both sides make the whole line match. Without the closing one, the entry for
    // TARVOK_GATEWAY_MODEL_URL would also pass for TARVOK_GATEWAY_MODEL.
    for (const std::string& name : every_setting())
        EXPECT_THAT(text, HasSubstr("\n.It Ev " + name + "\n")) << name;
}

}  // namespace
}  // namespace tarvok
