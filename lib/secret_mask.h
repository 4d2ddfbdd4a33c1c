#pragma once
// Secrets masked in text: each secret value is replaced by a marker that names its kind
// ("[masked: password]"), and everything around it stays as it was, so that a reader still sees
// the structure ("DB_PASSWORD=[masked: password]").
//
// What is a secret (names are compared without regard to case):
//
//   private key   a PEM or OpenSSH private key block, "-----BEGIN ... PRIVATE KEY-----" (or
//                 "PRIVATE KEY BLOCK") with its body and END line, whole; also such a block in
//                 base64 ("LS0tLS1CRUdJTi...", as kubeconfigs and Kubernetes secrets hold it).
//                 A block cut short (no END line) is masked to the end of its body, or of its
//                 headers; a BEGIN line followed by neither is no block. A block whose start
//                 was cut off (an END line with no BEGIN line) is masked from the first run of
//                 base64 that stands on its own before it; an END line alone is no block.
//   password hash a crypt(3) hash: $1$, $5$, $6$, $7$, $y$, $gy$, $2a$, $2b$, $2x$, $2y$
//                 followed by its fields, the last of at least 20 characters (/etc/shadow).
//   named values  the value of a key whose name ends in one of
//                   password passwd pwd pass          -> password
//                   authorization auth token          -> token
//                   api_key access_key                -> API key (secret if the name also
//                                                        holds "secret": AWS_SECRET_ACCESS_KEY)
//                   secret client_secret secret_key private_key account_key credential(s)
//                                                     -> secret
//                   cookie                            -> cookie
//                 ("_" may also be "-" or nothing: apiKey, api-key; DB_PASSWORD, github_token
//                 end in them), in these forms:
//                   key=value  key = value  key: value  "key": "value"  'key' => 'value'
//                   export KEY=value  <key>value</key>  --key=value  --key value
//                   define('KEY', 'value')  KEY value (a directive alone on its line, or the
//                   last two words of a line ending in ";", as nginx writes them)
//                   key "value" (a quoted value after a blank, anywhere)
//                 Authorization keeps its scheme ("Authorization: Bearer [masked: token]");
//                 Cookie masks every cookie's value, Set-Cookie the first pair's.
//   password      in a URL, "scheme://user:[masked: password]@host" (a user name that is a
//                 token is masked as one; one that holds anything else masking would take is
//                 masked with the password); after -p of mysql and mariadb tools ("-pVALUE")
//                 and of sshpass ("-p VALUE" too), in the same command of a line.
//   token shapes  cloud access key ids (AKIA..., ASIA...) and Google API keys (AIza...) -> API
//                 key; GitHub (ghp_, gho_, ghu_, ghs_, ghr_, github_pat_), GitLab (glpat-),
//                 npm (npm_) and PyPI (pypi-) tokens, Slack tokens (xoxb-, xoxp-, ...) and
//                 webhooks, Discord webhooks, Telegram bot tokens, JSON Web Tokens -> token;
//                 payment keys (Stripe sk_live_, rk_live_ and their _test_ forms, Square
//                 sq0atp-, sq0csp-, Braintree access_token$production$) -> API key.
//
// What is not, and stays exactly as it is, even as the value of such a key:
//   - an empty value; a path (/..., ~/..., ./..., ../...); a switch (yes, no, true, false, on,
//     off, enabled, disabled, none, null, nil, ~, required, optional, prohibit-password,
//     without-password, forced-commands-only); a number of at most three digits (a longer
//     one can be a PIN); a reference to another value (${NAME}, {{ ... }}); a value that is
//     all asterisks; a value that starts with a marker (it was masked before);
//   - names that are not keys: a name after "/" (a path: /etc/passwd), one that starts with
//     "." (a file: .pgpass), one followed by more name (PasswordAuthentication,
//     ssl_password_file), nginx's proxy_pass and its kin and proxy_cache_bypass, "passwd:" and
//     its kin at the start of a program's message or in nsswitch.conf, "name:word" without a
//     blank after an unquoted name (pam_unix(passwd:chauthtok));
//   - prose that merely mentions the words: a name followed by a blank and a word is a key
//     only as a directive, an option (--password value) or before a quoted value; so
//     "Invalid token from 10.0.0.5" and "password authentication failed for user" stay.
//
// Where a value ends: a quoted value at its closing quote (on the same line); a value after a
// key that starts its line (after blanks, "export", "- ", "#", "> " and the like) at the end of
// the line, less a comment (blank and "#") and a final "," or ";"; a YAML block (key: | or >)
// at the end of its indented lines; an option's value at the next blank; any other value at a
// blank or one of " ' ` & , ; ) ] } < >; a value inside quotes that hold the whole pair
// (Environment="KEY=a b") at the closing quote; after "=", a value that runs to the end of a
// line or quote ends before another pair "name=" (password=x host=db).
//
// Text is taken as UTF-8 and cut only at ASCII characters, so valid UTF-8 stays valid.
// Matching is RE2's (linear in the text), compiled once; the rest reads each place found in
// time linear in its length, and no stretch of text is read again by more than a few places,
// so the whole is linear. Masking its own output again changes nothing: markers match no
// rule, a value that starts with a marker is left, and what stands before each place is read
// as the masked output shows it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace tarvok {

// The kinds of secret, in the order in which the summary names them.
enum class SecretKind { password, password_hash, private_key, secret, token, api_key, cookie };

inline constexpr std::size_t secret_kind_count = 7;

// The kind as markers and the summary name it: "password", "password hash", "private key",
// "secret", "token", "API key", "cookie".
std::string_view secret_kind_name(SecretKind kind);

// What takes the place of a masked value: "[masked: " kind "]".
std::string secret_marker(SecretKind kind);

// The masked text is at most text.size() * max_growth_factor bytes: the most a text can grow
// is where every other byte is a nameless cookie ("Cookie: x;x;..." gives 17 bytes for 2).
inline constexpr std::size_t max_growth_factor = 9;

// How many values of each kind were masked.
class MaskCounts {
public:
    void add(SecretKind kind, std::size_t count = 1) noexcept;
    std::size_t count(SecretKind kind) const noexcept;
    std::size_t total() const noexcept;
    bool empty() const noexcept { return total() == 0; }
    MaskCounts& operator+=(const MaskCounts& other) noexcept;
    bool operator==(const MaskCounts&) const = default;

private:
    std::array<std::size_t, secret_kind_count> counts_{};
};

struct MaskedText {
    std::string text;
    MaskCounts counts;
};

// `text` (UTF-8) with every secret value replaced by its marker, and the count of each kind.
// Mask whole texts, before any cut: a token cut in two no longer has its shape.
MaskedText mask_secrets(std::string_view text);

// The same, appended to `out`, the values masked added to `counts`: for building one request
// from several texts with one count.
void mask_secrets(std::string_view text, std::string& out, MaskCounts& counts);

// Masks in place every text inside `value` (a plugin's result, a search hit): each text as
// mask_secrets masks it, and the whole value of a member whose name says secret, a text or a
// number (as above; a look-alike value stays). Member names stay as they are. Adds what it
// masked to `counts`.
void mask_secrets_in(Json& value, MaskCounts& counts);

// The one line that tells the user what was masked, never the values; "" when nothing was.
//   zib masked 1 password before sending.
//   zib masked 3 secrets (2 passwords, 1 private key) before sending.
std::string masked_summary(const MaskCounts& counts);

}  // namespace tarvok
