/*
 * Looks up members of a conversation record and builds the records that carry a plugin's result
 * back. The v0.02 form takes two records, because it restates the call as an assistant message
 * before giving the result as a user message.
 */
#include "protocol/message_record.h"

#include "lib/error.h"
#include "lib/json_text.h"

namespace tarvok {

const Json& MessageRecordView::member_or_null(std::string_view key) const {
    // Static because a reference to it is returned and must outlive the call.
    static const Json null_value;
    const Json* value = find_member(record_, key);
    return value ? *value : null_value;
}

const Json* MessageRecordView::truthy_member(std::string_view key) const {
    const Json* value = find_member(record_, key);
    return value && is_truthy(*value) ? value : nullptr;
}

std::vector<Json> function_result_records(Dialect dialect, const std::string& name,
                                          const Json* arguments, const Json& result) {
    if (dialect != Dialect::v0_02)
        return {Json{{"role", "function"}, {"content", to_json_text(result)}, {"name", name}}};
    if (!arguments) throw Error("the call of " + name + " has no arguments for this dialect");
    // A ServerExec call with `command` "ls" becomes a mapping of `function` "ServerExec" and
    // `command` "ls".
    Json call = Json{{"function", name}};
    // A later member of the same key replaces the earlier one, in its place.
    for (const auto& [key, value] : arguments->items()) call[key] = value;
    return {Json{{"role", "assistant"}, {"content", to_json_text(call)}},
            Json{{"role", "user"},
                 {"content", std::string(function_result_preamble) + to_json_text(result)}}};
}

}  // namespace tarvok
