#pragma once
// The terminal seam: everything the program prints goes through write(), every prompt and the
// interactive input read through read_line(). Tests hand the logic a fake.

#include <string>
#include <string_view>

namespace tarvok {

class Terminal {
public:
    virtual ~Terminal() = default;

    // Writes `text` as it stands (no line end added) and makes it visible at once.
    virtual void write(std::string_view text) = 0;

    // Reads one line without its line end. Returns false at end of input when nothing was
    // read; a last line without a line end is returned as a line. Throws InterruptedError
    // on Ctrl+C.
    virtual bool read_line(std::string& line) = 0;

    // True when what is written goes to a screen (standard output is a terminal), not to a
    // pipe or a file.
    virtual bool is_terminal() const { return false; }

    // write() followed by a line feed.
    void print(std::string_view text);
};

// Standard input and standard output. Writes that fail (a closed pipe) are dropped.
class StdTerminal final : public Terminal {
public:
    StdTerminal();

    void write(std::string_view text) override;
    bool read_line(std::string& line) override;
    bool is_terminal() const override { return is_terminal_; }

private:
    bool is_terminal_;
    std::string pending_;  // bytes read past the last line end
    bool at_end_ = false;
};

}  // namespace tarvok
