#pragma once
// The tokens of the shell command language, for the reader (lib/shell_reader.h, whose header
// gives the grammar): words (with their quotes removed and their expansions read), operators,
// descriptor numbers before a redirection, newlines. Here-document bodies are read at the
// newline after their operator and kept by the operator's offset until the reader places them.
// The commands inside $(...) and <(...) are read by the reader on this same tokenizer; those
// inside `...` and here-documents, by a reader of their own.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/shell_reader.h"

namespace tarvok {

// Text that can't be read, with where reading stopped. Thrown by the tokenizer and the reader,
// caught by read_shell_script.
class ShellSyntaxError : public Error {
public:
    ShellSyntaxError(std::size_t offset, const std::string& reason,
                     SourceLocation where = SourceLocation::current())
        : Error(reason, where), offset_(offset) {}

    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

enum class ShellTokenKind { word, io_number, op, newline, end };

enum class ShellOperator {
    none,
    semicolon,             // ;
    ampersand,             // &
    and_if,                // &&
    or_if,                 // ||
    pipe,                  // |
    pipe_with_error,       // |&
    case_break,            // ;;
    case_fall_through,     // ;&
    case_continue,         // ;;&
    left_parenthesis,      // (
    right_parenthesis,     // )
    less,                  // <
    great,                 // >
    double_great,          // >>
    clobber,               // >|
    less_great,            // <>
    less_and,              // <&
    great_and,             // >&
    double_less,           // <<
    double_less_dash,      // <<-
    triple_less,           // <<<
    and_great,             // &>
    and_double_great,      // &>>
};

// True for the operators that begin a redirection.
bool is_redirection_operator(ShellOperator op);

// The operator as written (";;", "<<-").
std::string_view operator_text(ShellOperator op);

struct ShellToken {
    ShellTokenKind kind = ShellTokenKind::end;
    ShellOperator op = ShellOperator::none;
    ShellWord word;       // word
    bool quoted = false;  // word: it held quotes or backslashes
    // word: it is plain text, neither quoted nor expanded, so it may be a reserved word.
    bool plain = false;
    // word: it begins with an unquoted NAME= or NAME+= (the length of NAME=, or of NAME+=).
    std::size_t assignment_prefix = 0;
    int number = 0;          // io_number: the descriptor
    std::size_t offset = 0;  // where the token begins in the whole text
    std::size_t end = 0;     // where it ends
};

class ShellTokenizer;

// What the tokenizer asks of the reader.
class ShellSubstitutionReader {
public:
    virtual ~ShellSubstitutionReader() = default;
    // Reads the commands of $( ... ) or <( ... ) from `tokenizer`, which stands just after the
    // opening parenthesis, up to and including the closing one.
    virtual ShellList read_to_closing_parenthesis(ShellTokenizer& tokenizer) = 0;
    // Reads `text` (the inside of `...`) as a script of its own, whose offsets start at `base`,
    // nested `depth` levels deep.
    virtual ShellList read_nested(std::string_view text, std::size_t base, std::size_t depth) = 0;
};

class ShellTokenizer {
public:
    // Tokens of `text`, whose first byte is at `base` in the whole text, nested `depth` levels
    // deep.
    ShellTokenizer(std::string_view text, std::size_t base, std::size_t depth,
                   ShellSubstitutionReader& reader);

    // The next token. Throws ShellSyntaxError.
    ShellToken next();

    // True when the next byte, with nothing skipped, is `c`: after "(", whether "((" begins an
    // arithmetic command.
    bool next_byte_is(char c) const;

    // Reads an arithmetic command or the head of an arithmetic for, from just after "((" up to
    // and including "))"; the expression is the word's text.
    ShellWord read_arithmetic_command();

    // The here-document whose operator is at `offset` ends at a line `delimiter` (its leading
    // tabs removed when `strip_tabs`); its body is literal when the delimiter was quoted.
    void expect_here_document(std::size_t offset, std::string delimiter, bool quoted,
                              bool strip_tabs);
    bool here_documents_pending() const { return !pending_.empty(); }
    // The bodies read so far, by the offset of their operator.
    std::map<std::size_t, ShellWord>& here_documents() { return here_documents_; }

    // One level deeper (a compound command, a substitution); throws ShellSyntaxError at
    // `offset` beyond shell_nesting_limit. Undone by leave().
    void enter(std::size_t offset);
    void leave() { --depth_; }
    std::size_t depth() const { return depth_; }

    // Where the next token would begin, in the whole text.
    std::size_t position() const { return base_ + pos_; }

    [[noreturn]] void fail(std::size_t offset, const std::string& reason) const;

private:
    struct PendingHereDocument {
        std::size_t offset;
        std::string delimiter;
        bool quoted;
        bool strip_tabs;
    };

    // How far an unquoted brace expansion ({a,b}, {1..3}) has come in a word.
    enum class BraceState { none, open, list };

    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    bool at_end() const { return pos_ >= text_.size(); }
    void skip_continuations();
    ShellToken operator_token(ShellOperator op, std::size_t length);
    ShellToken word_token();
    void read_word_part(ShellWord& word, bool& quoted, BraceState& braces);
    void read_single_quoted(ShellWord& word);
    void read_double_quoted(ShellWord& word);
    void read_ansi_c_quoted(ShellWord& word);
    void read_dollar(ShellWord& word, bool in_double_quotes);
    void read_backquoted(ShellWord& word, bool in_double_quotes);
    void read_braced_parameter(ShellWord& word, std::size_t start, bool in_double_quotes);
    void read_arithmetic(ShellWord& word, std::size_t start, const char* what);
    // One part of an expansion's inside, where only the substitutions matter: quotes, escapes
    // and nested expansions read for those into `inner`, any other character passed over.
    void read_expansion_part(ShellWord& inner, bool in_double_quotes);
    void read_process_substitution(ShellWord& word);
    void read_pending_here_documents();
    ShellWord here_document_word(std::string body, std::size_t body_offset);
    void append_raw(ShellWord& word, std::size_t start) const;

    std::string_view text_;
    std::size_t base_;
    std::size_t pos_ = 0;
    std::size_t depth_;
    ShellSubstitutionReader& reader_;
    std::vector<PendingHereDocument> pending_;
    std::map<std::size_t, ShellWord> here_documents_;
};

}  // namespace tarvok
