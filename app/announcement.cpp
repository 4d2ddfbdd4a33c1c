#include "app/announcement.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>
#include <vector>

#include "app/colors.h"
#include "lib/terminal.h"
#include "lib/utf8.h"
#include "lib/visible_text.h"

namespace tarvok {
namespace {

bool is_blank(char32_t code_point) {
    switch (code_point) {
        case ' ':
        case '\t':
        case 0x115F:
        case 0x1160:
        case 0x3164:
        case 0xFFA0:
        case 0x2800:
            return true;
        default:
            return false;
    }
}

std::string counted(std::size_t count, const char* one, const char* many) {
    std::string text = "[";
    text += std::to_string(count);
    text += ' ';
    text += count == 1 ? one : many;
    text += ']';
    return text;
}

// One line (well-formed UTF-8, no line feed) with its long runs of blanks and the blanks at its
// end written as counts; nullopt when the line holds nothing but blanks.
std::optional<std::string> shown_line(std::string_view line) {
    std::string out;
    bool only_blanks = true;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        std::size_t blanks = 0;
        while (pos < line.size()) {
            std::size_t next = pos;
            if (!is_blank(decode_code_point(line, next))) break;
            pos = next;
            ++blanks;
        }
        if (blanks > 0) {
            if (pos == line.size() || blanks > blanks_shown_as_they_are)
                out += counted(blanks, "blank", "blanks");
            else
                out.append(line.substr(start, pos - start));
            continue;
        }
        only_blanks = false;
        const std::size_t char_start = pos;
        decode_code_point(line, pos);
        out.append(line.substr(char_start, pos - char_start));
    }
    if (only_blanks) return std::nullopt;
    return out;
}

bool is_ascii_letter_or_digit(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that continue a word or a host name: ASCII letters and digits, ".", "-", "_", and
// every character outside ASCII but the blanks (letters of other scripts, and whatever else
// may stand in a look-alike name).
bool is_word_character(char32_t c) {
    if (c >= 0x80) return c != ill_formed_code_point && !is_blank(c);
    return is_ascii_letter_or_digit(c) || c == '.' || c == '-' || c == '_';
}

// The characters outside ASCII of `text`, each once, in the order they first appear; those
// that stand in a word with ASCII letters or digits (gіthub.com with a Cyrillic і) are marked.
struct CodePoints {
    std::vector<char32_t> in_order;
    std::unordered_set<char32_t> in_ascii_words;
};

CodePoints code_points_outside_ascii(std::string_view text) {
    CodePoints found;
    std::unordered_set<char32_t> seen;
    std::vector<char32_t> word;  // the characters outside ASCII of the word under way
    bool word_has_ascii = false;
    auto end_word = [&] {
        if (word_has_ascii) found.in_ascii_words.insert(word.begin(), word.end());
        word.clear();
        word_has_ascii = false;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t code_point = decode_code_point(text, pos);
        if (!is_word_character(code_point))
            end_word();
        else if (code_point < 0x80)
            word_has_ascii = word_has_ascii || is_ascii_letter_or_digit(code_point);
        else
            word.push_back(code_point);
        if (code_point < 0x80 || code_point == ill_formed_code_point) continue;
        if (seen.insert(code_point).second) found.in_order.push_back(code_point);
    }
    end_word();
    return found;
}

// "Characters outside ASCII: U+0456, ..." for `text`, or "" when it holds none. When not all
// can be named, those in words with ASCII letters or digits come first: a look-alike letter in
// a host name must not hide behind "and N more".
std::string code_point_line(std::string_view text) {
    CodePoints found = code_points_outside_ascii(text);
    std::vector<char32_t>& in_order = found.in_order;
    if (in_order.empty()) return "";
    if (in_order.size() > code_points_named)
        std::stable_partition(in_order.begin(), in_order.end(),
                              [&](char32_t c) { return found.in_ascii_words.contains(c); });
    std::string line = "Characters outside ASCII:";
    for (std::size_t i = 0; i < std::min(in_order.size(), code_points_named); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, " U+%04X", static_cast<unsigned>(in_order[i]));
        if (i > 0) line += ',';
        line += name;
    }
    if (in_order.size() > code_points_named)
        line += ", and " + std::to_string(in_order.size() - code_points_named) + " more";
    return line;
}

}  // namespace

std::string approval_text(std::string_view detail) {
    const std::string visible = make_visible(detail, Visibility::approval);
    std::vector<std::string> lines;
    std::size_t blank_lines = 0;
    auto end_blank_run = [&] {
        if (blank_lines > 0) lines.push_back(counted(blank_lines, "blank line", "blank lines"));
        blank_lines = 0;
    };
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(visible.find('\n', start), visible.size());
        if (auto line = shown_line(std::string_view(visible).substr(start, end - start))) {
            end_blank_run();
            lines.push_back(std::move(*line));
        } else {
            ++blank_lines;
        }
        if (end == visible.size()) break;
        start = end + 1;
    }
    end_blank_run();
    if (std::string named = code_point_line(detail); !named.empty())
        lines.push_back(std::move(named));

    std::string shown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) shown += '\n';
        shown += lines[i];
    }
    return shown;
}

void announce(Terminal& terminal, const Colors& colors, std::string_view what,
              std::string_view detail) {
    // A command's output is shown as the command prints it, not with its controls made
    // visible as the service's text is: it comes from programs on the user's machine that the
    // user approved, whose colours, tables and progress lines must keep working. What it may
    // have left switched on is undone here instead, before anything is asked.
    terminal.restore_screen();
    if (terminal.is_terminal()) terminal.write("\n");
    terminal.print(colors.request + "I would like to " + std::string(what) + ":\n" +
                   approval_text(detail) + colors.standard);
}

}  // namespace tarvok
