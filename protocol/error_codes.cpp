/*
 * Gives the text shown for a known failure code. Codes are compared by their full text, so one
 * that differs in a single character is unknown and returns nullopt, which leaves the wording to
 * the caller. The code for declined content serves as its own text.
 */
#include "protocol/error_codes.h"

#include "protocol/reply.h"

namespace tarvok {

std::optional<std::string> reply_for_error_code(std::string_view code) {
    if (code == error_code::account_limit)
        return "You consumed all your credits. Please log in to the web console and register to "
               "a plan (Subscription page) or activate automatic refill (Account/Balance page) "
               "to purchase additional credits.";
    if (code == error_code::unauthorized)
        return "Please check your API key. Either it is wrong in the client configuration at "
               "/etc/tarvok/tarvok.cfg or deactivated in the web console.";
    if (code == error_code::topic_too_long)
        return "The defined topic is too long for the chosen maximum request context lengh. "
               "Consider shortening the topic or increasing MAX_REQUEST_TOKENS.";
    if (code == error_code::declined) return std::string(code);
    // Shifting right by 20 turns bytes into whole MiB: 4194304 >> 20 is 4.
    if (code == error_code::reply_too_large)
        return "The answer was larger than " + std::to_string(max_reply_bytes >> 20) +
               " MiB, more than zib takes, so nothing of it was kept. Ask for a shorter answer, "
               "or for the work in smaller steps.";
    return std::nullopt;
}

}  // namespace tarvok
