#pragma once
// A terminal that records what is written and plays scripted input lines.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "lib/terminal.h"

namespace tarvok::testing {

class FakeTerminal : public Terminal {
public:
    explicit FakeTerminal(std::deque<std::string> lines = {}) : lines_(std::move(lines)) {}

    void write(std::string_view text) override { output.append(text); }
    bool is_terminal() const override { return screen; }
    std::size_t columns() const override { return width; }
    bool read_line(std::string& line) override {
        std::deque<std::string>& source = typed_ahead.empty() ? lines_ : typed_ahead;
        if (source.empty()) return false;
        line = std::move(source.front());
        source.pop_front();
        return true;
    }
    bool can_edit_line() const override { return static_cast<bool>(editor); }
    LineEditResult edit_line(const LineEdit& edit) override {
        if (!editor) return Terminal::edit_line(edit);
        edits.push_back(edit.text);
        output += "[edit " + edit.prompt + edit.text + "]";
        return editor(edit);
    }
    void discard_typed_ahead() override {
        discarded_at.push_back(output.size());
        typed_ahead.clear();
    }

    std::string output;
    bool screen = false;  // pretend to be a terminal
    // Lines typed before the program asks: read first, unless discarded before.
    std::deque<std::string> typed_ahead;
    // The length of `output` at each discard of what was typed ahead.
    std::vector<std::size_t> discarded_at;
    std::size_t width = 80;  // its columns
    // When set, lines can be edited: each edit is written into `output` as
    // "[edit {prompt}{text}]", its text kept in `edits`, and its outcome is what `editor` gives.
    std::function<LineEditResult(const LineEdit&)> editor;
    std::vector<std::string> edits;

private:
    std::deque<std::string> lines_;
};

}  // namespace tarvok::testing
