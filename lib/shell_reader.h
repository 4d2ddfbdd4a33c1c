#pragma once
// Reader of the shell command language: what a command line runs, as far as telling that needs
// it. It reads the POSIX language and the bash forms that commands are commonly written in, and
// yields the simple commands with their words, assignments and redirections, how they are joined
// (pipes, lists) and the compound commands around them. It never runs or expands anything.
//
//   script      = list
//   list        = { newline } [ and-or { ( ";" | "&" | newline ) { newline } and-or } [ ";" | "&" ] ]
//   and-or      = pipeline { ( "&&" | "||" ) { newline } pipeline }
//   pipeline    = [ "!" ] command { ( "|" | "|&" ) { newline } command }
//   command     = simple | compound { redirection } | function
//   simple      = { assignment | redirection } [ word { word | redirection } ]
//   compound    = "(" list ")" | "{" list "}" | "((" arithmetic "))" | "[[" words "]]"
//               | "if" list "then" list { "elif" list "then" list } [ "else" list ] "fi"
//               | ( "while" | "until" ) list "do" list "done"
//               | ( "for" | "select" ) name [ "in" { word } ( ";" | newline ) ] "do" list "done"
//               | "for" "((" arithmetic "))" [ ";" ] "do" list "done"
//               | "case" word "in" { [ "(" ] word { "|" word } ")" list [ ";;" | ";&" | ";;&" ] } "esac"
//   function    = name "(" ")" command | "function" name [ "(" ")" ] command
//   assignment  = name "=" word | name "+=" word | name "=(" { word } ")"
//   redirection = [ digits ] ( "<" | ">" | ">>" | ">|" | "<>" | "<&" | ">&" | "<<<" ) word
//               | [ digits ] ( "<<" | "<<-" ) delimiter     (the body follows the next newline)
//               | ( "&>" | "&>>" ) word
//
// - Reserved words (if, then, {, }, ...) count only unquoted and where a command may begin.
// - Words: quotes ('...', "...", $'...', $"..."), backslash escapes and line continuations are
//   removed. $name, ${...}, $(...), `...`, $((...)) are expansions, kept in the word's text as
//   written; the commands inside $(...), `...` and process substitutions (<(...), >(...)) are
//   read too and given with the word. A here-document's body is a word as well: literal when its
//   delimiter is quoted, otherwise read like the inside of double quotes.
// - Comments (# at the start of a word, to the end of the line) are dropped.
//
// Text it cannot read completely (an unclosed quote, substitution or here-document, a missing
// reserved word, an operator where a command should be, a NUL character, nesting deeper than
// shell_nesting_limit) is never guessed at: the script holds what was read up to that point,
// the command it stopped in as far as it got, and says why and where reading stopped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

struct ShellList;

// One word of a command, as the command will get it where that can be known.
struct ShellWord {
    // The word after quote removal, each expansion in it as written ("$HOME/x", "$(date)").
    std::string text;
    // True when the word holds no expansion, so that `text` is what the command gets (unless
    // `pattern`). A process substitution is no literal.
    bool literal = true;
    // True when the word holds an unquoted *, ? or [: the shell may replace it with the names of
    // files it matches.
    bool pattern = false;
    // True when the whole word is a process substitution, <(...) or >(...): the command gets the
    // name of a pipe from or to the commands in `substitutions`.
    bool process_substitution = false;
    // The commands that run while the word is expanded ($(...), `...`, <(...), >(...)), in
    // order, however deeply they are nested in it.
    std::vector<ShellList> substitutions;
    // Where the word begins in the text read (bytes from its start).
    std::size_t offset = 0;
};

enum class ShellRedirectionKind {
    input,                    // <
    output,                   // >
    clobber,                  // >|
    append,                   // >>
    read_write,               // <>
    duplicate_input,          // <& with a descriptor or -
    duplicate_output,         // >& with a descriptor or -
    output_and_error,         // &> file, or >& file
    append_output_and_error,  // &>> file
    here_document,            // << and <<-: `target` is the body
    here_string,              // <<<: `target` is the text given as input
};

struct ShellRedirection {
    ShellRedirectionKind kind = ShellRedirectionKind::output;
    // The descriptor redirected: as written, else 0 for the input kinds and 1 for the others.
    int fd = 1;
    // The file, the descriptor (for the duplicates), or the text given as input.
    ShellWord target;
    // Where the operator is in the text read.
    std::size_t offset = 0;
};

struct ShellAssignment {
    std::string name;
    ShellWord value;  // for an array (name=(a b)), its elements joined by blanks
};

enum class ShellCommandKind {
    simple,               // assignments, words, redirections
    subshell,             // ( list )
    group,                // { list; }
    if_clause,            // bodies: condition, then-list, { condition, then-list }, [ else-list ]
    while_clause,         // bodies: condition, body
    until_clause,         // bodies: condition, body
    for_clause,           // words: the name and the items (for, select); bodies: the body
    case_clause,          // words: the subject and every pattern; bodies: each item's list
    function_definition,  // words: the name; bodies: the body (read as if it ran)
    arithmetic,           // (( ... )): words: the expression; bodies: none
    conditional,          // [[ ... ]]: words: the expression's words
};

struct ShellCommand {
    ShellCommandKind kind = ShellCommandKind::simple;
    std::vector<ShellAssignment> assignments;  // simple commands only
    std::vector<ShellWord> words;              // see ShellCommandKind
    std::vector<ShellRedirection> redirections;
    std::vector<ShellList> bodies;  // the lists a compound command runs, in their order
};

// How a pipeline is joined to the one after it.
enum class ShellJoin {
    sequence,    // ; or a newline, or nothing follows
    background,  // &
    and_then,    // &&
    or_else,     // ||
};

struct ShellPipeline {
    // Joined by pipes: each command's output is the next one's input.
    std::vector<ShellCommand> commands;
    bool negated = false;  // !
    ShellJoin join = ShellJoin::sequence;
};

struct ShellList {
    std::vector<ShellPipeline> pipelines;
};

// Why reading stopped before the end, and where (bytes from the start of the text).
struct ShellSyntaxProblem {
    std::size_t offset = 0;
    std::string reason;  // "a single quote is not closed"
};

struct ShellScript {
    ShellList list;  // everything read (up to the problem, when there is one)
    std::optional<ShellSyntaxProblem> problem;
};

// Compound commands and substitutions nested deeper than this are not read.
inline constexpr std::size_t shell_nesting_limit = 64;

// Reads `text` as a shell script. Never throws on any input but allocation failure.
ShellScript read_shell_script(std::string_view text);

}  // namespace tarvok
