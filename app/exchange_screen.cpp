/*
 * Shows the dialogue service's passages on the terminal, either laid out from Markdown or as
 * filtered plain text. Streamed pieces open a passage and are recorded as they are shown;
 * show_passage() then compares that record with the whole text to choose between writing the rest
 * and starting anew. An open passage ends through reset(), so the next one inherits no text,
 * filter state or rendering.
 */
#include "app/exchange_screen.h"

#include "app/colors.h"
#include "app/config.h"
#include "lib/terminal.h"
#include "lib/text_decoder.h"
#include "lib/visible_text.h"

namespace tarvok {

AnswerForm answer_form(const Terminal& terminal, const Settings& settings) {
    return AnswerForm{
        .markdown = terminal.is_terminal() && settings.render && !settings.term.empty() &&
                    settings.term != "dumb",
        .unicode = locale_uses_utf8(),
    };
}

ExchangeScreen::ExchangeScreen(Terminal& terminal, const Colors& colors, AnswerForm form)
    : terminal_(terminal), colors_(colors), form_(form), filter_(Visibility::reading) {}

void ExchangeScreen::thinking() { terminal_.print("Thinking..."); }

bool ExchangeScreen::rendered() const { return form_.markdown && terminal_.is_terminal(); }

MarkdownLook ExchangeScreen::look() const {
    return MarkdownLook{
        .width = terminal_.columns(), .colour = !colors_.no_color, .unicode = form_.unicode};
}

void ExchangeScreen::open_passage(std::string_view label) {
    terminal_.write(colors_.conclusion + std::string(label) + ":" + colors_.standard + "\n");
    markdown_.emplace(look());
    open_ = true;
}

void ExchangeScreen::on_answer_piece(std::string_view piece) {
    if (piece.empty() || !terminal_.is_terminal()) return;
    if (rendered()) {
        if (!open_) open_passage("Conclusion");
        streamed_ += piece;
        std::string rows;
        markdown_->feed(piece, rows);
        if (!rows.empty()) terminal_.write(rows);
        return;
    }
    std::string visible;
    filter_.feed(piece, visible);
    // A piece may hold only the start of a character; the label then waits until there is
    // something to show under it.
    if (visible.empty()) return;
    std::string out;
    if (!open_) {
        // The conclusion colour stays on across the pieces, so whatever ends the passage must
        // write the standard colour.
        out = colors_.conclusion + "Conclusion:\n";
        open_ = true;
    }
    out += visible;
    shown_ += visible;
    terminal_.write(out);
}

void ExchangeScreen::show_passage(std::string_view label, std::string_view text) {
    if (rendered()) {
        // With "Hel" streamed and "Hello" as the text, only "lo" is fed before the rendering is
        // finished.
        if (open_ && text.starts_with(streamed_)) {
            text.remove_prefix(streamed_.size());
        } else {
            close_passage();
            open_passage(label);
        }
        std::string rows;
        markdown_->feed(text, rows);
        markdown_->finish(rows);
        terminal_.write(rows);
        reset();
        return;
    }
    const std::string visible = make_visible(text, Visibility::reading);
    // Both sides are compared in visible form, since shown_ records the filter's output, not the
    // raw pieces.
    if (open_ && std::string_view(visible).starts_with(shown_)) {
        terminal_.print(visible.substr(shown_.size()) + colors_.standard);
        reset();
        return;
    }
    close_passage();
    terminal_.print(colors_.conclusion + std::string(label) + ":\n" + visible + colors_.standard);
}

void ExchangeScreen::note(std::string_view line) {
    close_passage();
    terminal_.print(line);
}

void ExchangeScreen::close_passage() {
    // markdown_ is set only while a rendered passage is open, so it tells which ending is due.
    if (open_ && markdown_) {
        std::string rows;
        markdown_->finish(rows);
        terminal_.write(rows);
    } else if (open_) {
        terminal_.print(colors_.standard);
    }
    reset();
}

void ExchangeScreen::interrupted() {
    if (open_ && markdown_) {
        std::string rows;
        markdown_->finish(rows);
        terminal_.write(rows);
    } else if (open_) {
        terminal_.write(colors_.standard);
    }
    reset();
}

void ExchangeScreen::reset() {
    open_ = false;
    shown_.clear();
    // A fresh filter drops a half-received character, which would otherwise run into the next
    // passage.
    filter_ = VisibleText(Visibility::reading);
    streamed_.clear();
    markdown_.reset();
}

}  // namespace tarvok
