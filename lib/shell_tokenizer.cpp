/*
 * Splits shell command text into words, operators, descriptor numbers and newlines, one token for
 * each call of next(). A word is built up part by part, and the quote and expansion readers append
 * to the same ShellWord. For $(...) and process substitutions control passes to the reader, which
 * goes on with this same tokenizer and has to leave pos_ just past the closing parenthesis;
 * backquoted text and here-document bodies are first collected into a string and read from there.
 * Here-documents need an order of calls: expect_here_document() registers one, and the next
 * newline token reads its body and files it under the operator's offset. Positions such as pos_
 * and `start` are indexes into text_, and base_ is added to turn them into the offsets that tokens
 * and errors carry.
 */
#include "lib/shell_tokenizer.h"

#include "lib/utf8.h"

namespace tarvok {
namespace {

// A newline is not a blank: it is a token of its own and sets off the reading of here-document
// bodies.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The bytes that end an unquoted word.
bool ends_word(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case ';':
        case '&':
        case '|':
        case '(':
        case ')':
        case '<':
        case '>':
            return true;
        default:
            return false;
    }
}

// Plain range checks keep names to ASCII whatever the locale, so the bytes of a UTF-8 letter are
// never part of a name.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for any other byte is what ends the digit loop in read_ansi_c_quoted().
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of an unquoted NAME= or NAME+= at the start of `text`, or 0.
std::size_t assignment_prefix_length(std::string_view text) {
    if (text.empty() || !is_name_start(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() && is_name_char(text[i])) ++i;
    // The length includes the operator, so the value starts right at it: `PATH=x` gives 5 and
    // `a+=b` gives 3, while `2x=y` and `a[0]=x` give 0.
    if (i < text.size() && text[i] == '=') return i + 1;
    if (i + 1 < text.size() && text[i] == '+' && text[i + 1] == '=') return i + 2;
    return 0;
}

}  // namespace

// Pipes, list operators, parentheses and the case terminators give false.
bool is_redirection_operator(ShellOperator op) {
    switch (op) {
        case ShellOperator::less:
        case ShellOperator::great:
        case ShellOperator::double_great:
        case ShellOperator::clobber:
        case ShellOperator::less_great:
        case ShellOperator::less_and:
        case ShellOperator::great_and:
        case ShellOperator::double_less:
        case ShellOperator::double_less_dash:
        case ShellOperator::triple_less:
        case ShellOperator::and_great:
        case ShellOperator::and_double_great:
            return true;
        default:
            return false;
    }
}

std::string_view operator_text(ShellOperator op) {
    switch (op) {
        case ShellOperator::none: return "";
        case ShellOperator::semicolon: return ";";
        case ShellOperator::ampersand: return "&";
        case ShellOperator::and_if: return "&&";
        case ShellOperator::or_if: return "||";
        case ShellOperator::pipe: return "|";
        case ShellOperator::pipe_with_error: return "|&";
        case ShellOperator::case_break: return ";;";
        case ShellOperator::case_fall_through: return ";&";
        case ShellOperator::case_continue: return ";;&";
        case ShellOperator::left_parenthesis: return "(";
        case ShellOperator::right_parenthesis: return ")";
        case ShellOperator::less: return "<";
        case ShellOperator::great: return ">";
        case ShellOperator::double_great: return ">>";
        case ShellOperator::clobber: return ">|";
        case ShellOperator::less_great: return "<>";
        case ShellOperator::less_and: return "<&";
        case ShellOperator::great_and: return ">&";
        case ShellOperator::double_less: return "<<";
        case ShellOperator::double_less_dash: return "<<-";
        case ShellOperator::triple_less: return "<<<";
        case ShellOperator::and_great: return "&>";
        case ShellOperator::and_double_great: return "&>>";
    }
    // The switch has no default, so an operator added to the enumeration but not above would come
    // out as empty text.
    return "";
}

// `base` is where `text` begins in the outermost text, and `depth` is the nesting already reached
// there, so that a tokenizer made for a nested piece goes on counting instead of starting again at
// 0.
ShellTokenizer::ShellTokenizer(std::string_view text, std::size_t base, std::size_t depth,
                               ShellSubstitutionReader& reader)
    : text_(text), base_(base), depth_(depth), reader_(reader) {}

// Throws in every case, which is why a case label ending in fail() needs no break. The offset must
// already include base_: pass position() or base_ + start, not a bare index.
void ShellTokenizer::fail(std::size_t offset, const std::string& reason) const {
    throw ShellSyntaxError(offset, reason);
}

// Counts one more level, to be paired with leave(). Depth 64 is still accepted; the step to 65
// fails, and the count is put back first so that it stays at the limit.
void ShellTokenizer::enter(std::size_t offset) {
    if (++depth_ > shell_nesting_limit) {
        --depth_;
        fail(offset, "it is nested more than " + std::to_string(shell_nesting_limit) +
                         " levels deep");
    }
}

// Tests the byte right at pos_ without skipping blanks or continuations, so after one parenthesis
// it can tell `((` from `( (`.
bool ShellTokenizer::next_byte_is(char c) const { return !at_end() && text_[pos_] == c; }

void ShellTokenizer::skip_continuations() {
    while (at(pos_) == '\\' && at(pos_ + 1) == '\n') pos_ += 2;
}

// Copies the source from `start` up to pos_ exactly as written, so it may be called only once pos_
// is past the end of the expansion.
void ShellTokenizer::append_raw(ShellWord& word, std::size_t start) const {
    word.text.append(text_.substr(start, pos_ - start));
}

ShellToken ShellTokenizer::next() {
    // Blanks, continuations and comments can follow one another in any order, so the loop runs
    // until none is left. A # is looked for only here, at the start of a token, so `a#b` stays one
    // word. A comment stops before its newline, which must still come out as a token.
    for (;;) {
        skip_continuations();
        if (at_end()) break;
        const char c = text_[pos_];
        if (is_blank(c)) {
            ++pos_;
        } else if (c == '#') {
            while (!at_end() && text_[pos_] != '\n') ++pos_;
        } else {
            break;
        }
    }
    ShellToken token;
    token.offset = position();
    if (at_end()) {
        // A here-document still waiting at the end never had a newline after its operator, as in
        // `cat <<EOF` alone, so its body cannot exist.
        if (!pending_.empty())
            fail(pending_.front().offset, "the here-document has no end line \"" +
                                              pending_.front().delimiter + "\"");
        token.kind = ShellTokenKind::end;
        token.end = position();
        return token;
    }
    const char c = text_[pos_];
    const char n = at(pos_ + 1);
    switch (c) {
        case '\n':
            ++pos_;
            token.kind = ShellTokenKind::newline;
            // The end is taken before the bodies are read: the token covers the newline alone,
            // although pos_ may then move many lines further.
            token.end = position();
            read_pending_here_documents();
            return token;
        case ';':
            // The longest operator is tried first, here and in the cases below: `;;&` would
            // otherwise be split into `;;` and `&`.
            if (n == ';')
                return at(pos_ + 2) == '&' ? operator_token(ShellOperator::case_continue, 3)
                                           : operator_token(ShellOperator::case_break, 2);
            if (n == '&') return operator_token(ShellOperator::case_fall_through, 2);
            return operator_token(ShellOperator::semicolon, 1);
        case '&':
            if (n == '&') return operator_token(ShellOperator::and_if, 2);
            if (n == '>')
                return at(pos_ + 2) == '>' ? operator_token(ShellOperator::and_double_great, 3)
                                           : operator_token(ShellOperator::and_great, 2);
            return operator_token(ShellOperator::ampersand, 1);
        case '|':
            if (n == '|') return operator_token(ShellOperator::or_if, 2);
            if (n == '&') return operator_token(ShellOperator::pipe_with_error, 2);
            return operator_token(ShellOperator::pipe, 1);
        case '(':
            return operator_token(ShellOperator::left_parenthesis, 1);
        case ')':
            return operator_token(ShellOperator::right_parenthesis, 1);
        case '<':
            // `<(` begins a process substitution, which is a word and not a redirection; with a
            // blank between, `< (` is still an operator.
            if (n == '(') return word_token();
            if (n == '<') {
                if (at(pos_ + 2) == '<') return operator_token(ShellOperator::triple_less, 3);
                if (at(pos_ + 2) == '-') return operator_token(ShellOperator::double_less_dash, 3);
                return operator_token(ShellOperator::double_less, 2);
            }
            if (n == '&') return operator_token(ShellOperator::less_and, 2);
            if (n == '>') return operator_token(ShellOperator::less_great, 2);
            return operator_token(ShellOperator::less, 1);
        case '>':
            if (n == '(') return word_token();
            if (n == '>') return operator_token(ShellOperator::double_great, 2);
            if (n == '&') return operator_token(ShellOperator::great_and, 2);
            if (n == '|') return operator_token(ShellOperator::clobber, 2);
            return operator_token(ShellOperator::great, 1);
        default:
            break;
    }
    // Digits are a descriptor only when < or > follows at once: `2>err` gives the number 2 and
    // then `>`, while in `echo 2 >err` the 2 is a word.
    if (is_digit(c)) {
        std::size_t i = pos_;
        while (i < text_.size() && is_digit(text_[i])) ++i;
        // In `2<(x)` the digits are a word, since what follows them is a process substitution. The
        // limit of 9 digits keeps std::stoi from throwing: 999999999 fits in a 32-bit int, but ten
        // digits may not.
        if ((at(i) == '<' || at(i) == '>') && at(i + 1) != '(' && i - pos_ <= 9) {
            token.kind = ShellTokenKind::io_number;
            token.number = std::stoi(std::string(text_.substr(pos_, i - pos_)));
            pos_ = i;
            token.end = position();
            return token;
        }
    }
    return word_token();
}

ShellToken ShellTokenizer::operator_token(ShellOperator op, std::size_t length) {
    ShellToken token;
    token.kind = ShellTokenKind::op;
    token.op = op;
    token.offset = position();
    pos_ += length;
    token.end = position();
    return token;
}

// next() comes here only with a byte that can begin a word, so each call moves forward. Quotes and
// expansions are consumed whole inside, which makes `a"b c"d` the single word `ab cd`.
ShellToken ShellTokenizer::word_token() {
    ShellToken token;
    token.kind = ShellTokenKind::word;
    token.offset = position();
    token.word.offset = position();
    const std::size_t start = pos_;
    if ((text_[pos_] == '<' || text_[pos_] == '>') && at(pos_ + 1) == '(') {
        read_process_substitution(token.word);
    } else {
        // Kept for the whole word and not for one part, because the braces and the comma of
        // `{"a",b}` are read in different calls.
        BraceState braces = BraceState::none;
        for (;;) {
            skip_continuations();
            if (at_end() || ends_word(text_[pos_])) break;
            read_word_part(token.word, token.quoted, braces);
        }
    }
    // Only a word written without quotes, escapes or expansions is plain. The text alone would not
    // show this, since `"if"` and `if` have the same text.
    token.plain = !token.quoted && token.word.literal;
    // Measured on the source and not on the unquoted text, so `"a"=b` does not count as an
    // assignment. The name and its operator are copied unchanged, so the length fits word.text as
    // well.
    token.assignment_prefix = assignment_prefix_length(text_.substr(start, pos_ - start));
    token.end = position();
    return token;
}

// Reads one part at pos_: an escape, a quoted stretch, an expansion or a single plain byte.
// `quoted` is only ever set to true, so one quoted part marks the whole word.
void ShellTokenizer::read_word_part(ShellWord& word, bool& quoted, BraceState& braces) {
    const char c = text_[pos_];
    switch (c) {
        case '\0':
            fail(position(), "it holds a NUL character");
        case '\\':
            // A backslash before a newline does not get here, because word_token() skips
            // continuations before each part. A backslash at the very end of the text stands for
            // itself.
            quoted = true;
            ++pos_;
            if (at_end())
                word.text += '\\';
            else
                word.text += text_[pos_++];
            return;
        case '\'':
            quoted = true;
            read_single_quoted(word);
            return;
        case '"':
            quoted = true;
            read_double_quoted(word);
            return;
        case '`':
            read_backquoted(word, false);
            return;
        case '$':
            if (at(pos_ + 1) == '\'' || at(pos_ + 1) == '"') quoted = true;
            read_dollar(word, false);
            return;
        case '*':
        case '?':
        case '[':
            word.pattern = true;
            break;
        // Brace expansion: an unquoted { with an unquoted , or .. and then }.
        case '{':
            if (braces == BraceState::none) braces = BraceState::open;
            break;
        case ',':
            if (braces == BraceState::open) braces = BraceState::list;
            break;
        case '.':
            if (braces == BraceState::open && at(pos_ + 1) == '.') braces = BraceState::list;
            break;
        case '}':
            // `{a,b}` goes from open to list and is marked here, as is `{1..3}`. `{a}` has neither
            // a comma nor two dots, so it stays plain text.
            if (braces == BraceState::list) word.pattern = true;
            braces = BraceState::none;
            break;
        default:
            break;
    }
    word.text += c;
    ++pos_;
}

void ShellTokenizer::read_single_quoted(ShellWord& word) {
    const std::size_t start = pos_;
    // Nothing is special between single quotes, not even a backslash, so the first quote found
    // closes: `'a\'` is the text `a\`.
    const std::size_t close = text_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) fail(base_ + start, "a single quote (') is not closed");
    const std::string_view inside = text_.substr(pos_ + 1, close - pos_ - 1);
    if (inside.find('\0') != std::string_view::npos)
        fail(base_ + start + 1 + inside.find('\0'), "it holds a NUL character");
    word.text.append(inside);
    pos_ = close + 1;
}

// Expects pos_ at the opening quote. Operators, blanks and pattern characters are plain text
// inside, and `pattern` is left alone.
void ShellTokenizer::read_double_quoted(ShellWord& word) {
    const std::size_t start = pos_;
    ++pos_;
    for (;;) {
        if (at_end()) fail(base_ + start, "a double quote (\") is not closed");
        const char c = text_[pos_];
        switch (c) {
            case '"':
                ++pos_;
                return;
            case '\\': {
                const char n = at(pos_ + 1);
                if (n == '\n') {
                    pos_ += 2;
                } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
                    word.text += n;
                    pos_ += 2;
                } else {
                    // Before any other character the backslash is text, as in `"\n"`, which stays
                    // two characters. Only the backslash is consumed, so the next character gets
                    // its own turn in the switch.
                    word.text += '\\';
                    ++pos_;
                }
                break;
            }
            case '`':
                read_backquoted(word, true);
                break;
            case '$':
                read_dollar(word, true);
                break;
            case '\0':
                fail(position(), "it holds a NUL character");
            default:
                word.text += c;
                ++pos_;
        }
    }
}

// Expects pos_ at the `$` and decodes the escapes into the bytes the command will get, so the word
// stays literal.
void ShellTokenizer::read_ansi_c_quoted(ShellWord& word) {
    const std::size_t start = pos_;
    pos_ += 2;
    for (;;) {
        if (at_end()) fail(base_ + start, "a $' quote is not closed");
        const char c = text_[pos_];
        if (c == '\'') {
            ++pos_;
            return;
        }
        if (c == '\0') fail(position(), "it holds a NUL character");
        // A backslash that is the last byte has no escape to name; it is taken as text, and the
        // next round then reports the quote as not closed.
        if (c != '\\' || pos_ + 1 >= text_.size()) {
            word.text += c;
            ++pos_;
            continue;
        }
        const char e = text_[pos_ + 1];
        pos_ += 2;
        switch (e) {
            case 'n': word.text += '\n'; break;
            case 't': word.text += '\t'; break;
            case 'r': word.text += '\r'; break;
            case 'a': word.text += '\a'; break;
            case 'b': word.text += '\b'; break;
            case 'f': word.text += '\f'; break;
            case 'v': word.text += '\v'; break;
            case 'e':
            case 'E': word.text += '\x1b'; break;
            case '\\':
            case '\'':
            case '"':
            case '?': word.text += e; break;
            case 'c':
                // Keeps the low five bits: `\cA` is 0x41 & 0x1f, or 1. `\c@` gives 0, which the
                // NUL test after the switch turns down.
                if (!at_end()) word.text += static_cast<char>(text_[pos_++] & 0x1f);
                break;
            case 'x':
            case 'u':
            case 'U': {
                // At most 8 hexadecimal digits are taken, just what a 32-bit value holds, so the
                // multiplication cannot overflow.
                const std::size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                std::uint32_t value = 0;
                std::size_t digits = 0;
                while (digits < most && hex_value(at(pos_)) >= 0) {
                    value = value * 16 + static_cast<std::uint32_t>(hex_value(text_[pos_++]));
                    ++digits;
                }
                // Without a digit there is nothing to decode, so `\x` is kept as these two
                // characters.
                if (digits == 0) {
                    word.text += '\\';
                    word.text += e;
                } else if (e == 'x') {
                    word.text += static_cast<char>(value);
                } else {
                    append_utf8(value <= 0x10FFFF ? value : 0xFFFD, word.text);
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // Up to three octal digits: `\101` is 65, the letter A. Three digits can
                    // exceed a byte, so only the low eight bits are kept: `\400` is 256 and
                    // becomes 0, which is then refused as NUL.
                    unsigned value = static_cast<unsigned>(e - '0');
                    for (int i = 0; i < 2 && at(pos_) >= '0' && at(pos_) <= '7'; ++i)
                        value = value * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                    word.text += static_cast<char>(value & 0xff);
                } else {
                    word.text += '\\';
                    word.text += e;
                }
        }
        // An escape may name the NUL character, which ends the text bash gives the command;
        // what the command gets is then not the word read.
        if (!word.text.empty() && word.text.back() == '\0')
            fail(base_ + start, "a $' quote names the NUL character");
    }
}

// Reads whatever a `$` at pos_ begins. Expansions clear `literal` and put their source text into
// the word, while $'...' and $"..." are quotes and add their contents instead. Each branch must
// leave pos_ past what it read.
void ShellTokenizer::read_dollar(ShellWord& word, bool in_double_quotes) {
    const std::size_t start = pos_;
    const char n = at(pos_ + 1);
    // Tested before the single parenthesis, because `$((` also matches `$(`.
    if (n == '(' && at(pos_ + 2) == '(') {
        pos_ += 3;
        enter(base_ + start);
        read_arithmetic(word, start, "an arithmetic expansion $((");
        leave();
        word.literal = false;
        append_raw(word, start);
        return;
    }
    if (n == '(') {
        pos_ += 2;
        enter(base_ + start);
        // The reader moves this tokenizer's own pos_ forward, so append_raw() below can copy
        // everything from the `$` to the closing parenthesis.
        word.substitutions.push_back(reader_.read_to_closing_parenthesis(*this));
        leave();
        word.literal = false;
        append_raw(word, start);
        return;
    }
    if (n == '{') {
        pos_ += 2;
        enter(base_ + start);
        read_braced_parameter(word, start, in_double_quotes);
        leave();
        word.literal = false;
        append_raw(word, start);
        return;
    }
    if (n == '\'' && !in_double_quotes) {
        read_ansi_c_quoted(word);
        return;
    }
    if (n == '"' && !in_double_quotes) {
        // Skips just the `$`, since read_double_quoted() expects to stand on the quote.
        ++pos_;
        read_double_quoted(word);
        return;
    }
    if (is_name_start(n)) {
        pos_ += 2;
        while (!at_end() && is_name_char(text_[pos_])) ++pos_;
        word.literal = false;
        append_raw(word, start);
        return;
    }
    switch (n) {
        case '@':
        case '*':
        case '#':
        case '?':
        case '-':
        case '$':
        case '!':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            // These parameters are one character long, digits included: `$12` is `$1` followed by
            // the text `2`.
            pos_ += 2;
            word.literal = false;
            append_raw(word, start);
            return;
        default:
            // No expansion begins here, so the `$` is plain text and the word stays literal. Only
            // the `$` is consumed: in `"a$"` the quote after it still closes the string.
            word.text += '$';
            ++pos_;
    }
}

// Backquoted commands carry an extra level of backslashes, so the contents are copied without it
// and the copy is read as a script. The word itself keeps the source as written.
void ShellTokenizer::read_backquoted(ShellWord& word, bool in_double_quotes) {
    const std::size_t start = pos_;
    ++pos_;
    std::string inside;
    for (;;) {
        if (at_end()) fail(base_ + start, "a backquote (`) is not closed");
        const char c = text_[pos_];
        if (c == '`') {
            ++pos_;
            break;
        }
        if (c == '\\') {
            const char n = at(pos_ + 1);
            if (n == '\n') {
                pos_ += 2;
                continue;
            }
            // Removing one level exposes nested backquotes: from `echo \`date\`` the copy holds a
            // plain backquoted `date`, which the nested read then finds. `\"` is unescaped only
            // when the backquotes stand inside double quotes.
            if (n == '\\' || n == '`' || n == '$' || (in_double_quotes && n == '"')) {
                inside += n;
                pos_ += 2;
                continue;
            }
        }
        inside += c;
        ++pos_;
    }
    enter(base_ + start);
    // The raised depth_ is handed over, so backquotes nested in backquotes count towards the same
    // limit.
    word.substitutions.push_back(reader_.read_nested(inside, base_ + start + 1, depth_));
    leave();
    word.literal = false;
    append_raw(word, start);
}

void ShellTokenizer::read_braced_parameter(ShellWord& word, std::size_t start,
                                           bool in_double_quotes) {
    // Only what runs commands matters inside: substitutions, also in nested quotes and
    // expansions. The rest is skipped up to the closing brace.
    ShellWord inner;
    for (;;) {
        if (at_end()) fail(base_ + start, "a ${ is not closed with }");
        // Only the brace that closes this expansion is seen here, because quotes, escapes and
        // nested expansions are consumed whole below: `${x:-"}"}` ends at its second closing
        // brace.
        if (text_[pos_] == '}') {
            ++pos_;
            break;
        }
        read_expansion_part(inner, in_double_quotes);
    }
    // The text gathered in `inner` is dropped, as the caller copies the source instead; the
    // command lists are appended in the order they were read.
    for (ShellList& list : inner.substitutions) word.substitutions.push_back(std::move(list));
}

// Steps over one part inside ${...} or arithmetic. What it adds to the text of `inner` is of no
// use to the callers, which take only the substitutions.
void ShellTokenizer::read_expansion_part(ShellWord& inner, bool in_double_quotes) {
    switch (text_[pos_]) {
        case '\\':
            // An escaped character is passed over unseen, so `\}` does not close the expansion.
            // The minimum keeps pos_ within the text when the backslash is its last byte.
            pos_ = std::min(pos_ + 2, text_.size());
            break;
        case '\'':
            // Inside double quotes a single quote is passed over as plain text, so `"${x:-it's}"`
            // opens no quote.
            if (in_double_quotes)
                ++pos_;
            else
                read_single_quoted(inner);
            break;
        case '"':
            read_double_quoted(inner);
            break;
        case '`':
            read_backquoted(inner, in_double_quotes);
            break;
        case '$':
            read_dollar(inner, in_double_quotes);
            break;
        case '\0':
            fail(position(), "it holds a NUL character");
        default:
            ++pos_;
    }
}

// Starts after the two opening parentheses and stops after the two closing ones. It adds only
// substitutions to `word`; setting the text is left to the caller. `start` and `what` serve the
// error messages.
void ShellTokenizer::read_arithmetic(ShellWord& word, std::size_t start, const char* what) {
    ShellWord inner;
    std::size_t open = 0;
    for (;;) {
        if (at_end()) fail(base_ + start, std::string(what) + " is not closed with ))");
        const char c = text_[pos_];
        switch (c) {
            case '(':
                ++open;
                ++pos_;
                break;
            case ')':
                // Inner parentheses are counted, so in `$(((1+2)*3))` the one after the 2 brings
                // `open` back to 0 and only the last two end the expression.
                if (open > 0) {
                    --open;
                    ++pos_;
                    break;
                }
                if (at(pos_ + 1) != ')')
                    fail(base_ + start, std::string(what) + " is not closed with ))");
                pos_ += 2;
                for (ShellList& list : inner.substitutions)
                    word.substitutions.push_back(std::move(list));
                return;
            default:
                read_expansion_part(inner, false);
        }
    }
}

ShellWord ShellTokenizer::read_arithmetic_command() {
    ShellWord word;
    // Called just after the first "(" of "((".
    const std::size_t start = pos_ - 1;
    word.offset = base_ + start;
    ++pos_;
    read_arithmetic(word, start, "an arithmetic command ((");
    // The shell evaluates the expression, so its text is not taken as literal even when it holds
    // no `$`.
    word.literal = false;
    // Cuts off both pairs of parentheses: for `((i+1))` at index 0, pos_ is 7 and the length is 7
    // - 0 - 4 = 3, which leaves `i+1`.
    word.text = std::string(text_.substr(start + 2, pos_ - start - 4));
    return word;
}

// Expects pos_ at the < or >. The commands inside are read like those of $(...), and the extra
// flag tells that the command gets a pipe's name.
void ShellTokenizer::read_process_substitution(ShellWord& word) {
    const std::size_t start = pos_;
    pos_ += 2;
    enter(base_ + start);
    word.substitutions.push_back(reader_.read_to_closing_parenthesis(*this));
    leave();
    word.literal = false;
    word.process_substitution = true;
    append_raw(word, start);
}

// Must be called before next() reads the newline that ends the operator's line, or the body would
// be read as commands. `offset` is used for errors without adding base_ and is the key of the
// finished body, so it must be the operator's offset as its token gave it.
void ShellTokenizer::expect_here_document(std::size_t offset, std::string delimiter, bool quoted,
                                          bool strip_tabs) {
    pending_.push_back({offset, std::move(delimiter), quoted, strip_tabs});
}

void ShellTokenizer::read_pending_here_documents() {
    std::vector<PendingHereDocument> pending;
    // Emptying pending_ here marks these documents as dealt with; left in place, they would be
    // read again at the next newline and reported at the end of the text. Bodies follow one
    // another in the order of their operators.
    pending.swap(pending_);
    for (const PendingHereDocument& document : pending) {
        const std::size_t body_start = pos_;
        std::string body;
        for (;;) {
            if (at_end())
                fail(document.offset,
                     "the here-document has no end line \"" + document.delimiter + "\"");
            std::size_t line_end = text_.find('\n', pos_);
            // The last line may lack a newline, so an end line that closes the text is still
            // recognised.
            if (line_end == std::string_view::npos) line_end = text_.size();
            std::string_view line = text_.substr(pos_, line_end - pos_);
            pos_ = std::min(line_end + 1, text_.size());
            // Tabs are removed before the comparison, so with <<- the end line may be indented
            // too. A line of tabs alone becomes empty.
            if (document.strip_tabs) {
                const std::size_t first = line.find_first_not_of('\t');
                line.remove_prefix(first == std::string_view::npos ? line.size() : first);
            }
            if (line == document.delimiter) break;
            body.append(line);
            // Each body line gets its newline back, so a body that is not empty ends in one, and
            // an end line right after the operator's line gives an empty text.
            body += '\n';
        }
        if (body.find('\0') != std::string::npos)
            fail(base_ + body_start + body.find('\0'), "it holds a NUL character");
        ShellWord word;
        // A quoted delimiter makes the body literal: `$x` and backslashes in it stay as they are.
        if (document.quoted) {
            word.text = std::move(body);
            word.offset = base_ + body_start;
        } else {
            word = here_document_word(std::move(body), base_ + body_start);
        }
        here_documents_[document.offset] = std::move(word);
    }
}

ShellWord ShellTokenizer::here_document_word(std::string body, std::size_t body_offset) {
    // The body is read like the inside of double quotes, except that a double quote is plain
    // text there, by a tokenizer of its own.
    ShellTokenizer inner(body, body_offset, depth_, reader_);
    ShellWord word;
    word.offset = body_offset;
    while (!inner.at_end()) {
        const char c = inner.text_[inner.pos_];
        if (c == '\\') {
            const char n = inner.at(inner.pos_ + 1);
            if (n == '\n') {
                inner.pos_ += 2;
                continue;
            }
            // `\"` is missing here, unlike in read_double_quoted(): a double quote needs no escape
            // in a body, so its backslash stays.
            if (n == '$' || n == '`' || n == '\\') {
                word.text += n;
                inner.pos_ += 2;
                continue;
            }
        }
        if (c == '$') {
            // Passing true keeps `$'` and `$"` from opening quotes; in a body the `$` is then
            // plain text.
            inner.read_dollar(word, true);
        } else if (c == '`') {
            // Passing false keeps the backslash of a `\"` between backquotes, since the body is
            // not really enclosed in double quotes.
            inner.read_backquoted(word, false);
        } else {
            word.text += c;
            ++inner.pos_;
        }
    }
    return word;
}

}  // namespace tarvok
