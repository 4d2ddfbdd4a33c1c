#include "app/exchange_screen.h"

#include "app/colors.h"
#include "lib/terminal.h"
#include "lib/visible_text.h"

namespace tarvok {
namespace {

// How many bytes at the end of `text` begin a UTF-8 sequence that is not complete yet.
std::size_t incomplete_tail(std::string_view text) {
    const std::size_t look = std::min<std::size_t>(text.size(), 3);
    for (std::size_t back = 1; back <= look; ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

ExchangeScreen::ExchangeScreen(Terminal& terminal, const Colors& colors)
    : terminal_(terminal), colors_(colors) {}

void ExchangeScreen::thinking() { terminal_.print("Thinking..."); }

void ExchangeScreen::on_answer_piece(std::string_view piece) {
    if (piece.empty() || !terminal_.is_terminal()) return;
    pending_.append(piece);
    const std::size_t whole = pending_.size() - incomplete_tail(pending_);
    const std::string visible = make_visible(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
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
    const std::string visible = make_visible(text);
    if (open_ && std::string_view(visible).starts_with(shown_)) {
        terminal_.print(visible.substr(shown_.size()) + colors_.standard);
        open_ = false;
        shown_.clear();
        pending_.clear();
        return;
    }
    close_passage();
    terminal_.print(colors_.conclusion + std::string(label) + ":\n" + visible + colors_.standard);
}

void ExchangeScreen::close_passage() {
    if (open_) terminal_.print(colors_.standard);
    open_ = false;
    shown_.clear();
    pending_.clear();
}

void ExchangeScreen::interrupted() {
    if (open_) terminal_.write(colors_.standard);
    open_ = false;
    shown_.clear();
    pending_.clear();
}

}  // namespace tarvok
