#include "app/plugins/plugin.h"

#include "lib/error.h"
#include "protocol/plugin_declarations.h"

namespace tarvok {
namespace {

// Characters of a plugin's result for each token of the request budget. Computed in double
// precision and truncated: the sizes the service has always been given.
constexpr double output_characters_per_token = 1.3;

}  // namespace

Json PluginResult::for_service() const {
    switch (kind_) {
        case Kind::result:
            return result_;
        case Kind::try_something_else:
            return try_something_else_result();
        case Kind::stop:
            break;
    }
    return nullptr;
}

long max_output_size_for(long max_request_tokens) {
    return static_cast<long>(static_cast<double>(max_request_tokens) *
                             output_characters_per_token);
}

double request_size_for_output(long max_output_size) {
    return static_cast<double>(max_output_size) / output_characters_per_token;
}

const std::string& text_argument(const Json& arguments, std::string_view name) {
    const Json* value = find_member(arguments, name);
    if (!value) throw Error("the call lacks the argument '" + std::string(name) + "'");
    if (!value->is_string())
        throw Error("the argument '" + std::string(name) + "' of the call is not a text");
    return value->get_ref<const std::string&>();
}

}  // namespace tarvok
