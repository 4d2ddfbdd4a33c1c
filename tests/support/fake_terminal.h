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
    bool read_line(std::string& line) override {
        if (lines_.empty()) return false;
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }

    // restore_screen() leaves its mark in the output, where a real terminal gets its sequence.
    void restore_screen() override { output += screen_restored; }

    static constexpr const char* screen_restored = "<screen restored>";

    std::string output;

private:
    std::deque<std::string> lines_;
};

}  // namespace tarvok::testing
