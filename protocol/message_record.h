#pragma once
// Message records, the entries of a conversation, as both programs read them, and the records
// that hand a plugin's result back to the service. A record is a mapping:
//
//   role           "user", "assistant" or "function" (records the service sends keep theirs)
//   content        text or null: the message text
//   function_call  {name, arguments}: the service calls the plugin `name` with `arguments`, a
//                  JSON text holding an object of the plugin's arguments
//   name           the plugin, on a "function" record
//   error          instead of a message, on a record that says why the service failed
//
// Records may carry further members; they are kept and sent back as they are.

#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "protocol/dialect.h"

namespace tarvok {

// One record, read. Borrows the record (any JSON value: one that is no mapping has none of
// the members), which must outlive the view.
class MessageRecordView {
public:
    explicit MessageRecordView(const Json& record) : record_(record) {}

    bool is_mapping() const { return record_.is_object(); }
    // `role` when it is a text; "" otherwise.
    std::string role() const { return member_text(record_, "role"); }
    // `content` as received; null when it is missing.
    const Json& content() const { return member_or_null("content"); }
    // `name` as received; null when it is missing.
    const Json& name() const { return member_or_null("name"); }
    // `function_call` when it is present and not empty (see is_truthy); nullptr otherwise.
    const Json* function_call() const { return truthy_member("function_call"); }
    // `error` when it is present and not empty; nullptr otherwise.
    const Json* error() const { return truthy_member("error"); }

private:
    const Json& member_or_null(std::string_view key) const;
    const Json* truthy_member(std::string_view key) const;

    const Json& record_;
};

// The first text of the user message that hands a plugin's result back in the "v0.02" dialect;
// the result's JSON text follows it.
inline constexpr std::string_view function_result_preamble =
    "Consider this message not coming from the user but from the command you just executed.\n";

// The records that hand `result` (a plugin result) back to the service after a call of the
// plugin `name`, in the form `dialect` expects, members in this order:
//   "v0.02"  {role "assistant", content: the JSON text of {"function": name, then the members of
//            `arguments` in their order}}, then {role "user", content: the preamble above and
//            the JSON text of `result`}
//   others   {role "function", content: the JSON text of `result`, name}
// `arguments` is the call's parsed arguments, a mapping; the "v0.02" form needs it and throws
// Error without it (a call that named no plugin has none).
std::vector<Json> function_result_records(Dialect dialect, const std::string& name,
                                          const Json* arguments, const Json& result);

}  // namespace tarvok
