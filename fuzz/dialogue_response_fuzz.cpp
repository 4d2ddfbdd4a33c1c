// Feeds arbitrary bytes to the request cycle as the dialogue service's response body: the
// reading of the body (JSON object, error, billing line, `removed`), the checks of the reply,
// the function-call loop and the saves, all through the real ChatSession with an HTTP client
// that answers from the input. The first two calls get the input; later ones a plain answer,
// so that a body that keeps calling plugins still ends.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/chat.h"
#include "app/colors.h"
#include "app/config.h"
#include "app/exchange_screen.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/terminal.h"

namespace {

using namespace tarvok;

constexpr const char* plain_answer =
    R"({"time-stamp": 1, "request-id": 2, "usage": 3, "removed": 0,)"
    R"( "message": {"role": "assistant", "content": "done"}})";

class InputHttp : public HttpClient {
public:
    HttpResponse send(const HttpRequest&) override {
        ++calls;
        if (calls > 2) return {200, plain_answer};
        return {200, body};
    }
    std::string body;
    int calls = 0;
};

class SilentTerminal : public Terminal {
public:
    void write(std::string_view) override {}
    bool read_line(std::string&) override { return false; }
};

// A plugin that hands its arguments back, so that replies calling it go round the loop.
class EchoPlugin : public PluginInterface {
public:
    std::string get_name() const override { return "echo"; }
    std::string get_description() const override { return "echo"; }
    Json get_parameters() const override { return Json::object(); }
    PluginResult execute(long, const Json& arguments) override {
        return Json{{"stdout", arguments}};
    }
};

struct World {
    World() {
        const char* base = std::getenv("TMPDIR");
        directory = std::string(base && *base ? base : "/tmp") + "/tarvok-fuzz-XXXXXX";
        if (!mkdtemp(directory.data())) std::abort();
        // Every log line is written, the whole response included, so that the record
        // notation of whatever the service sends is exercised too.
        open_logs(directory, "DEBUG");
        settings.tarvok_key = "key";
        settings.dialogue_api = "http://127.0.0.1:9/api/";
        settings.extensive_debug_log = true;
    }
    ~World() {
        close_logs();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::string directory;
    Settings settings;
    Colors colors;
    SilentTerminal terminal;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    InputHttp http;
    http.body.assign(reinterpret_cast<const char*>(data), size);
    const std::string history = world.directory + "/conversation_history.pickle";
    unlink(history.c_str());
    ExchangeScreen screen(world.terminal, world.colors);
    ChatSession session(Conversation(history),
                        SessionContext{world.settings, world.colors, world.terminal, http, screen});
    session.register_plugin(std::make_unique<EchoPlugin>());
    // Never throws: every failure becomes a reply text.
    std::string reply = session.get_chatgpt_response("hello", 8000);
    (void)reply;
    // Whatever happened, what was saved reads back.
    Conversation saved(history);
    if (saved.recovery_notice()) std::abort();
    return 0;
}
