/*
 * Shortens paths and compiler-reported signatures by text search alone, without parsing C++. A
 * signature first loses its template bindings, then any lambda marker; what remains is peeled from
 * the right, since the name stands just before its parameter list. The helpers and both path
 * functions return views into the caller's text, which must outlive them, while bare_function_name
 * returns a string of its own.
 */
#include "lib/source_site.h"

namespace tarvok {

namespace {

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '~';
}

// The position of the bracket that opens the one closing at `close`, or npos.
std::size_t matching_open(std::string_view text, std::size_t close, char open_char,
                          char close_char) {
    // `text[close]` must be the closing bracket itself, so that depth reaches 1 before an opener
    // is met.
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (text[i] == close_char) ++depth;
        if (text[i] == open_char && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// The operator name that ends `prefix` ("operator==", "operator std::string"), if any.
std::string_view trailing_operator(std::string_view prefix) {
    // The test for 0 ends the search: `at - 1` would wrap to npos and start again from the end.
    for (std::size_t at = prefix.rfind("operator"); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : prefix.rfind("operator", at - 1)) {
        const bool starts_token = at == 0 || prefix[at - 1] == ':' || prefix[at - 1] == ' ';
        const std::size_t after = at + 8;
        const bool ends_token = after >= prefix.size() || !is_identifier_char(prefix[after]);
        if (starts_token && ends_token && after < prefix.size()) return prefix.substr(at);
    }
    return {};
}

// `signature` without its " [with T = ...]" part and without lambdas.
std::string_view name_of_function(std::string_view signature) {
    std::string_view text = signature;
    // Peel the parameter lists from the end; a function that returns a function pointer
    // wraps its own name and parameters in one more pair of parentheses.
    while (true) {
        while (!text.empty() && text.back() != ')') {
            const std::size_t blank = text.rfind(' ');
            if (blank == std::string_view::npos) break;
            text = text.substr(0, blank);  // " const", " &", " &&", " volatile"
        }
        if (text.empty() || text.back() != ')') return {};
        const std::size_t open = matching_open(text, text.size() - 1, '(', ')');
        if (open == std::string_view::npos) return {};
        std::string_view prefix = text.substr(0, open);
        while (!prefix.empty() && prefix.back() == ' ') prefix.remove_suffix(1);
        // Tested before the ')' and '>' cases, because "operator()" and "operator>" end in those
        // characters and would be peeled as brackets.
        if (std::string_view op = trailing_operator(prefix); !op.empty()) return op;
        if (!prefix.empty() && prefix.back() == ')') {
            // For "void (*f(int))(char)" the first round leaves "void (*f(int))"; without its last
            // ')' the next round peels "(int)" and finds "f".
            text = prefix.substr(0, prefix.size() - 1);
            continue;
        }
        if (!prefix.empty() && prefix.back() == '>') {
            const std::size_t angle = matching_open(prefix, prefix.size() - 1, '<', '>');
            if (angle == std::string_view::npos) return {};
            prefix = prefix.substr(0, angle);
        }
        // Stops at ':', ' ' or '*', which drops qualifiers and return type; '~' counts as part of
        // the name, so "Foo::~Foo" gives "~Foo".
        std::size_t start = prefix.size();
        while (start > 0 && is_identifier_char(prefix[start - 1])) --start;
        return prefix.substr(start);
    }
}

}  // namespace

std::string_view source_file_base_name(std::string_view file_name) {
    const std::size_t slash = file_name.rfind('/');
    return slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
}

std::string_view source_module_name(std::string_view file_name) {
    std::string_view base = source_file_base_name(file_name);
    const std::size_t dot = base.rfind('.');
    // A leading dot starts no extension, so ".profile" stays whole; "a.tar.gz" gives "a.tar".
    return dot == std::string_view::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string bare_function_name(std::string_view signature) {
    if (signature.empty()) return "<unknown>";
    std::string_view text = signature;
    // Must precede the lambda search: in "void apply(F) [with F = run()::<lambda()>]" the marker
    // belongs to a template argument, and the result would be "run::<lambda>" instead of "apply".
    if (const std::size_t with = text.find(" [with "); with != std::string_view::npos)
        text = text.substr(0, with);

    if (const std::size_t lambda = text.find("::<lambda"); lambda != std::string_view::npos) {
        std::string_view holder = name_of_function(text.substr(0, lambda));
        return holder.empty() ? "<lambda>" : std::string(holder) + "::<lambda>";
    }
    if (text.starts_with("<lambda")) return "<lambda>";

    std::string_view name = name_of_function(text);
    return name.empty() ? std::string(signature) : std::string(name);
}

}  // namespace tarvok
