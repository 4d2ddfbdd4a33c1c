#pragma once
// The request budget: how many tokens one request of the dialogue service may cost, and the
// estimate both programs count them with.

#include <cstdint>

#include "lib/json.h"

namespace tarvok {

// The budget of a client that configures none, and of a request whose dialect carries none.
inline constexpr long default_max_request_tokens = 8000;

// Tokens that `value` costs, estimated as a quarter of the characters (code points) of its
// compact JSON text, rounded up. Rough on purpose: it only has to keep requests near the
// budget, for any model.
std::int64_t estimate_tokens(const Json& value);

// Characters a token stands for in the estimate.
inline constexpr std::int64_t characters_per_token = 4;

// Tokens of a text, by the same estimate: a quarter of its code points, rounded up.
std::int64_t estimate_text_tokens(std::int64_t code_points);

// The most characters (code points) of JSON text that `tokens` tokens hold by the estimate.
inline std::int64_t characters_for_tokens(std::int64_t tokens) {
    return tokens * characters_per_token;
}

// What a request may cost of `budget`: three quarters; the last quarter is room for the
// answer.
inline std::int64_t request_allowance(std::int64_t budget) { return budget - budget / 4; }

// Tokens a service may add to every request besides the history: its instructions and the
// plugins' declarations. A client that fills a request up leaves room for them.
std::int64_t service_overhead_tokens();

}  // namespace tarvok
