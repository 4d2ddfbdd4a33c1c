#pragma once
// Text made safe to show on a terminal: every character that could steer the terminal, or hide,
// reorder or overwrite text, is written as a visible escape in the record notation's form (\r
// for a carriage return, otherwise \xhh, \uhhhh or \Uhhhhhhhh). An escape sequence loses its
// ESC, which shows as \x1b, so the rest of it is plain text. A backslash stays a single
// backslash; everything else stays as it is. The change does not depend on where the text goes:
// a pipe gets the same text as a terminal.
//
// Text that arrives in pieces is filtered as it comes (VisibleText), with the same result as the
// whole text at once (make_visible), wherever the pieces are cut.

#include <string>
#include <string_view>

namespace tarvok {

// Which characters are escaped.
enum class Visibility {
    // Text to read: the service's answers, the history, the topic. Escapes the C0 controls but
    // the line feed and the tab (a carriage return only when no line feed follows it), DEL, the
    // C1 controls, the format characters (bidirectional controls, zero-width spaces, tag
    // characters, the soft hyphen, the byte order mark; but the zero-width joiner and
    // non-joiner, which emoji and several scripts need and which hide nothing), the line and
    // paragraph separators, lone surrogates (\udxxx) and the bytes of ill-formed sequences.
    reading,
    // Text the user is asked to approve: a command, a search query. Escapes every character that
    // is not printable (see is_printable) but the line feed and the tab, every carriage return,
    // lone surrogates and the bytes of ill-formed sequences.
    approval,
};

// A filter for text that arrives in pieces: an escape sequence, a multi-byte character or a
// carriage return with its line feed may be split between two pieces.
class VisibleText {
public:
    explicit VisibleText(Visibility visibility) : visibility_(visibility) {}

    // Appends the visible form of `piece` to `out`. Bytes at its end that the next piece may
    // complete (the start of a multi-byte character; when reading, a carriage return) are held
    // back until then.
    void feed(std::string_view piece, std::string& out);

    // The text has ended: appends what was held back, in its visible form (an incomplete
    // character as escaped bytes), and starts afresh.
    void finish(std::string& out);

private:
    Visibility visibility_;
    std::string held_;
};

// The visible form of the whole `text`.
std::string make_visible(std::string_view text, Visibility visibility);

}  // namespace tarvok
