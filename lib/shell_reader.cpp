/*
 * Turns shell text into a tree of lists, pipelines and commands by recursive descent, one function
 * per grammar rule. A tokenizer hands over one token at a time; when it meets a substitution
 * inside a word it calls back into this code, which reads the inner commands with a fresh reader
 * and returns them as a list. Here-document bodies arrive later than their redirections, so they
 * collect in a map keyed by the operator's offset and are moved into the tree once a list is
 * complete. A syntax error ends the reading by exception; the entry point turns it into a recorded
 * problem and keeps the part of the tree built so far.
 */
#include "lib/shell_reader.h"

#include <optional>

#include "lib/shell_tokenizer.h"

namespace tarvok {
namespace {

// Puts the here-document bodies that `tokenizer` read into their redirections in `list`.
class HereDocumentPlacer {
public:
    // The map is held by reference and is emptied as bodies are claimed, so it must outlive the
    // placer. Bodies whose offsets don't occur in the given list stay in it.
    explicit HereDocumentPlacer(std::map<std::size_t, ShellWord>& bodies) : bodies_(bodies) {}

    void place(ShellList& list) {
        if (bodies_.empty()) return;
        for (ShellPipeline& pipeline : list.pipelines)
            for (ShellCommand& command : pipeline.commands) place(command);
    }

private:
    // Walks every place where a list can hang below a command: assignment values, words,
    // redirection targets and bodies. A new field of a command that holds words or lists has to be
    // added here, or here-documents inside it keep an empty target.
    void place(ShellCommand& command) {
        for (ShellAssignment& assignment : command.assignments) place(assignment.value);
        for (ShellWord& word : command.words) place(word);
        for (ShellRedirection& redirection : command.redirections) {
            place(redirection.target);
            if (redirection.kind != ShellRedirectionKind::here_document) continue;
            // The key is the offset of the operator, which parse_redirection() stores in the
            // redirection and also passes to expect_here_document(). Both must stay the same value
            // for a body to be found.
            auto it = bodies_.find(redirection.offset);
            if (it == bodies_.end()) continue;
            // The body replaces a target that held no text so far, only the offset of the end
            // word. Where no body was read, as when an error came first, the target stays that
            // way.
            redirection.target = std::move(it->second);
            bodies_.erase(it);
        }
        for (ShellList& body : command.bodies) place(body);
    }

    void place(ShellWord& word) {
        for (ShellList& list : word.substitutions) place(list);
    }

    std::map<std::size_t, ShellWord>& bodies_;
};

// "`;;`", "a newline", "the end".
std::string describe(const ShellToken& token) {
    // Each kind but a word returns from inside the switch; a word leaves it and is quoted by the
    // last line.
    switch (token.kind) {
        case ShellTokenKind::end:
            return "the end";
        case ShellTokenKind::newline:
            return "a line end";
        case ShellTokenKind::op:
            return "`" + std::string(operator_text(token.op)) + "`";
        case ShellTokenKind::io_number:
            return "`" + std::to_string(token.number) + "`";
        case ShellTokenKind::word:
            break;
    }
    return "`" + token.word.text + "`";
}

bool is_op(const ShellToken& token, ShellOperator op) {
    return token.kind == ShellTokenKind::op && token.op == op;
}

// The right text is not enough: the token must also be plain. Position matters as well, and that
// is up to the callers: parse_simple() takes later words without asking, so the "done" in "echo
// done" is an argument.
bool is_reserved(const ShellToken& token, std::string_view word) {
    return token.kind == ShellTokenKind::word && token.plain && token.word.text == word;
}

// Reserved words that end a list and can't begin a command.
bool is_closing_word(const ShellToken& token) {
    if (token.kind != ShellTokenKind::word || !token.plain) return false;
    const std::string& w = token.word.text;
    return w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" || w == "done" ||
           w == "esac" || w == "}";
}

// Recursive-descent reader with one token of lookahead. What peek() returns is a reference into
// that one slot, which take() empties and the next peek() fills anew, so offset, kind and text
// have to be used or copied before the token is taken.
class Reader {
public:
    explicit Reader(ShellTokenizer& tokenizer) : tokenizer_(tokenizer) {}

    // The whole text (of the tokenizer).
    void read_script(ShellList& list) {
        // With a stop that accepts nothing, the list ends at the end of the text or at a stray
        // closing word. So "echo a; fi" gives "unexpected `fi`" below, while a stray ")" already
        // fails inside parse_list().
        parse_list(list, [](const ShellToken&) { return false; });
        const ShellToken& token = peek();
        if (token.kind != ShellTokenKind::end)
            tokenizer_.fail(token.offset, "unexpected " + describe(token));
    }

    // The commands of $( ... ) or <( ... ), whose "(" ends at `start`: up to and including the
    // closing ")", which is taken without reading further, so that the tokenizer goes on with
    // the rest of the word.
    void read_substitution(ShellList& list, std::size_t start) {
        // An empty substitution is accepted, since the list may return without a pipeline; a
        // subshell "( )" is refused in parse_command().
        parse_list(list, [](const ShellToken& token) {
            return is_op(token, ShellOperator::right_parenthesis);
        });
        const ShellToken& token = peek();
        if (token.kind == ShellTokenKind::end)
            tokenizer_.fail(start, "a substitution is not closed with )");
        if (!is_op(token, ShellOperator::right_parenthesis)) fail_missing_command(token);
        // A here-document's body starts after the line end that follows its operator. If the ")"
        // comes first, as in "$(cat <<X)", there is no place left for the body within the
        // substitution.
        if (tokenizer_.here_documents_pending())
            tokenizer_.fail(token.offset, "a here-document has no body before the )");
        take();
    }

private:
    // Fetches a token only when the slot is empty. Code that asks the tokenizer directly
    // (next_byte_is, read_arithmetic_command) relies on an empty slot, because a token fetched
    // ahead would have moved the tokenizer past the text in question.
    const ShellToken& peek() {
        if (!ahead_) ahead_ = tokenizer_.next();
        return *ahead_;
    }

    ShellToken take() {
        peek();
        ShellToken token = std::move(*ahead_);
        ahead_.reset();
        return token;
    }

    void skip_newlines() {
        while (peek().kind == ShellTokenKind::newline) take();
    }

    [[noreturn]] void fail_missing_command(const ShellToken& token) {
        tokenizer_.fail(token.offset, "a command is missing before " + describe(token));
    }

    void expect_word(std::string_view word) {
        const ShellToken& token = peek();
        if (!is_reserved(token, word))
            tokenizer_.fail(token.offset,
                            "`" + std::string(word) + "` is missing before " + describe(token));
        take();
    }

    void expect_op(ShellOperator op) {
        const ShellToken& token = peek();
        if (!is_op(token, op)) {
            // Appended piece by piece: "`" + std::string(...) here trips a false -Wrestrict
            // in g++ 12, which -Werror turns into a failed build.
            std::string message = "`";
            message += operator_text(op);
            message += "` is missing before " + describe(token);
            tokenizer_.fail(token.offset, message);
        }
        take();
    }

    // A list up to the end, a token that `stop` accepts or a reserved word that ends a list.
    template <class Stop>
    void parse_list(ShellList& list, Stop stop) {
        // Returns with the ending token still unread, so the caller decides whether it is the
        // right one. The list may come back empty; callers that need a command check for that
        // themselves.
        skip_newlines();
        for (;;) {
            {
                const ShellToken& token = peek();
                if (token.kind == ShellTokenKind::end || stop(token) || is_closing_word(token))
                    return;
            }
            ShellPipeline& pipeline = list.pipelines.emplace_back();
            parse_pipeline(pipeline);
            const ShellToken& separator = peek();
            if (is_op(separator, ShellOperator::semicolon) ||
                separator.kind == ShellTokenKind::newline) {
                // Line ends after a separator are skipped together, so blank lines add no empty
                // pipelines. A second ";" is not skipped: "a ; ; b" fails for want of a command.
                take();
                skip_newlines();
            } else if (is_op(separator, ShellOperator::ampersand)) {
                pipeline.join = ShellJoin::background;
                take();
                skip_newlines();
            } else if (is_op(separator, ShellOperator::and_if) ||
                       is_op(separator, ShellOperator::or_if)) {
                // The join is stored on the pipeline to the left of the operator: in "a && b ||
                // c", a gets and_then and b gets or_else. It is read before take(), which empties
                // the slot that `separator` refers to.
                pipeline.join = separator.op == ShellOperator::and_if ? ShellJoin::and_then
                                                                      : ShellJoin::or_else;
                take();
                skip_newlines();
                // Without this check the top of the loop would take "a &&" followed by the end, or
                // by "fi", for a finished list.
                const ShellToken& token = peek();
                if (token.kind == ShellTokenKind::end || stop(token) || is_closing_word(token))
                    fail_missing_command(token);
            } else if (separator.kind == ShellTokenKind::end || stop(separator) ||
                       is_closing_word(separator)) {
                // A closing word can follow directly after a compound command, without a ";": in
                // "if (a) then" the list ends at "then". After a simple command it would have been
                // read as an argument.
                return;
            } else {
                tokenizer_.fail(separator.offset,
                                "unexpected " + describe(separator) + " after a command");
            }
        }
    }

    // A list that must hold a command, ended by one of the reserved `words`.
    void parse_body(ShellList& list, std::initializer_list<std::string_view> words) {
        auto stop = [&words](const ShellToken& token) {
            for (std::string_view word : words)
                if (is_reserved(token, word)) return true;
            return false;
        };
        // parse_list() also returns at closing words that are not among `words`. The caller's
        // expect_word() then reports them: "if a; done" gives "`then` is missing before `done`".
        parse_list(list, stop);
        if (list.pipelines.empty()) fail_missing_command(peek());
    }

    void parse_pipeline(ShellPipeline& pipeline) {
        if (is_reserved(peek(), "!")) {
            take();
            pipeline.negated = true;
        }
        parse_command(pipeline.commands.emplace_back());
        while (is_op(peek(), ShellOperator::pipe) ||
               is_op(peek(), ShellOperator::pipe_with_error)) {
            take();
            // A line may break after the pipe but not before it: a line end in front of "|" ends
            // the pipeline, and the "|" then lacks a command.
            skip_newlines();
            parse_command(pipeline.commands.emplace_back());
        }
    }

    void parse_command(ShellCommand& command) {
        const ShellToken& token = peek();
        if (is_op(token, ShellOperator::left_parenthesis)) {
            // enter() and leave() bracket the nesting of compound commands on the normal path.
            // When a syntax error is thrown in between, leave() is not reached, and reading
            // doesn't go on with this tokenizer.
            tokenizer_.enter(token.offset);
            take();
            // take() has left the lookahead empty, so the tokenizer still stands right behind the
            // first "(" and can tell "((" from a subshell that starts with another subshell, "(
            // (". A peek() before this line would break the test.
            if (tokenizer_.next_byte_is('(')) {
                command.kind = ShellCommandKind::arithmetic;
                command.words.push_back(tokenizer_.read_arithmetic_command());
            } else {
                command.kind = ShellCommandKind::subshell;
                ShellList& body = command.bodies.emplace_back();
                parse_list(body, [](const ShellToken& t) {
                    return is_op(t, ShellOperator::right_parenthesis);
                });
                if (body.pipelines.empty()) fail_missing_command(peek());
                expect_op(ShellOperator::right_parenthesis);
            }
            parse_redirections(command);
            // is_compound_start() compares text only, so the plain test has to stand before it.
            // This branch is reached only at the start of a command: in ">f if a" the redirection
            // leads to parse_simple(), which reads "if" as an ordinary word.
            tokenizer_.leave();
        } else if (token.kind == ShellTokenKind::word && token.plain && is_compound_start(token)) {
            tokenizer_.enter(token.offset);
            parse_compound(command);
            parse_redirections(command);
            tokenizer_.leave();
        } else if (is_closing_word(token)) {
            fail_missing_command(token);
        } else {
            parse_simple(command);
        }
    }

    static bool is_compound_start(const ShellToken& token) {
        const std::string& w = token.word.text;
        return w == "{" || w == "if" || w == "while" || w == "until" || w == "for" ||
               w == "select" || w == "case" || w == "function" || w == "[[";
    }

    void parse_compound(ShellCommand& command) {
        // The word is copied out because the token is gone after take() and the comparisons below
        // still need it.
        const std::string word = take().word.text;
        if (word == "{") {
            command.kind = ShellCommandKind::group;
            parse_body(command.bodies.emplace_back(), {"}"});
            expect_word("}");
        } else if (word == "if") {
            // Bodies alternate between condition and commands, with the "else" commands last. "if
            // a; then b; elif c; then d; else e; fi" gives five bodies, so an odd count means that
            // there is an "else".
            command.kind = ShellCommandKind::if_clause;
            parse_body(command.bodies.emplace_back(), {"then"});
            expect_word("then");
            parse_body(command.bodies.emplace_back(), {"elif", "else", "fi"});
            while (is_reserved(peek(), "elif")) {
                take();
                parse_body(command.bodies.emplace_back(), {"then"});
                expect_word("then");
                parse_body(command.bodies.emplace_back(), {"elif", "else", "fi"});
            }
            if (is_reserved(peek(), "else")) {
                take();
                parse_body(command.bodies.emplace_back(), {"fi"});
            }
            expect_word("fi");
        } else if (word == "while" || word == "until") {
            command.kind =
                word == "while" ? ShellCommandKind::while_clause : ShellCommandKind::until_clause;
            // The condition is the first body, the commands of the loop the second.
            parse_body(command.bodies.emplace_back(), {"do"});
            expect_word("do");
            parse_body(command.bodies.emplace_back(), {"done"});
            expect_word("done");
        } else if (word == "for" || word == "select") {
            // "select" shares this kind, but only "for" may have the arithmetic form "(( ... ))".
            // The words are the variable followed by its items, or the arithmetic text alone.
            command.kind = ShellCommandKind::for_clause;
            parse_for_head(command, word == "for");
            skip_newlines();
            expect_word("do");
            parse_body(command.bodies.emplace_back(), {"done"});
            expect_word("done");
        } else if (word == "case") {
            command.kind = ShellCommandKind::case_clause;
            parse_case(command);
        } else if (word == "function") {
            command.kind = ShellCommandKind::function_definition;
            const ShellToken& name = peek();
            if (name.kind != ShellTokenKind::word)
                tokenizer_.fail(name.offset, "a function name is missing before " + describe(name));
            command.words.push_back(take().word);
            if (is_op(peek(), ShellOperator::left_parenthesis)) {
                take();
                expect_op(ShellOperator::right_parenthesis);
            }
            // Redirections after the body, as in "function f { a; } >x", are taken by the body's
            // own parse_command() and so belong to the body, not to the definition.
            parse_function_body(command);
        } else {
            // Only "[[" is left here. A word added to is_compound_start() without a branch of its
            // own above would be read as a conditional.
            command.kind = ShellCommandKind::conditional;
            parse_conditional(command);
        }
    }

    void parse_for_head(ShellCommand& command, bool arithmetic_allowed) {
        const ShellToken& token = peek();
        if (arithmetic_allowed && is_op(token, ShellOperator::left_parenthesis)) {
            take();
            if (!tokenizer_.next_byte_is('('))
                tokenizer_.fail(token.offset, "a variable name is missing after `for`");
            command.words.push_back(tokenizer_.read_arithmetic_command());
            if (is_op(peek(), ShellOperator::semicolon)) take();
            return;
        }
        if (token.kind != ShellTokenKind::word)
            tokenizer_.fail(token.offset, "a variable name is missing before " + describe(token));
        command.words.push_back(take().word);
        skip_newlines();
        if (is_reserved(peek(), "in")) {
            take();
            while (peek().kind == ShellTokenKind::word) command.words.push_back(take().word);
            const ShellToken& end = peek();
            if (!is_op(end, ShellOperator::semicolon) && end.kind != ShellTokenKind::newline)
                tokenizer_.fail(end.offset, "`;` or a line end is missing before " + describe(end));
            take();
        } else if (is_op(peek(), ShellOperator::semicolon)) {
            take();
        }
    }

    // The words hold the subject and then the patterns of all clauses in one row; the bodies hold
    // one list per clause. "case $x in a|b) c;; *) d;; esac" gives the words $x, a, b, * and two
    // bodies.
    void parse_case(ShellCommand& command) {
        const ShellToken& subject = peek();
        if (subject.kind != ShellTokenKind::word)
            tokenizer_.fail(subject.offset, "a word is missing after `case`");
        command.words.push_back(take().word);
        skip_newlines();
        expect_word("in");
        skip_newlines();
        for (;;) {
            // Tested before the optional "(", so a bare "esac" ends the command, while "(esac)" is
            // read as a pattern.
            if (is_reserved(peek(), "esac")) {
                take();
                return;
            }
            if (is_op(peek(), ShellOperator::left_parenthesis)) take();
            for (;;) {
                const ShellToken& pattern = peek();
                if (pattern.kind != ShellTokenKind::word)
                    tokenizer_.fail(pattern.offset,
                                    "a case pattern is missing before " + describe(pattern));
                command.words.push_back(take().word);
                if (!is_op(peek(), ShellOperator::pipe)) break;
                take();
            }
            expect_op(ShellOperator::right_parenthesis);
            // parse_list() is called directly rather than through parse_body() because a clause
            // may be empty, as in "a) ;;".
            parse_list(command.bodies.emplace_back(), [](const ShellToken& token) {
                return is_op(token, ShellOperator::case_break) ||
                       is_op(token, ShellOperator::case_fall_through) ||
                       is_op(token, ShellOperator::case_continue) || is_reserved(token, "esac");
            });
            const ShellToken& end = peek();
            if (is_op(end, ShellOperator::case_break) ||
                is_op(end, ShellOperator::case_fall_through) ||
                is_op(end, ShellOperator::case_continue)) {
                take();
                // After this the next token is a pattern, its "(" or "esac". The last clause may
                // leave out its ";;"; the "esac" is then left for the test at the top of the loop.
                skip_newlines();
            } else if (!is_reserved(end, "esac")) {
                tokenizer_.fail(end.offset, "`esac` is missing before " + describe(end));
            }
        }
    }

    // Keeps the expression flat, with operators as words of their own and no tree: "[[ a && ( b <
    // c ) ]]" gives the words a, &&, (, b, <, c, ). Line ends inside it are dropped, and each
    // `continue` in the switch goes on with the outer loop.
    void parse_conditional(ShellCommand& command) {
        for (;;) {
            const ShellToken& token = peek();
            if (is_reserved(token, "]]")) {
                take();
                return;
            }
            switch (token.kind) {
                case ShellTokenKind::end:
                    tokenizer_.fail(token.offset, "`]]` is missing before the end");
                case ShellTokenKind::newline:
                    take();
                    continue;
                case ShellTokenKind::word:
                    command.words.push_back(take().word);
                    continue;
                case ShellTokenKind::io_number: {
                    // Digits that the tokenizer took for a descriptor number are an operand here:
                    // "2<3" becomes the words 2, < and 3.
                    ShellWord word;
                    word.offset = token.offset;
                    word.text = std::to_string(token.number);
                    take();
                    command.words.push_back(std::move(word));
                    continue;
                }
                case ShellTokenKind::op:
                    break;
            }
            switch (token.op) {
                case ShellOperator::semicolon:
                case ShellOperator::ampersand:
                case ShellOperator::case_break:
                case ShellOperator::case_fall_through:
                case ShellOperator::case_continue:
                    tokenizer_.fail(token.offset, "`]]` is missing before " + describe(token));
                default:
                    break;
            }
            // Inside [[ ]], < > ( ) && || are the expression's own.
            ShellWord word;
            word.offset = token.offset;
            word.text = std::string(operator_text(token.op));
            take();
            command.words.push_back(std::move(word));
        }
    }

    void parse_function_body(ShellCommand& command) {
        skip_newlines();
        // The single command is wrapped in a list and a pipeline, so that the body of a function
        // has the same shape as the other bodies.
        ShellPipeline& pipeline = command.bodies.emplace_back().pipelines.emplace_back();
        // A body can itself be a definition, as in "f() g() { a; }", and parse_command() calls
        // enter() only for "(" and compound words. Without this pair such a chain would recurse
        // without being entered.
        tokenizer_.enter(peek().offset);
        parse_command(pipeline.commands.emplace_back());
        tokenizer_.leave();
    }

    void parse_redirections(ShellCommand& command) {
        for (;;) {
            const ShellToken& token = peek();
            if (token.kind == ShellTokenKind::io_number ||
                (token.kind == ShellTokenKind::op && is_redirection_operator(token.op)))
                parse_redirection(command.redirections);
            else
                return;
        }
    }

    void parse_simple(ShellCommand& command) {
        // Kept apart from the words because a command may have none: ">f" and "A=1" alone are
        // complete.
        bool any = false;
        for (;;) {
            const ShellToken& token = peek();
            if (token.kind == ShellTokenKind::io_number ||
                (token.kind == ShellTokenKind::op && is_redirection_operator(token.op))) {
                parse_redirection(command.redirections);
                any = true;
                continue;
            }
            if (token.kind != ShellTokenKind::word) break;
            any = true;
            // Assignments count only before the first word: "A=1 cmd B=2" has one assignment and
            // the words cmd and B=2. A redirection in front doesn't end them.
            if (command.words.empty() && token.assignment_prefix > 0) {
                parse_assignment(command);
                continue;
            }
            command.words.push_back(take().word);
            // "name()" defines a function only when nothing stands before the name. In "a b()" the
            // "(" ends the command, and parse_list() reports it as unexpected.
            if (command.words.size() == 1 && command.assignments.empty() &&
                command.redirections.empty() && is_op(peek(), ShellOperator::left_parenthesis)) {
                take();
                expect_op(ShellOperator::right_parenthesis);
                command.kind = ShellCommandKind::function_definition;
                parse_function_body(command);
                return;
            }
        }
        if (!any) fail_missing_command(peek());
    }

    void parse_assignment(ShellCommand& command) {
        ShellToken token = take();
        ShellAssignment& assignment = command.assignments.emplace_back();
        const std::size_t prefix = token.assignment_prefix;
        // The prefix covers the name and its "=" or "+=". For "PATH+=x" it is 6 and text[4] is
        // "+", so the name is 4 long; for "A=1" it is 2 and the name is 1 long. It must be at
        // least 2 for the index to be valid.
        const std::size_t name_length = token.word.text[prefix - 2] == '+' ? prefix - 2 : prefix - 1;
        assignment.name = token.word.text.substr(0, name_length);
        assignment.value = std::move(token.word);
        assignment.value.text.erase(0, prefix);
        assignment.value.offset += prefix;
        // name=( ... ): an array, its elements up to the ")".
        if (assignment.value.text.empty() && assignment.value.substitutions.empty() &&
            is_op(peek(), ShellOperator::left_parenthesis) && peek().offset == token.end) {
            take();
            std::string joined;
            for (;;) {
                skip_newlines();
                const ShellToken& element = peek();
                if (element.kind != ShellTokenKind::word) break;
                ShellToken taken = take();
                if (!joined.empty()) joined += ' ';
                // Elements are joined with one blank, so their borders are not kept. The joined
                // value is literal only if all its elements are, and a pattern if one of them is;
                // their substitutions are collected in order.
                joined += taken.word.text;
                assignment.value.literal = assignment.value.literal && taken.word.literal;
                assignment.value.pattern = assignment.value.pattern || taken.word.pattern;
                for (ShellList& list : taken.word.substitutions)
                    assignment.value.substitutions.push_back(std::move(list));
            }
            expect_op(ShellOperator::right_parenthesis);
            assignment.value.text = std::move(joined);
        }
    }

    void parse_redirection(std::vector<ShellRedirection>& redirections) {
        // -1 means that no descriptor was written; the default depends on the operator and is
        // chosen at the end.
        int fd = -1;
        if (peek().kind == ShellTokenKind::io_number) fd = take().number;
        // Callers get here only with a number or a redirection operator next. After a number, the
        // token that follows is taken as the operator without a test.
        const ShellToken op = take();
        const ShellToken& target = peek();
        if (target.kind != ShellTokenKind::word) {
            const bool here = op.op == ShellOperator::double_less ||
                              op.op == ShellOperator::double_less_dash;
            tokenizer_.fail(target.offset,
                            (here ? "the end word of a here-document is missing after `"
                                  : "a file name is missing after `") +
                                std::string(operator_text(op.op)) + "`");
        }
        // Added only once the target is known to be a word, so an error above leaves no half-read
        // redirection in the tree that the caller keeps.
        ShellRedirection& redirection = redirections.emplace_back();
        redirection.offset = op.offset;
        ShellToken taken = take();
        const bool descriptor = taken.plain && (taken.word.text == "-" ||
                                                taken.word.text.find_first_not_of("0123456789") ==
                                                    std::string::npos);
        bool input = false;
        switch (op.op) {
            case ShellOperator::less: redirection.kind = ShellRedirectionKind::input; input = true; break;
            case ShellOperator::great: redirection.kind = ShellRedirectionKind::output; break;
            case ShellOperator::double_great: redirection.kind = ShellRedirectionKind::append; break;
            case ShellOperator::clobber: redirection.kind = ShellRedirectionKind::clobber; break;
            case ShellOperator::less_great:
                redirection.kind = ShellRedirectionKind::read_write;
                input = true;
                break;
            case ShellOperator::less_and:
                redirection.kind = ShellRedirectionKind::duplicate_input;
                input = true;
                break;
            case ShellOperator::great_and:
                // ">&2" copies a descriptor, ">&log" sends output and errors to a file. With a
                // number in front, as in "2>&log", it counts as a copy whatever the target is.
                redirection.kind = descriptor || fd >= 0 ? ShellRedirectionKind::duplicate_output
                                                         : ShellRedirectionKind::output_and_error;
                break;
            case ShellOperator::triple_less:
                redirection.kind = ShellRedirectionKind::here_string;
                input = true;
                break;
            case ShellOperator::and_great: redirection.kind = ShellRedirectionKind::output_and_error; break;
            case ShellOperator::and_double_great:
                redirection.kind = ShellRedirectionKind::append_output_and_error;
                break;
            case ShellOperator::double_less:
            case ShellOperator::double_less_dash:
            // The default shares the here-document branch, so a new redirection operator needs a
            // case of its own above, or it would be read as "<<".
            default:
                redirection.kind = ShellRedirectionKind::here_document;
                input = true;
                // Must be announced before another token is fetched: the lookahead is empty here,
                // so the tokenizer has not yet passed the line end after which the body starts.
                tokenizer_.expect_here_document(op.offset, taken.word.text, taken.quoted,
                                                op.op == ShellOperator::double_less_dash);
                redirection.target.offset = taken.offset;
                redirection.fd = fd >= 0 ? fd : 0;
                return;
        }
        // "<f" gets descriptor 0, ">f" gets 1 and "2>f" gets 2.
        redirection.fd = fd >= 0 ? fd : input ? 0 : 1;
        redirection.target = std::move(taken.word);
    }

private:
    ShellTokenizer& tokenizer_;
    // Empty when no token has been fetched ahead, which is also the state in which a
    // substitution's reader has to hand the tokenizer back.
    std::optional<ShellToken> ahead_;
};

// Reads the commands of substitutions for the tokenizers: each with a reader of its own.
class Substitutions final : public ShellSubstitutionReader {
public:
    ShellList read_to_closing_parenthesis(ShellTokenizer& tokenizer) override {
        ShellList list;
        // Reads on with the tokenizer that called, through a new Reader whose lookahead starts
        // empty. An unclosed substitution is reported two bytes back, at the start of "$(" or
        // "<(": in "a $(b" the position is 4 and the error names 2.
        Reader(tokenizer).read_substitution(list, tokenizer.position() - 2);
        // The map is shared with the commands around the substitution. Only bodies that belong to
        // this list are taken out; the others wait for their own list.
        HereDocumentPlacer(tokenizer.here_documents()).place(list);
        return list;
    }

    ShellList read_nested(std::string_view text, std::size_t base, std::size_t depth) override {
        // A separate text gets a tokenizer of its own, with `base` and `depth` carried over and
        // this object again answering for deeper substitutions. Its here-documents have to be
        // placed before it goes out of scope.
        ShellTokenizer tokenizer(text, base, depth, *this);
        ShellList list;
        Reader(tokenizer).read_script(list);
        HereDocumentPlacer(tokenizer.here_documents()).place(list);
        return list;
    }
};

}  // namespace

ShellScript read_shell_script(std::string_view text) {
    ShellScript script;
    Substitutions substitutions;
    ShellTokenizer tokenizer(text, 0, 0, substitutions);
    try {
        // The list is filled in place, so the commands read before an error remain in the script.
        // Errors from nested substitutions also arrive here, as nothing on the way catches them;
        // exceptions of other types pass through to the caller.
        Reader(tokenizer).read_script(script.list);
    } catch (const ShellSyntaxError& e) {
        script.problem = ShellSyntaxProblem{e.offset(), e.what()};
    }
    // Stands after the catch so that a script with a problem also gets the here-document bodies
    // that were read before it.
    HereDocumentPlacer(tokenizer.here_documents()).place(script.list);
    return script;
}

}  // namespace tarvok
