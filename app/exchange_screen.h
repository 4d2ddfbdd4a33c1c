#pragma once
// What the user sees of an exchange with the dialogue service: "Thinking..." before each call,
// the service's passages ("Conclusion:", "Summary:") and, on a screen, the answer as it is
// streamed. The service's text is shown with its control characters made visible.
//
// A streamed answer appears at once under "Conclusion:"; when the reply then turns out to have
// that text as its passage, only the rest (normally nothing) follows, so the screen holds the
// text once, and the bytes written are those a whole reply gives. Output that goes to a pipe
// gets no pieces: there the passages are written whole, exactly as for a reply that came
// whole.
//
// On a screen the passages may be rendered from Markdown (see AnswerForm): the label stays as
// it is, the text is laid out for the screen's width (lib/markdown_stream.h), line by line as
// it streams, and a streamed passage ends as the same passage shown whole would.

#include <optional>
#include <string>
#include <string_view>

#include "app/dialogue_client.h"
#include "lib/markdown_stream.h"
#include "lib/visible_text.h"

namespace tarvok {

class Terminal;
struct Colors;
struct Settings;

// How the service's passages are shown.
struct AnswerForm {
    bool markdown = false;  // rendered from Markdown; otherwise as written
    bool unicode = true;    // frames and bullets beyond ASCII
};

// Markdown when standard output is a terminal whose kind is known (TERM set, and not "dumb")
// and TARVOK_RENDER is not "off"; characters beyond ASCII when the locale's encoding is UTF-8.
AnswerForm answer_form(const Terminal& terminal, const Settings& settings);

class ExchangeScreen final : public AnswerView {
public:
    // Both are borrowed and must outlive the screen.
    ExchangeScreen(Terminal& terminal, const Colors& colors, AnswerForm form = {});

    // "Thinking..." before a call of the service.
    void thinking();

    // Shows a piece of a streamed answer (on a screen only); the first opens a passage.
    void on_answer_piece(std::string_view piece) override;

    // Shows the passage "{conclusion}{label}:\n{text}{standard}" (rendered: the label line
    // "{conclusion}{label}:{standard}" and the text's rows). When an open passage already
    // shows the beginning of `text`, only the rest is written to finish it; an open passage
    // that shows something else is ended first.
    void show_passage(std::string_view label, std::string_view text);

    // A line of zib's own between the passages, as it stands (what was masked before
    // sending); an open passage is ended first.
    void note(std::string_view line);

    // Ends an open passage where it stands: the reply had nothing to show, or failed.
    void close_passage();

    // Ctrl+C: an open passage gets the standard colour (rendered: what it held back), nothing
    // else.
    void interrupted();

private:
    bool rendered() const;
    MarkdownLook look() const;
    void open_passage(std::string_view label);
    void reset();

    Terminal& terminal_;
    const Colors& colors_;
    AnswerForm form_;
    bool open_ = false;
    std::string shown_;     // the visible text of the open passage so far (as written)
    VisibleText filter_;    // holds the start of a character whose other bytes are still to come
    std::string streamed_;  // the text of the open passage so far (rendered)
    std::optional<MarkdownStream> markdown_;  // the open passage's rendering
};

}  // namespace tarvok
