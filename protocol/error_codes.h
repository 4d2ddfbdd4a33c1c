#pragma once
// The failures of the dialogue service: the codes a reply's `error` carries, and the texts the
// client shows for those it knows.

#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

namespace error_code {
inline constexpr const char* unauthorized = "Unauthorized. Please check API key.";
inline constexpr const char* account_limit = "Account limit reached";
inline constexpr const char* topic_too_long = "Topic too long.";
inline constexpr const char* declined =
    "The request was rated as containing non-compliant content and was declined.";
// The client's own: a reply larger than max_reply_bytes (protocol/reply.h).
inline constexpr const char* reply_too_large = "Reply too large.";
}  // namespace error_code

// The whole body of a reply that refuses the caller's key, whatever the status.
inline constexpr std::string_view unauthorized_body = "Unauthorized";

// The reply text for every failure that has no text of its own.
inline constexpr std::string_view generic_failure_reply =
    "Something went wrong. Check ~/.tarvok/tarvok.log";

// The text the client shows for a known code; nullopt for any other code.
std::optional<std::string> reply_for_error_code(std::string_view code);

}  // namespace tarvok
