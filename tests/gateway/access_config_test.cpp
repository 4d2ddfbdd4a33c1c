// Who may use the gateway, and how it reads its settings.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/access.h"
#include "gateway/gateway_config.h"
#include "lib/error.h"
#include "support/test_support.h"

namespace tarvok {
namespace {

TEST(KeyRing, ReadsOneKeyALineAndSkipsBlanksAndComments) {
    const KeyRing ring = KeyRing::parse("# client keys\r\nalpha-1\r\n\n  beta-2 \t\n#gamma\ndelta");
    EXPECT_EQ(ring.size(), 3u);
    for (const char* key : {"alpha-1", "beta-2", "delta"}) EXPECT_TRUE(ring.contains(key)) << key;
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
        std::string model_key;
    };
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

EnvLookup lookup(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(GatewayConfig, DefaultsAndEverySetting) {
    const GatewayConfig defaults = read_gateway_config(
        lookup({{"TARVOK_GATEWAY_BACKEND", "demo"}, {"TARVOK_GATEWAY_PORT", ""}}));
    EXPECT_EQ(defaults.listen_address, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8470);
    EXPECT_EQ(defaults.key_file, "/etc/tarvok/gateway.keys");
    EXPECT_FALSE(defaults.allow_bearer);
    EXPECT_EQ(defaults.brave_url, "https://api.search.brave.com");
    EXPECT_EQ(defaults.threads, 2);
    EXPECT_EQ(defaults.client_timeout_s, 60);
    EXPECT_EQ(defaults.idle_timeout_s, 30);
    EXPECT_EQ(defaults.max_connections, 4096);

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
        {"TARVOK_GATEWAY_SEARCH_TIMEOUT", "5"},
        {"TARVOK_GATEWAY_CLIENT_TIMEOUT", "7"},
        {"TARVOK_GATEWAY_IDLE_TIMEOUT", "9"},
        {"TARVOK_GATEWAY_MAX_CONNECTIONS", "100"},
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
    EXPECT_EQ(all.search_timeout_s, 5);
    EXPECT_EQ(all.client_timeout_s, 7);
    EXPECT_EQ(all.idle_timeout_s, 9);
    EXPECT_EQ(all.max_connections, 100);
    EXPECT_EQ(all.threads, 3);
}

TEST(GatewayConfig, UnusableValuesNameTheVariableButNotTheValue) {
    const std::map<std::string, std::string> demo = {{"TARVOK_GATEWAY_BACKEND", "demo"}};
    struct Case {
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"TARVOK_GATEWAY_BACKEND", "secret-llm"}, {"TARVOK_GATEWAY_PORT", "65536"},
        {"TARVOK_GATEWAY_PORT", "secret"},        {"TARVOK_GATEWAY_ALLOW_BEARER", "secret"},
        {"TARVOK_GATEWAY_MODEL_TIMEOUT", "0"},    {"TARVOK_GATEWAY_THREADS", "65"},
        {"TARVOK_GATEWAY_IDLE_TIMEOUT", "0"},     {"TARVOK_GATEWAY_MAX_CONNECTIONS", "0"},
    };
    for (const Case& c : cases) {
        auto values = demo;
        values[c.name] = c.value;
        try {
            read_gateway_config(lookup(values));
            ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
        } catch (const Error& e) {
            const std::string text = e.what();
            EXPECT_TRUE(text.starts_with(c.name)) << text;
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        }
    }
    // The model server's backend needs to know where and which model.
    EXPECT_THROW(read_gateway_config(lookup({{"TARVOK_GATEWAY_MODEL", "m"}})), Error);
    EXPECT_THROW(read_gateway_config(lookup({{"TARVOK_GATEWAY_MODEL_URL", "http://x/v1"}})), Error);
    EXPECT_NO_THROW(read_gateway_config(
        lookup({{"TARVOK_GATEWAY_MODEL", "m"}, {"TARVOK_GATEWAY_MODEL_URL", "http://x/v1"}})));
}

TEST(ReadFileIfPresent, MissingIsNothingTooLargeOrUnreadableFails) {
    testing::TempDir dir;
    EXPECT_EQ(read_file_if_present(dir.file("none"), 100), std::nullopt);
    testing::write_file(dir.file("keys"), "k\n");
    EXPECT_EQ(read_file_if_present(dir.file("keys"), 100), "k\n");
    EXPECT_THROW(read_file_if_present(dir.file("keys"), 1), FileError);
    EXPECT_THROW(read_file_if_present(dir.path(), 100), FileError);  // a directory
}

}  // namespace
}  // namespace tarvok
