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

// "Characters outside ASCII: U+0456, ..." for `text`, or "" when it holds none.
std::string code_point_line(std::string_view text) {
    std::vector<char32_t> in_order;
    std::unordered_set<char32_t> seen;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t code_point = decode_code_point(text, pos);
        if (code_point < 0x80 || code_point == ill_formed_code_point) continue;
        if (seen.insert(code_point).second) in_order.push_back(code_point);
    }
    if (in_order.empty()) return "";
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
    terminal.restore_screen();
    terminal.print(colors.request + "I would like to " + std::string(what) + ":\n" +
                   approval_text(detail) + colors.standard);
}

}  // namespace tarvok
