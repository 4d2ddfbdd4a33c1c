#include "app/plugins/plugin.h"

#include "lib/error.h"

namespace tarvok {

const std::string& text_argument(const Json& arguments, std::string_view name) {
    const Json* value = find_member(arguments, name);
    if (!value) throw Error("the call lacks the argument '" + std::string(name) + "'");
    if (!value->is_string())
        throw Error("the argument '" + std::string(name) + "' of the call is not a text");
    return value->get_ref<const std::string&>();
}

}  // namespace tarvok
