#pragma once
// The contract every plugin keeps. The dialogue service calls a plugin by its name with
// arguments; the plugin shows the user what it would do, asks for consent, does its work and
// returns a plugin result.

#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// What a plugin gives: either the result that goes back to the service, a mapping of JSON
// values (`error` when the plugin failed in an expected way, `request` "try_something_else"
// when the user refused this step but wants the service to propose another, or the plugin's
// own members), or the user's wish to stop: then nothing goes back and the exchange ends with
// "Stopped by user".
class PluginResult {
public:
    PluginResult(Json result) : result_(std::move(result)) {}
    static PluginResult stop() {
        PluginResult stopped{Json()};
        stopped.stops_ = true;
        return stopped;
    }

    bool stops() const { return stops_; }
    // The result for the service; null when stops().
    const Json& result() const { return result_; }

private:
    Json result_;
    bool stops_ = false;
};

class PluginInterface {
public:
    virtual ~PluginInterface() = default;

    // The name under which the plugin is registered and called.
    virtual std::string get_name() const = 0;
    // What the plugin does, for a function-calling chat interface.
    virtual std::string get_description() const = 0;
    // The plugin's arguments as a JSON-schema object (`type` "object" and `properties`).
    virtual Json get_parameters() const = 0;
    // Runs the plugin. `arguments` is the call's mapping of arguments by name; members the
    // plugin does not use are ignored, and a member it needs and does not find throws Error.
    // `max_output_size` is the number of characters the result may use.
    virtual PluginResult execute(long max_output_size, const Json& arguments) = 0;
};

// The text argument `name` of a call. Throws Error when it is missing or not a text.
const std::string& text_argument(const Json& arguments, std::string_view name);

}  // namespace tarvok
