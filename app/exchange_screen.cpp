#include "app/exchange_screen.h"

#include "app/colors.h"
#include "lib/terminal.h"
#include "lib/visible_text.h"

namespace tarvok {

ExchangeScreen::ExchangeScreen(Terminal& terminal, const Colors& colors)
    : terminal_(terminal), colors_(colors), filter_(Visibility::reading) {}

void ExchangeScreen::thinking() { terminal_.print("Thinking..."); }

void ExchangeScreen::on_answer_piece(std::string_view piece) {
    if (piece.empty() || !terminal_.is_terminal()) return;
    std::string visible;
    filter_.feed(piece, visible);
    if (visible.empty()) return;
    std::string out;
    if (!open_) {
        out = colors_.conclusion + "Conclusion:\n";
        open_ = true;
    }
    out += visible;
    shown_ += visible;
    terminal_.write(out);
}

void ExchangeScreen::show_passage(std::string_view label, std::string_view text) {
    const std::string visible = make_visible(text, Visibility::reading);
    if (open_ && std::string_view(visible).starts_with(shown_)) {
        terminal_.print(visible.substr(shown_.size()) + colors_.standard);
        open_ = false;
        shown_.clear();
        filter_ = VisibleText(Visibility::reading);
        return;
    }
    close_passage();
    terminal_.print(colors_.conclusion + std::string(label) + ":\n" + visible + colors_.standard);
}

void ExchangeScreen::close_passage() {
    if (open_) terminal_.print(colors_.standard);
    open_ = false;
    shown_.clear();
    filter_ = VisibleText(Visibility::reading);
}

void ExchangeScreen::interrupted() {
    if (open_) terminal_.write(colors_.standard);
    open_ = false;
    shown_.clear();
    filter_ = VisibleText(Visibility::reading);
}

}  // namespace tarvok
