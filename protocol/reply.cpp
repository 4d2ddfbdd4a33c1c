/*
 * Reads replies for the client and builds them for the service. The readers take parsed JSON and
 * throw Error when a member they cannot do without is absent, while `error` and `message` may be
 * missing. Both kinds of dialogue reply start from reply_head and then add their members in a
 * fixed order.
 */
#include "protocol/reply.h"

#include <cmath>
#include <limits>

#include "lib/error.h"
#include "lib/number_text.h"
#include "lib/record_notation.h"
#include "protocol/error_codes.h"

namespace tarvok {
namespace {

std::int64_t truncate_toward_zero(double value) {
    // NaN is refused first, since it would fail both comparisons below and reach the cast, where
    // its conversion is undefined.
    if (std::isnan(value)) throw Error("the member 'removed' is not a number");
    // The limit lies just under 2^63, about 9.22e18, so whatever passes both tests fits into 64
    // bits.
    constexpr double limit = 9.2e18;  // saturate: more than any history holds
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

const Json& required_member(const Json& reply, std::string_view key) {
    const Json* value = find_member(reply, key);
    if (!value) throw Error("the response lacks the member '" + std::string(key) + "'");
    return *value;
}

}  // namespace

bool is_unauthorized_body(std::string_view body) { return body == unauthorized_body; }

const Json* reply_error(const Json& reply) {
    const Json* error = find_member(reply, "error");
    return error && is_truthy(*error) ? error : nullptr;
}

std::string dialogue_billing_line(const Json& reply) {
    const Json& time_stamp = required_member(reply, "time-stamp");
    const Json& request_id = required_member(reply, "request-id");
    const Json& usage = required_member(reply, "usage");
    return "DIALOGUE request|Server timestamp: " + log_text(time_stamp) +
           "|Request-Id: " + log_text(request_id) + "|" + log_text(usage);
}

std::int64_t removed_count(const Json& reply) {
    const Json& removed = required_member(reply, "removed");
    switch (removed.type()) {
        case Json::value_t::number_integer:
            return removed.get<std::int64_t>();
        case Json::value_t::number_unsigned:
            // Going through the double makes values beyond the signed range saturate instead of
            // wrapping to negative ones; above 2^53 the count may be rounded.
            return truncate_toward_zero(static_cast<double>(removed.get<std::uint64_t>()));
        case Json::value_t::number_float:
            return truncate_toward_zero(removed.get<double>());
        case Json::value_t::boolean:
            return removed.get<bool>() ? 1 : 0;
        case Json::value_t::string:
            if (auto number = parse_whole_number(removed.get_ref<const std::string&>()))
                return *number;
            throw Error("the member 'removed' holds no whole number: " + log_text(removed));
        default:
            throw Error("the member 'removed' is neither a number nor a text: " +
                        log_text(removed));
    }
}

const Json& reply_message(const Json& reply) {
    // Static so that the returned reference stays valid when the member is absent. When it is
    // present, the reference points into `reply`, which must outlive it.
    static const Json null_value;
    const Json* message = find_member(reply, "message");
    return message ? *message : null_value;
}

Json reply_head(const ReplyStamp& stamp) {
    return Json{{"time-stamp", stamp.time_stamp}, {"request-id", stamp.request_id}};
}

Json message_reply(const ReplyStamp& stamp, Json usage, std::int64_t removed, Json message) {
    Json reply = reply_head(stamp);
    reply["usage"] = std::move(usage);
    reply["removed"] = removed;
    reply["message"] = std::move(message);
    return reply;
}

Json failure_reply(const ReplyStamp& stamp, std::string_view code) {
    Json reply = reply_head(stamp);
    // The member is written although there is no usage to report, because dialogue_billing_line
    // throws when it is missing; removed_count needs `removed` in the same way.
    reply["usage"] = nullptr;
    reply["removed"] = 0;
    reply["error"] = Json{{"code", code}};
    return reply;
}

}  // namespace tarvok
