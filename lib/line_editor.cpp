#include "lib/line_editor.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/editline_library.h"
#include "lib/error.h"
#include "lib/interrupt.h"
#include "lib/line_history.h"
#include "lib/utf8.h"

namespace tarvok {
namespace {

// What the terminal is told while it edits: mark pasted text (bracketed paste), and stop.
constexpr char paste_marks_on[] = "\x1b[?2004h";
constexpr char paste_marks_off[] = "\x1b[?2004l";
// What the terminal sends around a paste while marks are on.
constexpr wchar_t paste_end[] = L"\x1b[201~";

// The key that puts the starting text on the line: the first key the editor reads, and none
// that a terminal sends (U+009F, a C1 control, which typed input never holds).
constexpr wchar_t fill_key = 0x9F;

// The character that sets the escape sequences of a prompt apart (libedit's EL_PROMPT_ESC).
constexpr wchar_t prompt_escape = 1;

// --- The terminal's modes while an edit runs, and the signals that could leave them changed.

// Set while an edit runs; read by the signal handlers.
int guarded_fd = -1;
int guarded_output_fd = -1;
termios guarded_modes{};
volatile std::sig_atomic_t stop_continued = 0;

// The signals whose default action ends the process; each is caught only while its disposition
// is the default, so that the terminal is put back before the signal takes its course.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Async-signal-safe: only tcsetattr and write.
void put_terminal_back() {
    write_all(guarded_output_fd, paste_marks_off, sizeof paste_marks_off - 1);
    tcsetattr(guarded_fd, TCSADRAIN, &guarded_modes);
}

void raise_with_default_action(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}

extern "C" void on_ending_signal(int signal_number) {
    put_terminal_back();
    raise_with_default_action(signal_number);
}

extern "C" void on_stop_signal(int signal_number);

void install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal_number, &action, nullptr);
}

// Stops the process with the terminal put back, as a program without an editor would stop; when
// it is continued, the editing modes are set again and the line is to be drawn again.
extern "C" void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    termios editing{};
    const bool known = tcgetattr(guarded_fd, &editing) == 0;
    put_terminal_back();
    raise_with_default_action(signal_number);
    // Continued (or the stop was discarded: an orphaned process group is never stopped).
    install(signal_number, on_stop_signal);
    if (known) tcsetattr(guarded_fd, TCSADRAIN, &editing);
    write_all(guarded_output_fd, paste_marks_on, sizeof paste_marks_on - 1);
    errno = saved_errno;
}

extern "C" void on_continue(int) { stop_continued = 1; }

// Holds the terminal's modes from before the edit and the signal dispositions of the edit;
// puts both back when it ends.
class TerminalGuard {
public:
    TerminalGuard(int input_fd, int output_fd) {
        termios modes{};
        if (tcgetattr(input_fd, &modes) != 0)
            throw Error("cannot read the terminal's modes: " + error_text(errno));
        guarded_fd = input_fd;
        guarded_output_fd = output_fd;
        guarded_modes = modes;
        stop_continued = 0;
        for (int signal_number : ending_signals) take_over(signal_number, on_ending_signal);
        stops_ = take_over(SIGTSTP, on_stop_signal);
        take_over(SIGCONT, on_continue);
    }

    ~TerminalGuard() {
        // Blocked while the modes and handlers are put back, so that none finds them half done.
        sigset_t all, before;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before);
        put_terminal_back();
        for (const auto& [signal_number, action] : taken_)
            sigaction(signal_number, &action, nullptr);
        guarded_fd = -1;
        guarded_output_fd = -1;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }

    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

    // Sets the modes of editing at once (libedit sets its own when it first reads), so that
    // nothing typed once the prompt shows is taken by the terminal's own line editing: keys
    // one by one, no echo, Ctrl+C and Ctrl+Z as keys.
    void start_editing() const {
        termios editing = guarded_modes;
        editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        editing.c_cc[VMIN] = 1;
        editing.c_cc[VTIME] = 0;
        tcsetattr(guarded_fd, TCSADRAIN, &editing);
    }

    // True when Ctrl+Z may stop the program: SIGTSTP had its default action.
    bool stops() const { return stops_; }

private:
    // Installs `handler` for `signal_number` when its disposition is the default; true if so.
    bool take_over(int signal_number, void (*handler)(int)) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) != 0 || before.sa_handler != SIG_DFL ||
            (before.sa_flags & SA_SIGINFO))
            return false;
        taken_.emplace_back(signal_number, before);
        install(signal_number, handler);
        return true;
    }

    std::vector<std::pair<int, struct sigaction>> taken_;
    bool stops_ = false;
};

// --- Text between UTF-8 and libedit's wide characters.

std::wstring wide_text(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t code_point = decode_code_point(text, pos, Surrogates::refused);
        // A NUL would end the text early: it is shown, like any broken byte, as U+FFFD.
        if (code_point == ill_formed_code_point || code_point == 0)
            code_point = replacement_character;
        wide += static_cast<wchar_t>(code_point);
    }
    return wide;
}

std::string utf8_text(const wchar_t* wide, std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        auto code_point = static_cast<char32_t>(wide[i]);
        if (code_point > 0x10FFFF || is_surrogate(code_point)) code_point = replacement_character;
        append_utf8(code_point, text);
    }
    return text;
}

// Bytes typed, made into characters as they complete: UTF-8, with U+FFFD for what is not.
class TypedCharacters {
public:
    void add(unsigned char byte) { pending_.push_back(static_cast<char>(byte)); }

    // The next complete character, or nothing while the bytes so far may still become one.
    std::optional<wchar_t> next() {
        if (pending_.empty()) return std::nullopt;
        const auto lead = static_cast<unsigned char>(pending_[0]);
        const std::size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        bool may_complete = pending_.size() < length;
        for (std::size_t i = 1; i < pending_.size() && may_complete; ++i)
            may_complete = (static_cast<unsigned char>(pending_[i]) & 0xC0) == 0x80;
        if (may_complete) return std::nullopt;
        std::size_t pos = 0;
        char32_t code_point = decode_code_point(pending_, pos, Surrogates::refused);
        pending_.erase(0, pos);
        if (code_point == ill_formed_code_point || code_point == fill_key)
            code_point = replacement_character;
        return static_cast<wchar_t>(code_point);
    }

private:
    std::string pending_;
};

// --- One edit: what libedit's callbacks share (its client data).

struct EditSession {
    EditSession(const EditlineLibrary& library, int input_fd, const TerminalGuard& guard,
                std::wstring text, std::wstring prompt)
        : library(library),
          input_fd(input_fd),
          guard(guard),
          text(std::move(text)),
          prompt(std::move(prompt)) {}

    const EditlineLibrary& library;
    int input_fd;
    const TerminalGuard& guard;
    std::wstring text;    // to put on the line first
    std::wstring prompt;  // with its escapes
    bool filled = false;
    bool fill_failed = false;
    bool cancelled = false;
    bool input_ended = false;
    TypedCharacters typed;
};

EditSession& session_of(EditLine* editor) {
    void* data = nullptr;
    editline_library().wget(editor, EL_CLIENTDATA, &data);
    return *static_cast<EditSession*>(data);
}

// Ends the edit from a key's function: a line end for libedit to read next, which ends the
// edit with the screen's cursor below the text, as Enter does.
unsigned char end_edit(EditSession& session, EditLine* editor) {
    session.library.wpush(editor, L"\n");
    return CC_NORM;
}

void redraw_if_continued(EditSession& session, EditLine* editor) {
    if (!stop_continued) return;
    stop_continued = 0;
    session.library.wset(editor, EL_REFRESH);
}

// libedit's reader (EL_GETCFN): one character, 1; the end of input, 0; a failure, -1. Reads
// one byte at a time, so that nothing typed after the edit's end is taken from the terminal.
extern "C" int read_character(EditLine* editor, wchar_t* character) {
    EditSession& session = session_of(editor);
    if (!session.filled) {
        session.filled = true;
        if (!session.text.empty()) {
            *character = fill_key;
            return 1;
        }
    }
    for (;;) {
        if (auto next = session.typed.next()) {
            *character = *next;
            return 1;
        }
        try {
            wait_until_readable(session.input_fd);
        } catch (const InterruptedError&) {
            clear_interrupt();
            session.cancelled = true;
            errno = EINTR;
            return -1;
        }
        redraw_if_continued(session, editor);
        unsigned char byte = 0;
        const ssize_t got = ::read(session.input_fd, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            session.input_ended = true;
            return got == 0 ? 0 : -1;
        }
        session.typed.add(byte);
    }
}

extern "C" wchar_t* prompt_text(EditLine* editor) { return session_of(editor).prompt.data(); }

extern "C" unsigned char fill_line(EditLine* editor, wint_t) {
    EditSession& session = session_of(editor);
    if (session.library.winsertstr(editor, session.text.c_str()) != 0) {
        session.fill_failed = true;
        return end_edit(session, editor);
    }
    return CC_REFRESH;
}

extern "C" unsigned char cancel_edit(EditLine* editor, wint_t) {
    EditSession& session = session_of(editor);
    session.cancelled = true;
    return end_edit(session, editor);
}

extern "C" unsigned char insert_line_feed(EditLine* editor, wint_t) {
    return session_of(editor).library.winsertstr(editor, L"\n") == 0 ? CC_REFRESH : CC_ERROR;
}

// Ctrl+Z: stops the program as the terminal would have, when the terminal is the program's
// own (its process group in the foreground) and SIGTSTP has its default action.
extern "C" unsigned char stop_program(EditLine* editor, wint_t) {
    EditSession& session = session_of(editor);
    if (!session.guard.stops() || tcgetpgrp(session.input_fd) != getpgrp()) return CC_ERROR;
    raise(SIGTSTP);
    redraw_if_continued(session, editor);
    return CC_NORM;
}

// The start of a paste: everything up to its end mark goes on the line as it stands, line ends
// included. The terminal, in libedit's modes, turns CR into LF and LF into CR: either, or the
// pair, is one line feed.
extern "C" unsigned char insert_paste(EditLine* editor, wint_t) {
    EditSession& session = session_of(editor);
    const std::wstring_view end_mark = paste_end;
    std::wstring pasted;
    for (;;) {
        wchar_t character = 0;
        if (session.library.wgetc(editor, &character) != 1) break;
        pasted += character;
        if (std::wstring_view(pasted).ends_with(end_mark)) {
            pasted.resize(pasted.size() - end_mark.size());
            break;
        }
    }
    std::wstring text;
    text.reserve(pasted.size());
    for (std::size_t i = 0; i < pasted.size(); ++i) {
        const wchar_t c = pasted[i];
        if (c == L'\r' || c == L'\n') {
            text += L'\n';
            if (i + 1 < pasted.size() && pasted[i + 1] != c &&
                (pasted[i + 1] == L'\r' || pasted[i + 1] == L'\n'))
                ++i;
        } else if (c != 0) {
            text += c;
        }
    }
    if (session.cancelled || session.input_ended) return end_edit(session, editor);
    if (text.empty()) return CC_NORM;
    return session.library.winsertstr(editor, text.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
}

using KeyFunction = unsigned char (*)(EditLine*, wint_t);

struct OwnFunction {
    const wchar_t* name;
    const wchar_t* help;
    KeyFunction function;
};

constexpr OwnFunction own_functions[] = {
    {L"tarvok-fill", L"Put the starting text on the line", fill_line},
    {L"tarvok-cancel", L"Cancel the edit", cancel_edit},
    {L"tarvok-line-feed", L"Insert a line feed", insert_line_feed},
    {L"tarvok-stop", L"Stop the program", stop_program},
    {L"tarvok-paste", L"Insert a marked paste", insert_paste},
};

// Key, function: on top of libedit's emacs keys (arrows, Home and End as the terminal's
// description and the common sequences give them, Ctrl+A, Ctrl+E, Ctrl+D, Backspace), the keys
// of the contract in line_editor.h as shells bind them.
constexpr std::pair<const wchar_t*, const wchar_t*> bindings[] = {
    {L"\x9f", L"tarvok-fill"},
    {L"^C", L"tarvok-cancel"},
    {L"^Z", L"tarvok-stop"},
    {L"\\e[200~", L"tarvok-paste"},
    {L"\\e^J", L"tarvok-line-feed"},
    {L"\\e^M", L"tarvok-line-feed"},
    {L"^U", L"vi-kill-line-prev"},
    {L"^K", L"ed-kill-line"},
    {L"^W", L"ed-delete-prev-word"},
    {L"^Y", L"em-yank"},
    {L"\\e[1~", L"ed-move-to-beg"},
    {L"\\e[7~", L"ed-move-to-beg"},
    {L"\\e[4~", L"ed-move-to-end"},
    {L"\\e[8~", L"ed-move-to-end"},
    {L"\\e[3~", L"ed-delete-next-char"},
    {L"\\e[1;5D", L"ed-prev-word"},
    {L"\\e[1;5C", L"em-next-word"},
    {L"\\eb", L"ed-prev-word"},
    {L"\\ef", L"em-next-word"},
};

// A libedit editor, ended with its streams.
class Editor {
public:
    Editor(const EditlineLibrary& library, int input_fd, int output_fd) : library_(library) {
        input_ = fdopen(dup(input_fd), "r");
        output_ = fdopen(dup(output_fd), "w");
        if (!input_ || !output_) {
            close_streams();
            throw Error("cannot open the terminal for editing: " + error_text(errno));
        }
        // Its messages (none are expected) go to the terminal as well.
        editor_ = library_.init_fd("line-editor", input_, output_, output_, input_fd, output_fd,
                                   output_fd);
        if (!editor_) {
            close_streams();
            throw Error("cannot set up line editing on this terminal");
        }
    }
    ~Editor() {
        library_.end(editor_);
        close_streams();
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    EditLine* get() const { return editor_; }

private:
    void close_streams() {
        if (input_) std::fclose(input_);
        if (output_) std::fclose(output_);
    }

    const EditlineLibrary& library_;
    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
    EditLine* editor_ = nullptr;
};

// The history's entries for libedit, for one edit.
class EditHistory {
public:
    EditHistory(const EditlineLibrary& library, const LineHistory& history)
        : library_(library), history_(library.history_winit()) {
        if (!history_) throw Error("cannot set up the history of typed lines");
        HistEventW event{};
        library_.history_w(history_, &event, H_SETSIZE,
                           static_cast<int>(history.entries().size() + 1));
        for (const std::string& entry : history.entries())
            library_.history_w(history_, &event, H_ENTER, wide_text(entry).c_str());
    }
    ~EditHistory() { library_.history_wend(history_); }
    EditHistory(const EditHistory&) = delete;
    EditHistory& operator=(const EditHistory&) = delete;

    HistoryW* get() const { return history_; }

private:
    const EditlineLibrary& library_;
    HistoryW* history_;
};

void configure(const EditlineLibrary& library, EditLine* editor) {
    library.wset(editor, EL_EDITOR, L"emacs");
    // Ctrl+C, Ctrl+Z and Ctrl+\ arrive as keys, so that the edit decides what they do.
    library.wset(editor, EL_SETTY, L"-d", L"-isig", nullptr);
    library.wset(editor, EL_GETCFN, read_character);
    library.wset(editor, EL_PROMPT_ESC, prompt_text, prompt_escape);
    for (const auto& own : own_functions)
        library.wset(editor, EL_ADDFN, own.name, own.help, own.function);
    for (const auto& [key, function] : bindings)
        library.wset(editor, EL_BIND, key, function, nullptr);
    // The characters U+00A0 to U+00FF are letters and signs to insert, whatever the locale
    // (libedit, seeing a character below 256 as a key, makes them insert only where the locale
    // calls them printable, and takes them for Alt and a letter otherwise).
    for (wchar_t character = 0xA0; character <= 0xFF; ++character) {
        const wchar_t key[] = {character, 0};
        library.wset(editor, EL_BIND, key, L"ed-insert", nullptr);
    }
}

}  // namespace

std::optional<std::string> edited_text(const LineEditResult& result) {
    if (result.end != LineEditResult::End::accepted) return std::nullopt;
    const bool blank = std::all_of(result.text.begin(), result.text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
    if (blank) return std::nullopt;
    return result.text;
}

TerminalLineEditor::TerminalLineEditor(int input_fd, int output_fd)
    : input_fd_(input_fd), output_fd_(output_fd) {}

bool TerminalLineEditor::can_edit(int input_fd, int output_fd) {
    return isatty(input_fd) == 1 && isatty(output_fd) == 1;
}

LineEditResult TerminalLineEditor::edit(const LineEdit& edit) {
    const EditlineLibrary& library = editline_library();
    TerminalGuard guard(input_fd_, output_fd_);

    // The style between escapes, so that libedit counts no room for it.
    std::wstring prompt;
    if (!edit.prompt_style.empty()) {
        prompt.push_back(prompt_escape);
        prompt.append(wide_text(edit.prompt_style));
        prompt.push_back(prompt_escape);
    }
    prompt.append(wide_text(edit.prompt));
    if (!edit.prompt_style.empty()) {
        prompt.push_back(prompt_escape);
        prompt.append(L"\x1b[0m");
        prompt.push_back(prompt_escape);
    }
    EditSession session(library, input_fd_, guard, wide_text(edit.text), std::move(prompt));

    std::optional<EditHistory> history;
    if (edit.history) history.emplace(library, *edit.history);
    Editor editor(library, input_fd_, output_fd_);
    configure(library, editor.get());
    library.wset(editor.get(), EL_CLIENTDATA, &session);
    if (history) library.wset(editor.get(), EL_HIST, library.history_w, history->get());

    guard.start_editing();
    write_all(output_fd_, paste_marks_on, sizeof paste_marks_on - 1);
    int count = 0;
    const wchar_t* line = library.wgets(editor.get(), &count);

    LineEditResult result;
    if (session.fill_failed) throw Error("cannot put the text on the line to edit");
    if (session.cancelled) {
        result.end = LineEditResult::End::cancelled;
    } else if (!line || count <= 0 || session.input_ended) {
        result.end = LineEditResult::End::input_ended;
        // Ctrl+D ends the edit where the cursor stands.
        if (!session.input_ended) write_all(output_fd_, "\n", 1);
    } else {
        result.end = LineEditResult::End::accepted;
        std::size_t size = static_cast<std::size_t>(count);
        if (line[size - 1] == L'\n') --size;  // the line end that Enter added
        result.text = utf8_text(line, size);
        if (edit.history) edit.history->add(result.text);
    }
    return result;
}

}  // namespace tarvok
