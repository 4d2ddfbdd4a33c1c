/*
 * Runs a Python script that prints test cases as tab-separated lines, and turns its output back
 * into C++ data. reference_corpus yields the raw fields of each line; hexadecimal fields go
 * through from_hex and value tokens through transported_value, which reads them recursively with
 * one shared position. Malformed numbers and unknown or leftover tokens raise std::runtime_error.
 */
#include "text_corpus.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "support/test_support.h"

namespace tarvok::testing {
namespace {

// Empty parts are kept, so fields keep their positions: "a\t\tb" gives three parts, and an empty
// text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

template <typename Number>
Number number_from(std::string_view digits, int base = 10) {
    Number number{};
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    // from_chars stops at the first character it cannot use, so the end pointer is checked too;
    // otherwise "12x" would pass as 12.
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size())
        throw std::runtime_error("bad number in corpus: " + std::string(digits));
    return number;
}

Json read_value(const std::vector<std::string>& tokens, std::size_t& next) {
    const std::string& token = tokens.at(next++);
    const std::string_view rest = std::string_view(token).substr(1);
    switch (token.at(0)) {
        case 'N':
            return nullptr;
        case 'T':
            return true;
        case 'F':
            return false;
        case 'i':
            return number_from<std::int64_t>(rest);
        case 'u':
            return number_from<std::uint64_t>(rest);
        case 'd':
            // The bits travel as hexadecimal, so no decimal rounding comes in: d3ff0000000000000
            // gives exactly 1.0.
            return std::bit_cast<double>(number_from<std::uint64_t>(rest, 16));
        case 's':
            return from_hex(rest);
        case 'l': {
            Json list = Json::array();
            // The elements follow their count: "l2 i1 i2" takes three tokens, nested containers
            // more.
            for (auto count = number_from<std::size_t>(rest); count > 0; --count)
                list.push_back(read_value(tokens, next));
            return list;
        }
        case 'm': {
            Json mapping = Json::object();
            for (auto count = number_from<std::size_t>(rest); count > 0; --count) {
                // The key needs its own statement: an assignment evaluates its right side first,
                // so a combined line would read the value's token as the key.
                const Json key = read_value(tokens, next);
                mapping[key.get<std::string>()] = read_value(tokens, next);
            }
            return mapping;
        }
    }
    throw std::runtime_error("bad token in corpus: " + token);
}

}  // namespace

std::vector<std::vector<std::string>> reference_corpus(std::string_view kind) {
    const std::string output = run_python(
        "import runpy\nrunpy.run_path('" TARVOK_TESTS_DIR "/lib/text_forms_corpus.py')", kind);
    std::vector<std::vector<std::string>> cases;
    for (const std::string& line : split(output, '\n'))
        if (!line.empty()) cases.push_back(split(line, '\t'));
    return cases;
}

std::string from_hex(std::string_view hex) {
    std::string digits;
    for (const char c : hex)
        if (c != ' ' && c != '\n') digits += c;
    std::string bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes +=
            static_cast<char>(number_from<unsigned>(std::string_view(digits).substr(i, 2), 16));
    return bytes;
}

Json transported_value(std::string_view tokens) {
    const std::vector<std::string> parts = split(tokens, ' ');
    std::size_t next = 0;
    Json value = read_value(parts, next);
    if (next != parts.size()) throw std::runtime_error("trailing tokens in corpus");
    return value;
}

}  // namespace tarvok::testing
