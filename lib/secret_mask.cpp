#include "lib/secret_mask.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tarvok {
namespace {

using Kind = SecretKind;

constexpr std::string_view marker_open = "[masked: ";
constexpr std::string_view marker_close = "]";

struct KindNames {
    std::string_view one;
    std::string_view many;
};

constexpr std::array<KindNames, secret_kind_count> kind_names = {{
    {"password", "passwords"},
    {"password hash", "password hashes"},
    {"private key", "private keys"},
    {"secret", "secrets"},
    {"token", "tokens"},
    {"API key", "API keys"},
    {"cookie", "cookies"},
}};

// ---- Characters. Only ASCII characters are tested, and the text is cut only next to them, so
// a multi-byte character is never split.

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_line(char c) { return c == '\n' || c == '\r'; }
bool is_space(char c) { return is_blank(c) || ends_line(c) || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_base64(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
bool is_hash_char(char c) { return is_alnum(c) || c == '.' || c == '/'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// `c` is one of the characters of `set` (never NUL).
bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// ---- Names that say secret.

// An ending of a name that says secret, as words: a blank stands for "_", "-" or nothing.
struct NameEnding {
    std::string_view words;
    Kind kind;
};

constexpr NameEnding name_endings[] = {
    {"password", Kind::password},    {"passwd", Kind::password},     {"pwd", Kind::password},
    {"pass", Kind::password},        {"authorization", Kind::token}, {"auth", Kind::token},
    {"token", Kind::token},          {"api key", Kind::api_key},     {"access key", Kind::api_key},
    {"client secret", Kind::secret}, {"secret key", Kind::secret},   {"secret", Kind::secret},
    {"private key", Kind::secret},   {"account key", Kind::secret},  {"credentials", Kind::secret},
    {"credential", Kind::secret},    {"cookie", Kind::cookie},
};

// The endings as one case-insensitive alternation.
std::string name_endings_pattern() {
    std::string pattern;
    for (const NameEnding& ending : name_endings) {
        if (!pattern.empty()) pattern += '|';
        for (char c : ending.words) pattern += c == ' ' ? std::string("[_-]?") : std::string(1, c);
    }
    return "(?i:" + pattern + ")";
}

// `name` in lower case without "_", "-" and blanks, as the endings are compared.
std::string folded(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    for (char c : name)
        if (c != '_' && c != '-' && c != ' ') result += lower(c);
    return result;
}

// The endings, folded.
const std::vector<std::string>& folded_endings() {
    static const std::vector<std::string> endings = [] {
        std::vector<std::string> all;
        for (const NameEnding& ending : name_endings) all.push_back(folded(ending.words));
        return all;
    }();
    return endings;
}

// Names that end in a secret word and name no secret, as folded: nginx's upstream directives
// (proxy_pass, fastcgi_pass, ...) and its cache bypass.
constexpr std::string_view other_name_endings[] = {
    "proxypass", "fastcgipass", "uwsgipass", "scgipass", "grpcpass", "memcachedpass", "bypass"};

// The end of a name, folded: as much as the longest ending takes. Held in place, as names
// are read for every place found.
class FoldedEnd {
public:
    explicit FoldedEnd(std::string_view name) {
        std::size_t begin = sizeof chars_;
        for (std::size_t i = name.size(); i > 0 && begin > 0; --i) {
            const char c = name[i - 1];
            if (c != '_' && c != '-' && c != ' ') chars_[--begin] = lower(c);
        }
        view_ = std::string_view(chars_ + begin, sizeof chars_ - begin);
    }
    bool ends_with(std::string_view words) const { return view_.ends_with(words); }
    std::string_view view() const { return view_; }

private:
    char chars_[16];
    std::string_view view_;
};

// `name` holds "secret", as folded.
bool holds_secret(std::string_view name) {
    constexpr std::string_view word = "secret";
    std::size_t matched = 0;
    for (char c : name) {
        if (c == '_' || c == '-') continue;
        matched = lower(c) == word[matched] ? matched + 1 : lower(c) == word[0] ? 1 : 0;
        if (matched == word.size()) return true;
    }
    return false;
}

// The kind of a value named `name`, or nullopt when the name does not say secret.
std::optional<Kind> kind_of_name(std::string_view name) {
    const FoldedEnd end(name);
    for (std::string_view other : other_name_endings)
        if (end.ends_with(other)) return std::nullopt;
    for (std::size_t i = 0; i < std::size(name_endings); ++i) {
        if (!end.ends_with(folded_endings()[i])) continue;
        const Kind kind = name_endings[i].kind;
        if (kind == Kind::api_key && holds_secret(name)) return Kind::secret;
        return kind;
    }
    return std::nullopt;
}

bool is_authorization_name(std::string_view name) {
    return FoldedEnd(name).ends_with("authorization");
}

// Header names whose value is a list of cookies; Set-Cookie's first pair is the cookie.
bool is_cookie_header(std::string_view name) { return equals_ignoring_case(name, "cookie"); }
bool is_set_cookie_header(std::string_view name) {
    return equals_ignoring_case(name, "set-cookie");
}

// Programs whose messages start with their name and a colon ("passwd: password updated
// successfully"), and whose names start command lines; nsswitch.conf and PAM name the first
// as a database too.
constexpr std::string_view program_names[] = {"passwd",    "chpasswd",  "gpasswd", "htpasswd",
                                              "smbpasswd", "vncpasswd", "sshpass"};

bool is_program_name(std::string_view name) {
    return std::find(std::begin(program_names), std::end(program_names), name) !=
           std::end(program_names);
}

// ---- Look-alikes: values that are no secret.

constexpr std::string_view switch_words[] = {"yes",
                                             "no",
                                             "true",
                                             "false",
                                             "on",
                                             "off",
                                             "enabled",
                                             "disabled",
                                             "enable",
                                             "disable",
                                             "none",
                                             "null",
                                             "nil",
                                             "~",
                                             "required",
                                             "optional",
                                             "prohibit-password",
                                             "without-password",
                                             "forced-commands-only"};

bool is_path(std::string_view value) {
    const bool rooted = value.starts_with('/') || value.starts_with("~/") ||
                        value.starts_with("./") || value.starts_with("../");
    return rooted && std::all_of(value.begin(), value.end(),
                                 [](char c) { return is_alnum(c) || in_set(c, "._/~@%+:,=-"); });
}

bool is_small_number(std::string_view value) {
    if (value.starts_with('-') || value.starts_with('+')) value.remove_prefix(1);
    return !value.empty() && value.size() <= 3 && std::all_of(value.begin(), value.end(), is_digit);
}

bool is_variable_name(std::string_view name) {
    return !name.empty() && !is_digit(name.front()) &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_alnum(c) || c == '_'; });
}

bool is_reference(std::string_view value) {
    if (value.starts_with("${") && value.ends_with('}'))
        return is_variable_name(value.substr(2, value.size() - 3));
    return value.size() >= 4 && value.starts_with("{{") && value.ends_with("}}");
}

// The length of the marker that `text` starts with, or 0.
std::size_t marker_length(std::string_view text) {
    if (!text.starts_with(marker_open)) return 0;
    const std::string_view rest = text.substr(marker_open.size());
    for (const KindNames& names : kind_names) {
        if (rest.starts_with(names.one) && rest.substr(names.one.size()).starts_with(marker_close))
            return marker_open.size() + names.one.size() + marker_close.size();
    }
    return 0;
}

bool is_marker(std::string_view value) {
    return !value.empty() && marker_length(value) == value.size();
}

// What stands for a value without being one: a reference, a marker, asterisks.
bool is_stand_in(std::string_view value) {
    return is_marker(value) || is_reference(value) ||
           (!value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c == '*'; }));
}

bool is_look_alike(std::string_view value) {
    value = trim(value);
    if (value.empty() || is_stand_in(value) || is_path(value) || is_small_number(value))
        return true;
    return std::any_of(std::begin(switch_words), std::end(switch_words),
                       [&](std::string_view word) { return equals_ignoring_case(value, word); });
}

// ---- Shapes.

constexpr std::string_view crypt_prefixes[] = {"$1$",  "$5$",  "$6$",  "$7$",  "$y$",
                                               "$gy$", "$2a$", "$2b$", "$2x$", "$2y$"};

// A crypt(3) hash at `pos` of `text`: its end, or nullopt. `run_end` is set to the end of the
// hash characters read either way.
std::optional<std::size_t> crypt_hash_end(std::string_view text, std::size_t pos,
                                          std::size_t& run_end) {
    run_end = pos;
    const std::string_view rest = text.substr(pos);
    const auto prefix = std::find_if(std::begin(crypt_prefixes), std::end(crypt_prefixes),
                                     [&](std::string_view p) { return rest.starts_with(p); });
    if (prefix == std::end(crypt_prefixes)) return std::nullopt;
    std::size_t end = pos + prefix->size();
    std::size_t last_field = end;
    std::size_t fields = 1;
    while (end < text.size() && (is_hash_char(text[end]) || text[end] == '$' || text[end] == '=')) {
        if (text[end] == '$') {
            ++fields;
            last_field = end + 1;
        }
        ++end;
    }
    run_end = end;
    const std::string_view hash = text.substr(last_field, end - last_field);
    if (fields < 2 || hash.size() < 20 || !std::all_of(hash.begin(), hash.end(), is_hash_char))
        return std::nullopt;
    return end;
}

bool is_crypt_hash(std::string_view value) {
    std::size_t run_end;
    const auto end = crypt_hash_end(value, 0, run_end);
    return end && *end == value.size();
}

// A token with a well-known shape. Each pattern starts at a word; what is masked is the whole
// match, or for webhooks what follows its last "/"; its length must lie in [min, max].
struct TokenShape {
    std::string_view pattern;
    Kind kind;
    std::size_t min_length;
    std::size_t max_length = std::string_view::npos;
    bool after_last_slash = false;
};

const TokenShape token_shapes[] = {
    // Cloud access key ids.
    {R"(\b(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|ANPA|ANVA|APKA|AROA|ASCA)[A-Z0-9]+)", Kind::api_key,
     20, 20},
    {R"(\bAIza[0-9A-Za-z_-]+)", Kind::api_key, 39, 39},
    // Source hosting and package registries.
    {R"(\bgh[pousr]_[A-Za-z0-9]+)", Kind::token, 40},
    {R"(\bgithub_pat_[A-Za-z0-9_]+)", Kind::token, 33},
    {R"(\bglpat-[A-Za-z0-9_-]+)", Kind::token, 26},
    {R"(\bnpm_[A-Za-z0-9]+)", Kind::token, 40, 40},
    {R"(\bpypi-[A-Za-z0-9_-]+)", Kind::token, 60},
    // Chat platforms.
    {R"(\bx(?:ox[abposre]|app)-[A-Za-z0-9-]+)", Kind::token, 15},
    {R"(hooks\.slack\.com/services/[A-Za-z0-9/]+)", Kind::token, 16, std::string_view::npos, true},
    {R"(\bdiscord(?:app)?\.com/api/webhooks/[0-9]+/[A-Za-z0-9_-]+)", Kind::token, 32,
     std::string_view::npos, true},
    {R"(\b[0-9]{8,10}:AA[A-Za-z0-9_-]+)", Kind::token, 44, 46},
    // Payment keys.
    {R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]+)", Kind::api_key, 24},
    {R"(\bsq0(?:atp|csp)-[A-Za-z0-9_-]+)", Kind::api_key, 29},
    {R"(\baccess_token\$production\$[0-9a-z]+\$[0-9a-f]+)", Kind::api_key, 60},
    // JSON Web Tokens: a header and a payload that are JSON objects in base64url, and a
    // signature (empty when unsigned).
    {R"(\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)", Kind::token, 20},
};

// The part of a match of `shape` that is masked, or nullopt when its length rules it out.
std::optional<std::string_view> shape_secret(const TokenShape& shape, std::string_view match) {
    if (shape.after_last_slash) match.remove_prefix(match.rfind('/') + 1);
    if (match.size() < shape.min_length || match.size() > shape.max_length) return std::nullopt;
    return match;
}

// Decodes base64 `text` into `out` (stops at the first character that is not base64).
void decode_base64(std::string_view text, std::string& out) {
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (is_upper(c))
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (is_digit(c))
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else
            break;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
}

// A PEM block's first and last lines: "-----BEGIN " label "-----", "-----END " label "-----",
// and the label of a private key's.
constexpr std::string_view pem_begin = "-----BEGIN ";
constexpr std::string_view pem_end = "-----END ";
constexpr std::string_view pem_dashes = "-----";
constexpr std::string_view private_key_label = "[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?";

// True when `label` is a private key block's.
bool names_private_key(std::string_view label) {
    static const RE2 label_regex{std::string(private_key_label)};
    return RE2::FullMatch(re2::StringPiece(label.data(), label.size()), label_regex);
}

// The headers a PEM block may have before its body (RFC 1421, OpenPGP's armor).
constexpr std::string_view pem_headers[] = {"Proc-Type", "DEK-Info", "Version",
                                            "Comment",   "Charset",  "Hash"};

bool is_pem_header(std::string_view name) {
    return std::any_of(std::begin(pem_headers), std::end(pem_headers),
                       [&](std::string_view header) { return equals_ignoring_case(name, header); });
}

// ---- The scanner: one RE2 whose alternatives find the places where a secret may start;
// each place is then read by the rule of the alternative that matched.

enum class Rule {
    private_key,         // -----BEGIN ... PRIVATE KEY-----
    private_key_end,     // -----END ... PRIVATE KEY----- after no BEGIN line
    base64_private_key,  // the same in base64
    crypt_hash,          // $6$
    url_credentials,     // ://user:password@
    short_option,        // -p
    tag,                 // <db_password ...>
    shape,               // a token shape
    name,                // db_password (followed by anything but a name character)
};

// A place found by its start: `start` (a literal), then what matches `rest`.
struct Trigger {
    std::string start;
    std::string rest;
    Rule rule;
};

// What the scanner found: the rule that reads it, its match, and for a token its shape.
struct Place {
    Rule rule;
    std::string_view match;
    const TokenShape* shape = nullptr;
};

class Scanner {
public:
    Scanner() {
        const std::string endings = name_endings_pattern();
        std::string crypt;
        for (std::string_view prefix : crypt_prefixes)
            crypt.append(crypt.empty() ? "" : "|").append(RE2::QuoteMeta(prefix.substr(1)));
        triggers_ = {
            {std::string(pem_begin), std::string(private_key_label) + std::string(pem_dashes),
             Rule::private_key},
            {std::string(pem_end), std::string(private_key_label) + std::string(pem_dashes),
             Rule::private_key_end},
            // "-----BEGIN " in base64
            {"LS0tLS1CRUdJTi", "[A-Za-z0-9+/]*=*", Rule::base64_private_key},
            {"$", "(?:" + crypt + ")", Rule::crypt_hash},
            {"://", R"([^\s/?#@:"'<>]*:[^\s/?#"'<>]*@)", Rule::url_credentials},
            {"-p", "", Rule::short_option},
            {"<", "[A-Za-z0-9_.:-]*" + endings + R"((?:[ \t][^<>\r\n]*)?>)", Rule::tag},
        };
        // In the order of preference where several match at one place: the triggers, the
        // shapes (access_token$production$... is a token, not a name), the names.
        std::string pattern;
        const auto add = [&](std::string_view alternative) {
            if (!pattern.empty()) pattern += '|';
            pattern.append("(?:").append(alternative).append(")");
        };
        for (const Trigger& trigger : triggers_) add(RE2::QuoteMeta(trigger.start) + trigger.rest);
        for (const TokenShape& shape : token_shapes) {
            add(shape.pattern);
            shape_regexes_.push_back(std::make_unique<RE2>(shape.pattern, options()));
            shapes_at_start_.Add(shape.pattern, nullptr);
            whole_shapes_.Add(shape.pattern, nullptr);
        }
        add(endings + R"((?:[^A-Za-z0-9_.-]|$))");
        regex_ = std::make_unique<RE2>("(?m)" + pattern, options());
        shapes_at_start_.Compile();
        whole_shapes_.Compile();
    }

    // The automaton that finds the places: it finds each place's extent alone, which it does
    // fast; what it found is then told apart by place().
    const RE2& regex() const { return *regex_; }

    // What the scanner's `match` in `text` is. `candidates` is room to reuse.
    Place place(std::string_view text, std::string_view match, std::vector<int>& candidates) const {
        for (const Trigger& trigger : triggers_)
            if (match.starts_with(trigger.start)) return {trigger.rule, match};
        if (is_name_match(match)) return {Rule::name, match};
        // A token shape: those that may match here (the set, without the text before, takes
        // \b to hold where it may not: it names too many, never too few), each then tried in its
        // context, in order.
        const std::size_t begin = static_cast<std::size_t>(match.data() - text.data());
        candidates.clear();
        shapes_at_start_.Match(re2::StringPiece(match.data(), text.size() - begin), &candidates);
        std::sort(candidates.begin(), candidates.end());
        const re2::StringPiece whole(text.data(), text.size());
        for (int index : candidates) {
            const auto i = static_cast<std::size_t>(index);
            re2::StringPiece found;
            if (shape_regexes_[i]->Match(whole, begin, text.size(), RE2::ANCHOR_START, &found, 1))
                return {Rule::shape, std::string_view(found.data(), found.size()),
                        &token_shapes[i]};
        }
        return {Rule::name, match};
    }

    // The kind of `word` when the whole of it is a token of a well-known shape.
    std::optional<Kind> shape_of(std::string_view word) const {
        std::vector<int> candidates;
        if (!whole_shapes_.Match(re2::StringPiece(word.data(), word.size()), &candidates))
            return std::nullopt;
        for (int index : candidates) {
            const TokenShape& shape = token_shapes[static_cast<std::size_t>(index)];
            const auto secret = shape_secret(shape, word);
            if (secret && secret->size() == word.size()) return shape.kind;
        }
        return std::nullopt;
    }

private:
    static RE2::Options options() {
        RE2::Options options;
        // Bytes, not UTF-8: every pattern is ASCII, and a byte-wise automaton is smaller and
        // faster than one that decodes characters.
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        // Room for the automaton's states, so that hostile text can't make it give up on its
        // cache and fall back to the slower matcher.
        options.set_max_mem(64 << 20);
        return options;
    }

    // The name alternative matched: a name ending, then a character that is none of a name's
    // or nothing (at the end of a line).
    static bool is_name_match(std::string_view match) {
        if (!match.empty() && !is_name_char(match.back())) match.remove_suffix(1);
        const FoldedEnd words(match);
        const std::vector<std::string>& endings = folded_endings();
        return std::find(endings.begin(), endings.end(), words.view()) != endings.end();
    }

    std::vector<Trigger> triggers_;
    std::vector<std::unique_ptr<RE2>> shape_regexes_;
    RE2::Set shapes_at_start_{options(), RE2::ANCHOR_START};
    RE2::Set whole_shapes_{options(), RE2::ANCHOR_BOTH};
    std::unique_ptr<RE2> regex_;
};

const Scanner& scanner() {
    static const Scanner instance;
    return instance;
}

// ---- Where a command line runs a tool that takes its password as -pVALUE.

struct Tools {
    bool mysql = false;    // mysql, mysqldump, mariadb, ...: -pVALUE
    bool sshpass = false;  // sshpass: -pVALUE or -p VALUE
};

bool separates_commands(char c) { return c == '\n' || c == '|' || c == ';' || c == '&'; }

// The tools named in the command that ends a growing text (the output so far): it is asked
// for as the text grows, and reads what was added since.
class CommandContext {
public:
    // The tools of the command at the end of `text`, whose first `floor` bytes are not read.
    Tools at(std::string_view text, std::size_t floor) {
        checked_ = std::max(checked_, floor);
        const std::size_t end = text.size();
        std::size_t start = checked_;
        for (std::size_t i = end; i > checked_; --i) {
            if (separates_commands(text[i - 1])) {
                start = i;
                tools_ = {};
                break;
            }
        }
        std::size_t i = start;
        while (i < end) {
            while (i < end && (is_blank(text[i]) || text[i] == '(' || text[i] == '`')) ++i;
            const std::size_t word = i;
            while (i < end && !is_space(text[i]) && !separates_commands(text[i])) ++i;
            std::string_view name = text.substr(word, i - word);
            if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
                name.remove_prefix(slash + 1);
            if (name.starts_with("mysql") || name.starts_with("mariadb")) tools_.mysql = true;
            if (name == "sshpass") tools_.sshpass = true;
            if (i == word) ++i;
        }
        checked_ = end;
        return tools_;
    }

private:
    std::size_t checked_ = 0;
    Tools tools_;
};

// ---- Reading the places found, and writing the masked text.

// A span of the text: [begin, end).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin >= end; }
};

// Prefixes that may stand before a key that starts its line: shell and Dockerfile words, a
// YAML list item, comment leaders, curl's request and response marks.
constexpr std::string_view line_prefix_words[] = {
    "export", "set", "setenv", "declare", "typeset", "readonly", "local", "env",
    "arg",    "-x",  "-",      ";",       "//",      ">",        "<"};

bool is_line_prefix(std::string_view word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c == '#'; }))
        return true;
    return std::any_of(std::begin(line_prefix_words), std::end(line_prefix_words),
                       [&](std::string_view prefix) { return equals_ignoring_case(word, prefix); });
}

class Masker {
public:
    Masker(std::string_view text, std::string& out, MaskCounts& counts)
        : text_(text), out_(out), out_begin_(out.size()), counts_(counts) {}

    void run() {
        const Scanner& scan = scanner();
        re2::StringPiece found;
        std::vector<int> candidates;
        std::size_t pos = 0;
        while (pos < size()) {
            // What came before the last masked value is out of sight (see before()).
            const std::string_view seen = text_.substr(mask_end_);
            if (!scan.regex().Match(re2::StringPiece(seen.data(), seen.size()), pos - mask_end_,
                                    seen.size(), RE2::UNANCHORED, &found, 1))
                break;
            const std::size_t begin = offset(found);
            const Place place =
                scan.place(seen, std::string_view(found.data(), found.size()), candidates);
            pos = std::max({read(place, begin), begin + 1, copied_});
        }
        out_.append(text_.substr(copied_));
    }

private:
    std::size_t size() const { return text_.size(); }
    std::size_t offset(const re2::StringPiece& piece) const {
        return static_cast<std::size_t>(piece.data() - text_.data());
    }
    std::size_t offset(std::string_view piece) const {
        return static_cast<std::size_t>(piece.data() - text_.data());
    }
    bool starts_with(std::size_t pos, std::string_view prefix) const {
        return pos <= size() && text_.substr(pos).starts_with(prefix);
    }

    void mask(Span span, Kind kind) {
        if (span.empty() || span.begin < copied_) return;
        flush(span.begin);
        out_.append(marker_open)
            .append(kind_names[static_cast<std::size_t>(kind)].one)
            .append(marker_close);
        copied_ = mask_end_ = span.end;
        counts_.add(kind);
    }

    // Copies the text up to `pos` to the output.
    void flush(std::size_t pos) {
        out_.append(text_.substr(copied_, pos - copied_));
        copied_ = pos;
    }

    // The character before `pos` as masking this text's output again would see it: masked
    // values are markers there, which end in "]". Reading back from a place therefore stops
    // at the end of the last masked value, which reads as "]" (and the scanner's automaton
    // starts there, where "]" and the start of a text are alike to it). Masking the output
    // again then finds what this pass found, and nothing more. '\0' at the start of the text.
    char before(std::size_t pos) const {
        if (pos == mask_end_ && mask_end_ > 0) return ']';
        return pos > 0 ? text_[pos - 1] : '\0';
    }

    std::size_t skip_blanks(std::size_t pos) const {
        while (pos < size() && is_blank(text_[pos])) ++pos;
        return pos;
    }

    // The end of the line that holds `pos` (its line feed, or the end of the text). Positions
    // asked for mostly grow, so the last answer is kept.
    std::size_t line_end(std::size_t pos) {
        if (pos >= line_from_ && pos <= line_end_) return line_end_;
        const void* found =
            pos < size() ? std::memchr(text_.data() + pos, '\n', size() - pos) : nullptr;
        line_from_ = pos;
        line_end_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data())
                          : size();
        return line_end_;
    }

    // The start of the line when only blanks and at most two prefix words stand before `pos`.
    // A prefix word is short: a longer word is read back no further than that, so that text
    // without blanks, where every name has one long word before it, is not read again for each.
    std::optional<std::size_t> line_begin_before(std::size_t pos) const {
        constexpr std::size_t longest_prefix = 16;
        for (int words = 0;; ++words) {
            while (is_blank(before(pos))) --pos;
            if (before(pos) == '\0' || before(pos) == '\n') return pos;
            if (words == 2) return std::nullopt;
            std::size_t word = pos;
            while (before(word) != '\0' && !is_space(before(word)) && word != mask_end_) {
                if (pos - word == longest_prefix) return std::nullopt;
                --word;
            }
            if (word == mask_end_ && mask_end_ > 0) return std::nullopt;  // "...]"
            if (!is_line_prefix(text_.substr(word, pos - word))) return std::nullopt;
            pos = word;
        }
    }

    // A quote at `pos`, bare or escaped with a backslash (a JSON text inside a JSON text): its
    // length, or 0.
    std::size_t quote_at(std::size_t pos) const {
        if (pos < size() && is_quote(text_[pos])) return 1;
        if (pos + 1 < size() && text_[pos] == '\\' && is_quote(text_[pos + 1])) return 2;
        return 0;
    }

    // The inside of the quoted value that starts at `pos` (quote_at(pos) > 0), up to its
    // closing quote on the same line, or the rest of the line when it has none; `after` is
    // set past the closing quote.
    Span quoted(std::size_t pos, std::size_t& after) {
        const std::size_t open = quote_at(pos);
        const char quote = text_[pos + open - 1];
        const bool escaped = open == 2;
        const std::size_t end = line_end(pos);
        std::size_t i = pos + open;
        while (i < end) {
            if (escaped) {
                if (text_[i] == '\\' && i + 1 < end && text_[i + 1] == quote) {
                    after = i + 2;
                    return {pos + open, i};
                }
                ++i;
                continue;
            }
            if (text_[i] == '\\') {
                i += 2;
                continue;
            }
            if (text_[i] == quote) {
                after = i + 1;
                return {pos + open, i};
            }
            ++i;
        }
        Span rest{pos + open, end};
        while (rest.end > rest.begin && is_space(text_[rest.end - 1])) --rest.end;
        after = rest.end;
        return rest;
    }

    // An escape sequence of a JSON text (\n, \r, \t, \", \') starts at `pos`.
    bool escape_at(std::size_t pos) const {
        return text_[pos] == '\\' && pos + 1 < size() && in_set(text_[pos + 1], "nrt\"'");
    }

    // A word: up to a blank, a line end or a quote (an option's value, as a shell splits it).
    Span word(std::size_t pos) const {
        std::size_t end = pos;
        while (end < size() && !is_space(text_[end]) && !is_quote(text_[end]) && !escape_at(end))
            ++end;
        return {pos, end};
    }

    // A value in the middle of a line: up to a blank or a character that ends values there.
    Span inline_value(std::size_t pos) const {
        std::size_t end = pos;
        while (end < size() && !is_space(text_[end]) && !in_set(text_[end], "\"'`&,;)]}<>") &&
               !escape_at(end))
            ++end;
        return {pos, end};
    }

    // Where the CDATA section that starts at `pos` ends ("]]>", or the end of the text). As
    // with line ends, the last answer is kept: sections that start before it end there.
    std::size_t cdata_end(std::size_t pos) {
        if (pos < cdata_from_ || pos > cdata_end_) {
            const std::size_t found = text_.find("]]>", pos);
            cdata_from_ = pos;
            cdata_end_ = found == std::string_view::npos ? size() : found;
        }
        return cdata_end_;
    }

    // True when a pair "name=" starts at `pos`.
    bool pair_at(std::size_t pos) const {
        if (pos >= size() || !(is_letter(text_[pos]) || text_[pos] == '_')) return false;
        while (pos < size() && is_name_char(text_[pos])) ++pos;
        return pos < size() && text_[pos] == '=';
    }

    // The rest of a line or of an enclosing quote, from `pos` to `end`: less a comment (a
    // blank and "#"), the blanks and a final "," or ";" before it, and, after "=", anything
    // from a blank followed by another pair "name=".
    Span rest_of(std::size_t pos, std::size_t end, bool pairs) const {
        std::size_t stop = pos;
        while (stop < end) {
            if (is_blank(text_[stop])) {
                const std::size_t next = skip_blanks(stop);
                if (next < end && (text_[next] == '#' || (pairs && pair_at(next)))) break;
                stop = next;
                continue;
            }
            ++stop;
        }
        while (stop > pos &&
               (is_space(text_[stop - 1]) || text_[stop - 1] == ',' || text_[stop - 1] == ';'))
            --stop;
        return {pos, stop};
    }

    // Masks `span` as `kind` unless its text is a look-alike; returns `after`. A value that
    // starts with a marker was masked before (a private key block's marker and the \n after it
    // in a JSON text): it is left, and reading goes on after the marker.
    std::size_t value(Span span, Kind kind, std::size_t after) {
        const std::string_view text = text_.substr(span.begin, span.end - span.begin);
        if (const std::size_t marker = marker_length(text)) return span.begin + marker;
        if (is_look_alike(text)) return after;
        if (is_crypt_hash(trim(text))) kind = Kind::password_hash;
        mask(span, kind);
        return after;
    }

    // Reads the place found at `begin`; returns where to look for the next.
    std::size_t read(const Place& place, std::size_t begin) {
        const std::size_t end = begin + place.match.size();
        switch (place.rule) {
            case Rule::private_key_end:
                return private_key_end(begin, end);
            case Rule::private_key:
                return private_key(begin, end);
            case Rule::base64_private_key:
                return base64_private_key({begin, end});
            case Rule::crypt_hash:
                return crypt_hash(begin);
            case Rule::url_credentials: {
                // ://user:password@ (the user holds no colon)
                const std::size_t colon = text_.find(':', begin + 3);
                return url_credentials({begin + 3, colon}, {colon + 1, end - 1}, end);
            }
            case Rule::short_option:
                return short_option(begin);
            case Rule::tag:
                return tag(begin, end);
            case Rule::name:
                return named_value(begin);
            case Rule::shape:
                if (const auto secret = shape_secret(*place.shape, place.match)) {
                    const std::size_t secret_begin = offset(*secret);
                    mask({secret_begin, secret_begin + secret->size()}, place.shape->kind);
                }
                return end;
        }
        return end;
    }

    // A private key block from its BEGIN line at `begin` (its body at `body`): to its END
    // line, or to the end of its body (or headers) when it has none. The body is base64 on
    // lines (which a JSON text writes as \n), with headers ("Proc-Type: ...") before it. A
    // BEGIN line followed by neither is no block.
    std::size_t private_key(std::size_t begin, std::size_t body) {
        std::size_t pos = body;
        std::size_t last = 0;
        bool headers = true;
        for (;;) {
            while (pos < size()) {
                if (is_space(text_[pos])) {
                    ++pos;
                    continue;
                }
                if (text_[pos] != '\\') break;
                std::size_t after = pos;
                while (after < size() && text_[after] == '\\') ++after;
                if (after >= size() || !in_set(text_[after], "nrt")) break;
                pos = after + 1;
            }
            if (pos >= size()) break;
            if (starts_with(pos, pem_end)) {
                const std::size_t label = pos + pem_end.size();
                std::size_t label_end = label;
                while (label_end < size() &&
                       (is_upper(text_[label_end]) || is_digit(text_[label_end]) ||
                        text_[label_end] == ' '))
                    ++label_end;
                if (!starts_with(label_end, pem_dashes) ||
                    !names_private_key(text_.substr(label, label_end - label)))
                    break;
                const std::size_t end = label_end + pem_dashes.size();
                mask({begin, end}, Kind::private_key);
                return end;
            }
            std::size_t run = pos;
            while (run < size() && is_base64(text_[run])) ++run;
            if (headers && is_letter(text_[pos])) {
                std::size_t name = pos;
                while (name < size() && (is_alnum(text_[name]) || text_[name] == '-')) ++name;
                if (name < size() && text_[name] == ':' &&
                    is_pem_header(text_.substr(pos, name - pos))) {
                    // To the end of its line (or a JSON text's \n); a block cut short after its
                    // headers is masked to here.
                    pos = name;
                    while (
                        pos < size() && text_[pos] != '\n' && text_[pos] != '\r' &&
                        !(text_[pos] == '\\' && pos + 1 < size() && in_set(text_[pos + 1], "nr")))
                        ++pos;
                    last = pos;
                    while (last > name && is_blank(text_[last - 1])) --last;
                    continue;
                }
            }
            if (run == pos) break;
            if (run < size() && !is_space(text_[run]) && text_[run] != '\\' && text_[run] != '-' &&
                !is_quote(text_[run]))
                break;
            last = run;
            headers = false;
            pos = run;
        }
        if (last == 0) return body;
        mask({begin, last}, Kind::private_key);
        return last;
    }

    // An END line at [begin, end) that no BEGIN line came before: a block whose start was cut
    // off (an attachment keeps its last lines). It is masked with the body before it, the runs
    // of base64 back to the first that does not stand on its own; an END line with no body
    // before it is no block.
    std::size_t private_key_end(std::size_t begin, std::size_t end) {
        std::size_t first = begin;
        std::size_t pos = begin;
        for (;;) {
            while (pos > copied_) {
                if (is_space(before(pos))) {
                    --pos;
                } else if (escape_before(pos)) {
                    pos -= 2;
                } else {
                    break;
                }
            }
            std::size_t run = pos;
            while (run > copied_ && is_base64(before(run)) && !escape_before(run)) --run;
            if (run == pos) break;
            const char left = before(run);
            if (left != '\0' && !is_space(left) && !is_quote(left) && !escape_before(run)) break;
            first = run;
            pos = run;
        }
        if (first < begin) mask({first, end}, Kind::private_key);
        return end;
    }

    // A JSON text's \n, \r or \t ends just before `pos`.
    bool escape_before(std::size_t pos) const {
        return pos >= copied_ + 2 && in_set(before(pos), "nrt") && before(pos - 1) == '\\';
    }

    std::size_t base64_private_key(Span span) {
        std::string decoded;
        decode_base64(text_.substr(span.begin, std::min<std::size_t>(span.end - span.begin, 96)),
                      decoded);
        const std::size_t label_end = decoded.find(pem_dashes, pem_begin.size());
        if (decoded.starts_with(pem_begin) && label_end != std::string::npos &&
            names_private_key(
                std::string_view(decoded).substr(pem_begin.size(), label_end - pem_begin.size())))
            mask(span, Kind::private_key);
        return span.end;
    }

    std::size_t crypt_hash(std::size_t begin) {
        std::size_t run_end;
        if (const auto end = crypt_hash_end(text_, begin, run_end)) {
            mask({begin, *end}, Kind::password_hash);
            return *end;
        }
        return run_end;
    }

    // The user name stays, unless it is a token (masked as such) or holds anything else that
    // masking would take (masking the output again reads the user name without the URL, the
    // password being a marker): then user and password are masked together.
    std::size_t url_credentials(Span user, Span password, std::size_t after) {
        const std::string_view user_text = text_.substr(user.begin, user.end - user.begin);
        if (is_stand_in(text_.substr(password.begin, password.end - password.begin))) return after;
        if (const auto kind = scanner().shape_of(user_text)) {
            mask(user, *kind);
        } else if (!mask_secrets(user_text).counts.empty()) {
            mask({user.begin, password.end}, Kind::password);
            return after;
        }
        mask(password, Kind::password);
        return after;
    }

    // -p at `dash`: a password for mysql's tools and sshpass.
    std::size_t short_option(std::size_t dash) {
        const std::size_t after = dash + 2;
        if (before(dash) != '\0' && !is_space(before(dash))) return dash + 1;  // --password, x-p
        // The command is read in the output, as masking it again would read it.
        flush(dash);
        const Tools tools = commands_.at(out_, out_begin_);
        std::size_t pos = after;
        if (after < size() && !is_space(text_[after])) {
            if (!tools.mysql && !tools.sshpass) return after;
        } else if (tools.sshpass) {
            pos = skip_blanks(after);
            if (pos >= size() || ends_line(text_[pos]) || text_[pos] == '-') return after;
        } else {
            return after;
        }
        if (const std::size_t marker = marker_length(text_.substr(pos))) return pos + marker;
        std::size_t end;
        const Span span = quote_at(pos) ? quoted(pos, end) : word(pos);
        if (!quote_at(pos)) end = span.end;
        if (is_stand_in(text_.substr(span.begin, span.end - span.begin))) return end;
        mask(span, Kind::password);
        return end;
    }

    // An element whose name says secret, <db_password ...> at [begin, end): its text, up to
    // the closing tag, when a closing tag follows it.
    std::size_t tag(std::size_t begin, std::size_t end) {
        std::size_t name_end = begin + 1;
        while (name_end < end && (is_name_char(text_[name_end]) || text_[name_end] == ':'))
            ++name_end;
        std::string_view name = text_.substr(begin + 1, name_end - begin - 1);
        if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
        const auto kind = kind_of_name(name);
        if (!kind || text_[end - 2] == '/') return end;
        constexpr std::string_view cdata_open = "<![CDATA[";
        if (starts_with(end, cdata_open)) {
            const std::size_t inner = end + cdata_open.size();
            const std::size_t stop = cdata_end(inner);
            return value({inner, stop}, *kind, stop);
        }
        const void* found = std::memchr(text_.data() + end, '<', size() - end);
        if (!found) return end;
        const std::size_t open =
            static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
        if (open + 1 >= size() || text_[open + 1] != '/') return end;
        Span content{end, open};
        while (content.begin < content.end && is_space(text_[content.begin])) ++content.begin;
        while (content.end > content.begin && is_space(text_[content.end - 1])) --content.end;
        // Text that holds a marker (not at its start) came from masking, which may have taken
        // the "<" that ended it at first: it is no value here, as it was none then.
        const std::string_view inside = text_.substr(content.begin, content.end - content.begin);
        if (inside.find(marker_open, 1) != std::string_view::npos) return end;
        if (starts_with(content.begin, pem_begin)) return content.begin;
        return value(content, *kind, open);
    }

    // The value of a key whose name ends at the match `ending` (the name's ending).
    std::size_t named_value(std::size_t ending) {
        std::size_t name_end = ending;
        while (name_end < size() && is_name_char(text_[name_end])) ++name_end;
        std::size_t name_begin = ending;
        while (is_name_char(before(name_begin))) --name_begin;
        // A JSON text's escape before the name (\nDB_PASSWORD=...) is no part of it.
        if (name_begin < ending && before(name_begin) == '\\' && in_set(text_[name_begin], "nrt"))
            ++name_begin;
        const std::string_view name = text_.substr(name_begin, name_end - name_begin);
        const auto name_kind = kind_of_name(name);
        if (!name_kind) return name_end;
        // Inside a marker, or a file's name: no key.
        if (name_begin >= mask_end_ + marker_open.size() &&
            text_.substr(name_begin - marker_open.size(), marker_open.size()) == marker_open)
            return name_end;
        if (name.front() == '.') return name_end;
        if (before(name_begin) == '/' || before(name_begin) == '\\') return name_end;

        // A quoted name ("password": ...), or a name inside quotes that hold the whole pair
        // (Environment="DB_PASSWORD=a b").
        std::size_t pos = name_end;
        std::size_t key_begin = name_begin;
        bool quoted_name = false;
        char enclosing = 0;
        const std::size_t closing = quote_at(pos);
        const bool quote_before = is_quote(before(name_begin));
        // The opening quote, bare or escaped (\"name\"); either may close it (a text cut inside
        // a JSON text inside a JSON text opens bare and closes escaped).
        const std::size_t opening = !quote_before                                       ? 0
                                    : before(name_begin - 1) == '\\' && name_begin >= 2 ? 2
                                                                                        : 1;
        if (closing && quote_before && text_[pos + closing - 1] == before(name_begin)) {
            quoted_name = true;
            key_begin = name_begin - opening;
            pos += closing;
            if (pos < size() && text_[pos] == ']') ++pos;  // $cfg['password'] = ...
        } else if (quote_before) {
            enclosing = before(name_begin);
        }
        const bool option = name.starts_with('-');
        const std::optional<std::size_t> line =
            enclosing ? std::nullopt : line_begin_before(key_begin);

        // The separator.
        const std::size_t sep = skip_blanks(pos);
        std::size_t value_pos;
        bool spaced = false;
        bool colon = false;
        bool equals = false;
        if (sep < size() && text_[sep] == '=') {
            equals = true;
            value_pos =
                sep +
                (sep + 1 < size() && (text_[sep + 1] == '>' || text_[sep + 1] == '=') ? 2 : 1);
        } else if (sep < size() && text_[sep] == ':') {
            if (sep + 1 < size() && text_[sep + 1] == ':') return sep + 2;
            if (sep + 1 < size() && text_[sep + 1] == '=') {
                value_pos = sep + 2;
            } else {
                // Unquoted keys take a blank after their colon (YAML, headers); "name:word"
                // is something else (pam_unix(passwd:chauthtok)).
                if (!quoted_name && sep + 1 < size() && !is_space(text_[sep + 1])) return sep + 1;
                if (!quoted_name && line && is_program_name(name)) return sep + 1;
                colon = true;
                value_pos = sep + 1;
            }
        } else if (sep < size() && text_[sep] == ',' && quoted_name && defines(key_begin)) {
            value_pos = sep + 1;
        } else if (sep > pos && sep < size() && !ends_line(text_[sep])) {
            spaced = true;
            value_pos = sep;
        } else {
            return name_end;
        }
        const std::size_t v = skip_blanks(value_pos);
        if (v >= size() || ends_line(text_[v])) return v;
        const bool quoted_value = quote_at(v) > 0;
        // A header reads its whole value whatever it starts with (a marker, for one), so that
        // masking again reads the same.
        if (is_authorization_name(name) || is_cookie_header(name) || is_set_cookie_header(name)) {
            if (spaced && !quoted_value) return name_end;
            return header(name, v, line.has_value(), enclosing);
        }
        if (const std::size_t marker = marker_length(text_.substr(v))) return v + marker;
        if (spaced && line && is_program_name(name)) return v;
        if (spaced && !quoted_value && !option && !line && !ends_statement(v)) return name_end;

        Span span;
        std::size_t after;
        if (quoted_value) {
            span = quoted(v, after);
            if (starts_with(span.begin, pem_begin)) return span.begin;
        } else if (starts_with(v, pem_begin)) {
            return v;
        } else if (spaced) {
            if (option) {
                if (text_[v] == '-') return v;
                span = word(v);
            } else if (line) {
                // A directive: its value is the one word left on the line.
                span = rest_of(v, line_end(v), false);
                const std::string_view rest = text_.substr(span.begin, span.end - span.begin);
                if (std::any_of(rest.begin(), rest.end(), is_blank)) return name_end;
            } else {
                span = statement_word(v);
            }
            after = span.end;
        } else if (text_[v] == '{') {
            return v;  // a mapping: its members are read on their own
        } else if (line && colon && block_indicator(v)) {
            return block(*line, v, *name_kind);
        } else {
            if (option)
                span = word(v);
            else if (enclosing)
                span = rest_of(v, enclosing_end(v, enclosing), equals);
            else if (line)
                span = rest_of(v, line_end(v), equals);
            else
                span = inline_value(v);
            after = span.end;
        }
        return value(span, *name_kind, after);
    }

    // define('DB_PASSWORD', ...) before the quoted name at `key_begin`.
    bool defines(std::size_t key_begin) const {
        std::size_t pos = key_begin;
        while (is_blank(before(pos))) --pos;
        if (before(pos) != '(') return false;
        --pos;
        while (is_blank(before(pos))) --pos;
        return pos >= mask_end_ + 6 && equals_ignoring_case(text_.substr(pos - 6, 6), "define");
    }

    // The word at `pos` ends a statement: ";" after it ends the line (nginx's
    // "fastcgi_param DB_PASSWORD secret;").
    bool ends_statement(std::size_t pos) {
        const Span span = statement_word(pos);
        std::size_t after = skip_blanks(span.end);
        if (span.empty() || after >= size() || text_[after] != ';') return false;
        after = skip_blanks(after + 1);
        return after >= size() || ends_line(text_[after]) || text_[after] == '#';
    }

    Span statement_word(std::size_t pos) const {
        std::size_t end = pos;
        while (end < size() && !is_space(text_[end]) && text_[end] != ';') ++end;
        return {pos, end};
    }

    // The closing `quote` of an enclosing quote, on the line of `pos` (one escaped with a
    // backslash is inside).
    std::size_t enclosing_end(std::size_t pos, char quote) {
        const std::size_t end = line_end(pos);
        for (std::size_t i = pos; i < end; ++i) {
            if (text_[i] == '\\')
                ++i;
            else if (text_[i] == quote)
                return i;
        }
        return end;
    }

    // A YAML block scalar's indicator ("|", ">-", "|2", ...) is all that stands after the key.
    bool block_indicator(std::size_t pos) {
        if (text_[pos] != '|' && text_[pos] != '>') return false;
        ++pos;
        while (pos < size() && (text_[pos] == '-' || text_[pos] == '+' || is_digit(text_[pos])))
            ++pos;
        pos = skip_blanks(pos);
        return pos >= size() || ends_line(text_[pos]) || text_[pos] == '#';
    }

    // A YAML block scalar: the lines after the key's line that are indented more than it.
    std::size_t block(std::size_t line, std::size_t indicator, Kind kind) {
        const std::size_t indent = skip_blanks(line) - line;
        std::size_t pos = line_end(indicator);
        Span content{0, 0};
        while (pos < size()) {
            const std::size_t begin = pos + 1;
            const std::size_t end = line_end(begin);
            const std::size_t first = skip_blanks(begin);
            if (first < end && !is_space(text_[first])) {
                if (first - begin <= indent) break;
                if (content.end == 0) content.begin = first;
                content.end = end;
                while (content.end > first && is_space(text_[content.end - 1])) --content.end;
            }
            pos = end;
        }
        if (content.end == 0) return indicator + 1;
        if (starts_with(content.begin, pem_begin)) return content.begin;
        return value(content, kind, content.end);
    }

    // Authorization (its scheme kept), Cookie (every cookie's value) and Set-Cookie (the first
    // pair's value), from `pos`.
    std::size_t header(std::string_view name, std::size_t pos, bool line, char enclosing) {
        Span span;
        std::size_t after;
        if (quote_at(pos)) {
            span = quoted(pos, after);
        } else {
            const std::size_t end = line_end(pos);
            std::size_t stop = end;
            if (enclosing) {
                stop = enclosing_end(pos, enclosing);
            } else if (!line) {
                stop = pos;
                while (stop < end && !is_quote(text_[stop]) && !escape_at(stop)) ++stop;
            }
            span = {pos, stop};
            while (span.end > span.begin && is_space(text_[span.end - 1])) --span.end;
            after = span.end;
        }
        if (is_authorization_name(name)) {
            std::size_t credentials = span.begin;
            while (credentials < span.end &&
                   (is_alnum(text_[credentials]) || text_[credentials] == '-' ||
                    text_[credentials] == '_'))
                ++credentials;
            const std::size_t next = skip_blanks(credentials);
            if (credentials > span.begin && next > credentials && next < span.end)
                span.begin = next;
            if (is_stand_in(text_.substr(span.begin, span.end - span.begin))) return after;
            mask(span, Kind::token);
            return after;
        }
        const bool first_only = is_set_cookie_header(name);
        std::size_t pair = span.begin;
        while (pair < span.end) {
            std::size_t pair_end = pair;
            while (pair_end < span.end && text_[pair_end] != ';') ++pair_end;
            Span cookie{pair, pair_end};
            for (std::size_t i = pair; i < pair_end; ++i) {
                if (text_[i] == '=') {
                    cookie.begin = i + 1;
                    break;
                }
            }
            while (cookie.begin < cookie.end && is_space(text_[cookie.begin])) ++cookie.begin;
            while (cookie.end > cookie.begin && is_space(text_[cookie.end - 1])) --cookie.end;
            if (const std::size_t open = quote_at(cookie.begin);
                open && cookie.end - cookie.begin >= 2 * open &&
                text_.substr(cookie.end - open, open) == text_.substr(cookie.begin, open)) {
                cookie.begin += open;
                cookie.end -= open;
            }
            if (!is_stand_in(text_.substr(cookie.begin, cookie.end - cookie.begin)))
                mask(cookie, Kind::cookie);
            if (first_only) break;
            pair = pair_end + 1;
        }
        return after;
    }

    std::string_view text_;
    std::string& out_;
    std::size_t out_begin_;  // where this text's output starts in out_
    MaskCounts& counts_;
    std::size_t copied_ = 0;    // the text before it is in the output
    std::size_t mask_end_ = 0;  // the end of the last masked value
    std::size_t line_from_ = 1;
    std::size_t line_end_ = 0;
    std::size_t cdata_from_ = 1;
    std::size_t cdata_end_ = 0;
    CommandContext commands_;
};

// The offset in a header value (Authorization's) where the credentials start: after a scheme
// word and its blanks, when more follows.
std::size_t credentials_offset(std::string_view value) {
    std::size_t scheme = 0;
    while (scheme < value.size() &&
           (is_alnum(value[scheme]) || value[scheme] == '-' || value[scheme] == '_'))
        ++scheme;
    std::size_t next = scheme;
    while (next < value.size() && is_blank(value[next])) ++next;
    return scheme > 0 && next > scheme && next < value.size() ? next : 0;
}

}  // namespace

std::string_view secret_kind_name(SecretKind kind) {
    return kind_names[static_cast<std::size_t>(kind)].one;
}

std::string secret_marker(SecretKind kind) {
    return std::string(marker_open) + std::string(secret_kind_name(kind)) +
           std::string(marker_close);
}

void MaskCounts::add(SecretKind kind, std::size_t count) noexcept {
    counts_[static_cast<std::size_t>(kind)] += count;
}

std::size_t MaskCounts::count(SecretKind kind) const noexcept {
    return counts_[static_cast<std::size_t>(kind)];
}

std::size_t MaskCounts::total() const noexcept {
    std::size_t sum = 0;
    for (std::size_t count : counts_) sum += count;
    return sum;
}

MaskCounts& MaskCounts::operator+=(const MaskCounts& other) noexcept {
    for (std::size_t i = 0; i < secret_kind_count; ++i) counts_[i] += other.counts_[i];
    return *this;
}

MaskedText mask_secrets(std::string_view text) {
    MaskedText masked;
    mask_secrets(text, masked.text, masked.counts);
    return masked;
}

void mask_secrets(std::string_view text, std::string& out, MaskCounts& counts) {
    out.reserve(out.size() + text.size());
    Masker(text, out, counts).run();
}

void mask_secrets_in(Json& value, MaskCounts& counts) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        MaskCounts found;
        std::string masked;
        mask_secrets(text, masked, found);
        if (!found.empty()) {
            value = std::move(masked);
            counts += found;
        }
        return;
    }
    if (value.is_array()) {
        for (Json& item : value) mask_secrets_in(item, counts);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [name, member] : value.items()) {
        const auto kind = kind_of_name(name);
        if (kind && member.is_number() && !is_look_alike(member.dump())) {
            // A number of more than three digits, as in text (a PIN).
            member = secret_marker(*kind);
            counts.add(*kind);
            continue;
        }
        if (!member.is_string() || !kind) {
            mask_secrets_in(member, counts);
            continue;
        }
        const std::string& text = member.get_ref<const std::string&>();
        if (is_look_alike(text)) continue;
        const std::size_t keep = is_authorization_name(name) ? credentials_offset(text) : 0;
        if (is_stand_in(text.substr(keep))) continue;
        Kind found = *kind;
        if (text.find(pem_begin) != std::string::npos &&
            text.find("PRIVATE KEY") != std::string::npos)
            found = Kind::private_key;
        else if (is_crypt_hash(trim(text)))
            found = Kind::password_hash;
        member = text.substr(0, keep) + secret_marker(found);
        counts.add(found);
    }
}

std::string masked_summary(const MaskCounts& counts) {
    const std::size_t total = counts.total();
    if (total == 0) return "";
    std::string kinds;
    std::size_t kinds_named = 0;
    for (std::size_t i = 0; i < secret_kind_count; ++i) {
        const std::size_t count = counts.count(static_cast<SecretKind>(i));
        if (count == 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += std::to_string(count) + " " +
                 std::string(count == 1 ? kind_names[i].one : kind_names[i].many);
        ++kinds_named;
    }
    if (kinds_named == 1) return "zib masked " + kinds + " before sending.";
    return "zib masked " + std::to_string(total) + " secrets (" + kinds + ") before sending.";
}

}  // namespace tarvok
