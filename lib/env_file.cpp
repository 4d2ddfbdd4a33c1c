/*
 * Turns the bytes of an environment file into entries and a list of skipped lines.
 * parse_env_file() first evens out the line ends, then a Parser walks the text with one cursor,
 * pos_, and a line counter that has to move with it. parse_line() takes one entry at a time:
 * parse_entry() reads the name, picks one of three value readers by the value's first character,
 * and throws LineFailure for a line it can't take, which parse_line() catches and records.
 * Accepted entries are remembered for the references of later ones.
 */
#include "lib/env_file.h"

#include <unordered_map>

namespace tarvok {

namespace {

// The line feed is left out, so skip_blanks() stops at the end of the line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A line that can't be taken; carries the reason up to the line loop.
struct LineFailure {
    std::string reason;
};

// Holds a view of the text and a reference to the lookup, so both must outlive it. parse() moves
// the result out, so one Parser serves one call.
class Parser {
public:
    Parser(std::string_view text, const EnvLookup& environment)
        : text_(text), environment_(environment) {}

    // Each parse_line() moves past at least one byte, even after a failure, so the loop ends.
    EnvFile parse() {
        while (pos_ < text_.size()) parse_line();
        return std::move(result_);
    }

private:
    void parse_line() {
        const std::size_t start_pos = pos_;
        const std::size_t start_line = line_;
        // The length excludes the line feed, and a line of exactly 262144 bytes is still read.
        // Only the line where an entry starts is measured; append() bounds a quoted value that
        // runs on.
        if (line_length() > env_line_limit) {
            result_.problems.push_back({line_, "the line is longer than " +
                                                   std::to_string(env_line_limit / 1024) + " KiB"});
            skip_rest_of_line();
            return;
        }
        try {
            if (auto entry = parse_entry()) {
                // This copies the entry, so it has to come before the move empties it.
                remember(*entry);
                result_.entries.push_back(std::move(*entry));
            }
        } catch (const LineFailure& failure) {
            result_.problems.push_back({start_line, failure.reason});
            // Only the entry's first line is lost: a quote that never closes must not
            // swallow the rest of the file.
            pos_ = start_pos;
            // A quoted value may have counted several line feeds before it failed, so the counter
            // goes back together with the cursor.
            line_ = start_line;
            skip_rest_of_line();
        }
    }

    std::optional<EnvEntry> parse_entry() {
        skip_blanks();
        if (at_line_end() || peek() == '#') {
            skip_rest_of_line();
            return std::nullopt;
        }
        // The blank after the word is required, so "exported=1" keeps its whole name.
        if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() &&
            is_blank(text_[pos_ + 6])) {
            std::size_t after = pos_ + 6;
            while (after < text_.size() && is_blank(text_[after])) ++after;
            // "export = 1" sets a variable named export.
            if (after < text_.size() && text_[after] != '=') pos_ = after;
        }

        // The name runs to a blank, "=" or the line end, whatever it contains, and the checks
        // below choose the reason: "A B=1" stops at B, "=1" has no name, "1A=x" fails
        // is_env_name().
        const std::size_t name_start = pos_;
        while (!at_line_end() && !is_blank(peek()) && peek() != '=') ++pos_;
        EnvEntry entry;
        entry.line = line_;
        entry.name = std::string(text_.substr(name_start, pos_ - name_start));
        skip_blanks();
        if (at_line_end()) throw LineFailure{"no '=' in the line"};
        if (peek() != '=') throw LineFailure{"the name is followed by something other than '='"};
        if (entry.name.empty()) throw LineFailure{"no name before '='"};
        if (!is_env_name(entry.name))
            throw LineFailure{"the name is not a valid variable name (letters, digits and _)"};
        ++pos_;

        const std::size_t value_start = pos_;
        skip_blanks();
        if (!at_line_end() && peek() == '"') {
            entry.value = double_quoted();
            end_after_quote();
        } else if (!at_line_end() && peek() == '\'') {
            entry.value = single_quoted();
            end_after_quote();
        } else {
            // Going back over the blanks lets unquoted() see the one before a "#": "A= # note"
            // gives an empty value, while from the "#" itself the comment would become the value.
            pos_ = value_start;
            entry.value = unquoted();
        }
        if (entry.value.find('\0') != std::string::npos)
            throw LineFailure{"the value holds a NUL byte"};
        // Sizes count after references are replaced: 32 values of the full 128 KiB reach the limit
        // exactly.
        values_size_ += entry.value.size();
        if (values_size_ > env_file_values_limit)
            throw LineFailure{"the values of the file are too long together"};
        return entry;
    }

    std::string double_quoted() {
        ++pos_;  // the opening quote
        std::string value;
        while (true) {
            if (pos_ >= text_.size()) throw LineFailure{"unterminated double quote"};
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return value;
            }
            if (c == '\\' && pos_ + 1 < text_.size()) {
                const char next = text_[pos_ + 1];
                // Both characters are consumed before the switch, so the default case reaches back
                // for them, and the "$" of "\${X}" never gets to expand_reference().
                pos_ += 2;
                switch (next) {
                    case 'n':
                        append(value, "\n");
                        break;
                    case 't':
                        append(value, "\t");
                        break;
                    case 'r':
                        append(value, "\r");
                        break;
                    case '\\':
                        append(value, "\\");
                        break;
                    case '"':
                        append(value, "\"");
                        break;
                    default:
                        // The backslash and the line feed both stay in the value, but the line
                        // still has to be counted.
                        if (next == '\n') ++line_;
                        append(value, text_.substr(pos_ - 2, 2));
                }
                continue;
            }
            // A refused reference leaves pos_ where it was, and the "$" is appended below as an
            // ordinary character.
            if (c == '$' && expand_reference(value)) continue;
            if (c == '\n') ++line_;
            append(value, text_.substr(pos_, 1));
            ++pos_;
        }
    }

    std::string single_quoted() {
        ++pos_;
        std::string value;
        while (true) {
            if (pos_ >= text_.size()) throw LineFailure{"unterminated single quote"};
            const char c = text_[pos_];
            if (c == '\'') {
                ++pos_;
                return value;
            }
            // Any other backslash is appended alone, so \n in single quotes stays a backslash and
            // an n.
            if (c == '\\' && pos_ + 1 < text_.size() &&
                (text_[pos_ + 1] == '\\' || text_[pos_ + 1] == '\'')) {
                append(value, text_.substr(pos_ + 1, 1));
                pos_ += 2;
                continue;
            }
            if (c == '\n') ++line_;
            append(value, text_.substr(pos_, 1));
            ++pos_;
        }
    }

    // After a closing quote only blanks and a comment may follow on the line.
    void end_after_quote() {
        skip_blanks();
        if (!at_line_end() && peek() != '#')
            throw LineFailure{"unexpected text after the closing quote"};
        skip_rest_of_line();
    }

    std::string unquoted() {
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != '\n') {
            // A "#" starts a comment only after a blank: "a #b" gives "a", but "a#b" stays whole.
            if (text_[end] == '#' && end > pos_ && is_blank(text_[end - 1])) break;
            ++end;
        }
        std::string_view raw = text_.substr(pos_, end - pos_);
        while (!raw.empty() && is_blank(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);

        // raw is still a view into text_, even when trimming leaves it empty, so the pointer
        // difference is its offset there.
        const std::size_t raw_start = static_cast<std::size_t>(raw.data() - text_.data());
        std::string value;
        pos_ = raw_start;
        while (pos_ < raw_start + raw.size()) {
            // The limit keeps a reference from closing inside the comment: in "A=${B #}" the value
            // is the literal "${B".
            if (text_[pos_] == '$' && expand_reference(value, raw_start + raw.size())) continue;
            append(value, text_.substr(pos_, 1));
            ++pos_;
        }
        pos_ = end;
        skip_rest_of_line();
        return value;
    }

    // At a "$": when ${NAME} or ${NAME:-default} starts here and closes before `limit`,
    // appends its value to `out`, moves past it and returns true.
    bool expand_reference(std::string& out, std::size_t limit = std::string_view::npos) {
        limit = std::min(limit, text_.size());
        std::string_view rest = text_.substr(pos_, limit - pos_);
        if (!rest.starts_with("${")) return false;
        // The first "}" closes the reference and a default is not expanded itself: with A unset,
        // "${A:-${B}}" yields the text "${B" and then the remaining "}".
        const std::size_t close = rest.find('}');
        if (close == std::string_view::npos) return false;
        std::string_view inside = rest.substr(2, close - 2);
        // A reference never reaches past a line end or a closing double quote.
        if (inside.find_first_of("\n\"") != std::string_view::npos) return false;
        std::string_view name = inside;
        std::optional<std::string_view> fallback;
        if (const std::size_t dash = inside.find(":-"); dash != std::string_view::npos) {
            name = inside.substr(0, dash);
            fallback = inside.substr(dash + 2);
        }
        if (!is_env_name(name)) return false;

        std::optional<std::string> value = look_up(std::string(name));
        if (fallback && (!value || value->empty())) value = std::string(*fallback);
        // An unset name without a default is replaced by nothing, and the reference is still
        // consumed.
        if (value) append(out, *value);
        // close counts from the "$": for "${AB}" it is 4, so pos_ moves by 5.
        pos_ += close + 1;
        return true;
    }

    // Only nullopt falls through to the earlier entries; a variable set to an empty string in the
    // environment still hides them.
    std::optional<std::string> look_up(const std::string& name) const {
        if (environment_) {
            if (auto value = environment_(name)) return value;
        }
        if (auto it = earlier_.find(name); it != earlier_.end()) return it->second;
        return std::nullopt;
    }

    // A repeated name overwrites the value kept here, so references see the latest one above them.
    void remember(const EnvEntry& entry) { earlier_[entry.name] = entry.value; }

    // The value readers add all their text through here, and the size is checked before the copy,
    // so a value never grows past the limit.
    void append(std::string& value, std::string_view piece) {
        if (value.size() + piece.size() > env_value_limit)
            throw LineFailure{"the value is too long"};
        value.append(piece);
    }

    // The bytes from here to the end of the line.
    std::size_t line_length() const {
        const std::size_t end = text_.find('\n', pos_);
        return (end == std::string_view::npos ? text_.size() : end) - pos_;
    }
    // Needs pos_ inside the text; callers test at_line_end() first.
    char peek() const { return text_[pos_]; }
    bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }
    void skip_blanks() {
        while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    }
    void skip_rest_of_line() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        // A last line without a line feed ends at the end of the text and adds nothing to the
        // counter.
        if (pos_ < text_.size()) {
            ++pos_;
            ++line_;
        }
    }

    std::string_view text_;
    const EnvLookup& environment_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t values_size_ = 0;
    std::unordered_map<std::string, std::string> earlier_;
    EnvFile result_;
};

}  // namespace

bool is_env_name(std::string_view name) {
    if (name.empty() || !is_letter(name.front())) return false;
    for (char c : name)
        if (!is_letter(c) && !is_digit(c)) return false;
    return true;
}

EnvFile parse_env_file(std::string_view bytes, const EnvLookup& environment) {
    // CR LF ends become LF up front, so a value that spans lines gets plain line feeds too.
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A CR not directly before a LF is kept; outside quotes it then counts as a blank.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    // The Parser only views text, which therefore has to stay alive until parse() returns.
    return Parser(text, environment).parse();
}

}  // namespace tarvok
