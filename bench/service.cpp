// An instant dialogue service for whole-process benchmarks: answers every POST at once. With a
// command, a request whose last record is not a function result gets a call of ServerExec with
// that command, so that one exchange runs the command once and then ends with an answer.
//
//   bench_service PORT_FILE [COMMAND]
// Listens on 127.0.0.1 at a free port, writes the port number to PORT_FILE and serves until it
// is killed.

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const std::string answer =
    R"({"time-stamp": "2026-12-15 10:00:00", "request-id": "bench", "usage": {"total": 1},)"
    R"( "removed": 0, "message": {"role": "assistant", "content": "Done."}})";

// A JSON string holding `text` (the command is plain ASCII; quotes and backslashes escaped).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string call_of(const std::string& command) {
    const std::string arguments = "{\"command\": " + quoted(command) + "}";
    return R"({"time-stamp": "2026-12-15 10:00:00", "request-id": "bench", "usage": {"total": 1},)"
           R"( "removed": 0, "message": {"role": "assistant", "content": "", "function_call":)"
           R"( {"name": "ServerExec", "arguments": )" +
           quoted(arguments) + "}}}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_service PORT_FILE [COMMAND]\n");
        return 2;
    }
    const std::string call = argc == 3 ? call_of(argv[2]) : "";
    httplib::Server server;
    server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
        bool after_function = false;
        if (auto last = request.body.rfind("{\"role\": "); last != std::string::npos)
            after_function = request.body.compare(last + 9, 10, "\"function\"") == 0;
        response.set_content(call.empty() || after_function ? answer : call, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::ofstream(argv[1]) << port << "\n";
    server.listen_after_bind();
    return 0;
}
