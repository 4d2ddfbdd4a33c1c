#pragma once
// The gateway's settings: environment variables, filled at start-up from its configuration
// file (an environment file like the client's) where the environment does not set them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/env_file.h"

namespace tarvok {

// The configuration file read when TARVOK_GATEWAY_CONFIG does not name another one.
inline constexpr const char* default_gateway_configuration_path = "/etc/tarvok/gateway.cfg";

// Whether the model server is asked for streamed answers (TARVOK_GATEWAY_MODEL_STREAM).
enum class ModelStreamMode {
    // When the client takes a stream; a model server that fails a streamed request with tools
    // is asked again without one, and from then on without one.
    automatic,
    on,   // always, and never asked again without one
    off,  // never: the client's stream gets the whole answer as one piece
};

struct GatewayConfig {
    std::string listen_address = "127.0.0.1";  // TARVOK_GATEWAY_LISTEN
    int port = 8470;                           // TARVOK_GATEWAY_PORT; 0 takes any free port
    std::string backend = "openai";            // TARVOK_GATEWAY_BACKEND: "openai" or "demo"
    std::string model_url;                     // TARVOK_GATEWAY_MODEL_URL: the base, e.g. .../v1
    std::string model;                         // TARVOK_GATEWAY_MODEL
    std::string model_key;                     // TARVOK_GATEWAY_MODEL_KEY; empty: no key is sent
    std::string key_file = "/etc/tarvok/gateway.keys";       // TARVOK_GATEWAY_KEY_FILE
    bool allow_bearer = false;                               // TARVOK_GATEWAY_ALLOW_BEARER
    std::string searxng_url;                                 // TARVOK_GATEWAY_SEARXNG_URL
    std::string brave_url = "https://api.search.brave.com";  // TARVOK_GATEWAY_BRAVE_URL
    std::string brave_key;                                   // TARVOK_GATEWAY_BRAVE_KEY
    long model_timeout_s = 300;                              // TARVOK_GATEWAY_MODEL_TIMEOUT
    ModelStreamMode model_stream = ModelStreamMode::automatic;  // TARVOK_GATEWAY_MODEL_STREAM
    long search_timeout_s = 30;                              // TARVOK_GATEWAY_SEARCH_TIMEOUT
    long client_timeout_s = 60;  // TARVOK_GATEWAY_CLIENT_TIMEOUT: reading a whole request
                                 // from a client, and each write of its answer
    long head_timeout_s = 10;    // TARVOK_GATEWAY_HEAD_TIMEOUT: reading a request's head
    long idle_timeout_s = 30;    // TARVOK_GATEWAY_IDLE_TIMEOUT: a connection between requests
    // TARVOK_GATEWAY_MAX_CONNECTIONS: open at once; 0 (unset): as many as the limit of open
    // files allows (connection_limit).
    long max_connections = 0;
    // TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS: open at once from one client address; 0 (unset):
    // a quarter of the connection limit.
    long max_client_connections = 0;
    int threads = 2;  // TARVOK_GATEWAY_THREADS: event loops, each serving any number of requests
};

// Reads the settings through `environment`; unset and empty variables keep the defaults.
// Flags take on/off, yes/no, true/false or 1/0; TARVOK_GATEWAY_MODEL_STREAM takes auto as well.
// Throws Error naming the variable when a value is unusable: a backend other than the two, "openai"
// without TARVOK_GATEWAY_MODEL_URL or TARVOK_GATEWAY_MODEL, a port beyond 0..65535, a timeout
// beyond 1..86400 seconds, threads beyond 1..64, connections beyond 1..1000000, a flag of another
// word. Never names a value, which may be a key.
GatewayConfig read_gateway_config(const EnvLookup& environment);

// The connections served at once: TARVOK_GATEWAY_MAX_CONNECTIONS, or when it is unset as many
// as `open_files` (the process's limit of open files, 0 when unknown) allows at two
// descriptors a connection, less a reserve; at most 1000000, at least 1.
std::size_t connection_limit(const GatewayConfig& config, std::uint64_t open_files);
// The connections served at once from one client address: TARVOK_GATEWAY_MAX_CLIENT_CONNECTIONS,
// or a quarter of `connections` (at least 1).
std::size_t client_connection_limit(const GatewayConfig& config, std::size_t connections);

// Descriptors a connection may hold: the client's and the model server's.
inline constexpr std::uint64_t descriptors_per_connection = 2;
// Descriptors kept for everything else: the listening socket, the loops, the logs, libcurl's.
inline constexpr std::uint64_t reserved_descriptors = 64;

}  // namespace tarvok
