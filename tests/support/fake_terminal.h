#pragma once
// A terminal that records what is written and plays scripted input lines.

#include <deque>
#include <string>

#include "lib/terminal.h"

namespace tarvok::testing {

class FakeTerminal : public Terminal {
public:
    explicit FakeTerminal(std::deque<std::string> lines = {}) : lines_(std::move(lines)) {}

    void write(std::string_view text) override { output.append(text); }
    bool is_terminal() const override { return screen; }
    std::size_t columns() const override { return width; }
    bool read_line(std::string& line) override {
        if (lines_.empty()) return false;
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }

    std::string output;
    bool screen = false;     // pretend to be a terminal
    std::size_t width = 80;  // its columns

private:
    std::deque<std::string> lines_;
};

}  // namespace tarvok::testing
