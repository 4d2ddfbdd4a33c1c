#pragma once
// The contract every plugin keeps. The dialogue service calls a plugin by its name with
// arguments; the plugin shows the user what it would do, asks for consent, does its work and
// returns a plugin result.

#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// Whether a user answered a plugin call: consented to it, or refused it. A call answered
// without anyone (nobody could be asked, the plugin was unknown) is unattended.
enum class Answered { by_user, without_user };

// What a plugin gives: a result that goes back to the service (a mapping of JSON values: the
// plugin's own members, or `error` when it failed in an expected way), the user's wish that the
// service try something else instead (which goes back as {"request": "try_something_else"}),
// or the user's wish to stop: then nothing goes back and the exchange ends with
// "Stopped by user".
class PluginResult {
public:
    // The plugin's result after the user consented.
    PluginResult(Json result) : result_(std::move(result)) {}
    // A result given without asking anyone.
    static PluginResult without_user(Json result) {
        PluginResult unattended(std::move(result));
        unattended.answered_ = Answered::without_user;
        return unattended;
    }
    // The user refused this step and wants the service to propose another.
    static PluginResult try_something_else() { return PluginResult(Kind::try_something_else); }
    // The user refused and wants nothing more.
    static PluginResult stop() { return PluginResult(Kind::stop); }

    bool stops() const { return kind_ == Kind::stop; }
    bool tries_something_else() const { return kind_ == Kind::try_something_else; }
    Answered answered() const { return answered_; }
    // What goes back to the service; null when stops().
    Json for_service() const;

private:
    enum class Kind { result, try_something_else, stop };
    explicit PluginResult(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::result;
    Json result_;  // with Kind::result
    Answered answered_ = Answered::by_user;
};

// Characters a plugin's result may use in a request of `max_request_tokens`: the budget times
// 1.3, in double precision, truncated toward zero.
long max_output_size_for(long max_request_tokens);
// The request size (in tokens) that gives a plugin `max_output_size` characters.
double request_size_for_output(long max_output_size);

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
