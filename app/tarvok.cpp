#include "app/tarvok.h"

#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "app/attachment.h"
#include "app/audit.h"
#include "app/chat.h"
#include "app/colors.h"
#include "app/config.h"
#include "app/exchange_screen.h"
#include "app/exit_codes.h"
#include "app/interactive_session.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/plugins/serverexec.h"
#include "app/plugins/websearch.h"
#include "lib/error.h"
#include "lib/http_client.h"
#include "lib/interrupt.h"
#include "lib/line_history.h"
#include "lib/process_secrets.h"
#include "lib/subprocess.h"
#include "lib/terminal.h"
#include "lib/utf8.h"
#include "lib/visible_text.h"
#include "protocol/budget.h"
#include "protocol/error_codes.h"
#include "protocol/message_record.h"

namespace tarvok {
namespace {

// Defined by the build from the project's version (CMakeLists.txt).
constexpr const char* client_version = TARVOK_CLIENT_VERSION;
constexpr std::size_t max_request_characters = 600000;
// The most of an attachment that is read into memory: more bytes than the longest request has
// characters.
constexpr std::size_t attachment_kept_bytes = 4 * max_request_characters;

const std::string min_size_text = std::to_string(min_request_tokens);
const std::string max_size_text = std::to_string(max_request_tokens_limit);

const std::string usage_text =
    R"(Usage: zib [options] | [max request token size] [natural language request]

Samples:
   zib Are you there?
   zib -s 10000 Are you there?
   zib -v
   zib -t We analyze an issue with our web server not reacting to requests on port 443.
   zib
   The last sample lets you enter the request interactively.


[options]: One or more of the following
  -l / --list: Show stored dialogue history

  -c / --clear-messages: Clear the conversation history

  -t [<topic>] / --set-topic [<topic>]: Set a general topic to be discussed.
     The topic does not "fade out" from the dialogue but will stay in. So, on long tasks, the focus stays on this topic.
     Note: When using -t, it must be the last option on the command line. The topic can be given on the command line or you can leave it empty, then you are requested to input the request interactively.

  -r / --remove-topic: Remove the general topic

  -v / --version: Show the client version number

  -h / --help: Show this help message

OR

[max request token size]:
  -s <number of tokens> / --size <number of tokens>: Optional parameter to one-time-override of the default maxiumum request size ()" +
    min_size_text + " - " + max_size_text + R"(), which is defined by MAX_REQUEST_TOKENS in the configuration file.
     The request always includes the full dialogue history and not only the last request. You can list the dialogue history with the option -l
     Note: -s changes the size for the current request only. Can be useful, when you have a one-time big request, that exceeds your normal maximum request size.

[natural language request]:   (optional)
  Your request to Tarvok
  You can leave the request empty, then you are asked to input the request interactively.
  The interactive input can be multi-line and is more safe for example to copy/paste requests
)";

// What a handler tells the run: go on with the request, end unless words remain, or end now.
enum class Next { go_on, end, end_now };

// Whether a run with the command-line words `words` is going to send a request, so that
// loading libcurl early pays: a request, or an option that a request follows. Only a guess to
// start work early by; the run itself decides.
bool sends_request(const std::vector<std::string>& words) {
    if (words.empty() || !words.front().starts_with('-')) return true;
    const std::string& option = words.front();
    if (option == "-s" || option == "--size" || option == "-f" || option == "--file" ||
        option == "-i" || option == "--interactive")
        return true;
    if (option == "-t" || option == "--set-topic") return false;  // takes every word after it
    // The options that end the run unless words follow them, which go on as the request.
    for (const char* ending : {"-l", "--list", "-c", "--clear-messages", "-r", "--remove-topic",
                               "-v", "--version", "-h", "--help"})
        if (option == ending) return words.size() > 1;
    return false;  // an unknown option ends the run
}

// Ends the process with `status` at once: what is shown and saved is written already, and
// freeing the history and the rest piece by piece would only cost time. Output written
// through stdio is flushed first.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

struct Run {
    ChatSession& session;
    Terminal& terminal;
    const Colors& colors;
    long max_request_tokens;
    std::optional<std::string> attachment;  // -f: the file to attach, "-" for standard input
    bool interactive = false;               // -i: a session of requests typed at a prompt
    int exit_status = exit_code::ok;
};

std::string join_words(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

// Reads lines until end of input, joined with line feeds. Invalid UTF-8 becomes U+FFFD so the
// history only ever holds valid text.
std::string get_user_input(Terminal& terminal) {
    terminal.print("Enter your input. End with EOF (Ctrl+D or Ctrl+Z) on a new line:");
    std::string text, line;
    bool first = true;
    while (terminal.read_line(line)) {
        if (!first) text += '\n';
        text += line;
        first = false;
    }
    return repair_utf8(text);
}

// A member of a stored record as the terminal shows it: the history holds what the service
// wrote, so its controls are made visible.
std::string shown_member(const Json& record, std::string_view key) {
    const Json* value = find_member(record, key);
    return value ? make_visible(display_text(*value), Visibility::reading) : "";
}

Next list_messages(Run& run) {
    const Colors& colors = run.colors;
    const Messages messages = run.session.dialogue().messages;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const DecodedItem decoded = messages[i];
        const Json& record = *decoded;
        const MessageRecordView view(record);
        std::string label = "Result";
        if (view.role() == "assistant") label = "Tarvok";
        if (view.role() == "user") label = "You";
        std::string content_text = shown_member(record, "content");
        if (const Json* call = view.function_call()) {
            if (!content_text.empty())
                run.terminal.print(colors.conclusion + label + ": " + colors.standard +
                                   content_text);
            run.terminal.print(colors.conclusion + "Execution: " + colors.standard +
                               shown_member(*call, "arguments"));
        } else {
            run.terminal.print(colors.conclusion + label + ": " + colors.standard + content_text);
        }
    }
    return Next::end;
}

Next clear_messages(Run& run) {
    run.session.clear_messages();
    run.terminal.print("\nConversation history cleared.");
    return Next::end;
}

Next set_topic(Run& run, const std::string& topic) {
    run.session.set_topic(topic);
    run.terminal.print("Set topic: " + make_visible(topic, Visibility::reading));
    return Next::end;
}

Next remove_topic(Run& run) {
    run.session.clear_topic();
    run.terminal.print("\nTopic cleared.");
    return Next::end;
}

Next print_version(Run& run) {
    run.terminal.print(std::string("\nTarvok client version: ") + client_version);
    return Next::end;
}

Next print_usage(Run& run) {
    run.terminal.write(usage_text);
    return Next::end;
}

Next max_request_size(Run& run, const std::optional<std::string>& value) {
    std::optional<long> size = value ? parse_whole_number(*value) : std::nullopt;
    if (!size) {
        run.terminal.print("Option -s must be followed by a numeric value from " + min_size_text +
                           " to " + max_size_text + ".");
        return Next::end_now;
    }
    if (*size < min_request_tokens || *size > max_request_tokens_limit) {
        run.terminal.print("Max. Request size must be between " + min_size_text + " and " +
                           max_size_text + " (inclusive).");
        return Next::end;
    }
    run.max_request_tokens = *size;
    run.terminal.print("\nMax request tokens override: " + std::to_string(*size));
    return Next::go_on;
}

// Handles the option in words[0] (removing its words). Returns true when the run ends here.
bool handle_option(Run& run, std::vector<std::string>& words) {
    const std::string option = words.front();
    auto take_first = [&] { words.erase(words.begin()); };
    Next next;
    if (option == "-l" || option == "--list") {
        take_first();
        next = list_messages(run);
    } else if (option == "-c" || option == "--clear-messages") {
        take_first();
        next = clear_messages(run);
    } else if (option == "-t" || option == "--set-topic") {
        take_first();
        std::string topic = words.empty() ? get_user_input(run.terminal) : join_words(words, 0);
        words.clear();
        next = set_topic(run, topic);
    } else if (option == "-r" || option == "--remove-topic") {
        take_first();
        next = remove_topic(run);
    } else if (option == "-v" || option == "--version") {
        take_first();
        next = print_version(run);
    } else if (option == "-h" || option == "--help") {
        take_first();
        next = print_usage(run);
    } else if (option == "-s" || option == "--size") {
        take_first();
        std::optional<std::string> value;
        if (!words.empty()) {
            value = words.front();
            take_first();
        }
        next = max_request_size(run, value);
    } else if (option == "-f" || option == "--file") {
        take_first();
        if (words.empty()) {
            run.terminal.print(
                "Option -f must be followed by a file name, or by - for standard input.");
            run.exit_status = exit_code::failure;
            return true;
        }
        run.attachment = words.front();
        take_first();
        next = Next::go_on;
    } else if (option == "-i" || option == "--interactive") {
        take_first();
        if (!words.empty()) {
            run.terminal.print("Option -i takes no request: type it at the prompt.");
            run.exit_status = exit_code::failure;
            return true;
        }
        run.interactive = true;
        next = Next::go_on;
    } else {
        // The unknown word is not consumed, so going on would send it as the request.
        run.terminal.print("Unknown option: " + option);
        return true;
    }
    if (next == Next::end_now) return true;
    return next == Next::end && words.empty();
}

// Tokens an attachment may take in a request of `budget` with the words `request`: what is left
// when the service's own share, the topic, the history's last exchange (the records from the
// last request of the user on) and the words have theirs.
std::int64_t attachment_room(const Conversation& conversation, long budget,
                             const std::string& request) {
    const PickledList& history = conversation.conversation_history();
    std::int64_t taken = service_overhead_tokens() + estimate_tokens(*history.at(0)) +
                         estimate_tokens(Json(request));
    std::size_t last_exchange = history.size();
    for (std::size_t i = history.size(); i-- > 1;) {
        const DecodedItem record = history.at(i);
        if (const Json* role = find_member(*record, "role"); role && *role == "user") {
            last_exchange = i;
            break;
        }
    }
    for (std::size_t i = last_exchange; i < history.size(); ++i)
        taken += estimate_tokens(*history.at(i));
    return request_allowance(budget) - taken;
}

// The file at `path` (or standard input for "-") read to be attached to a request; nullopt,
// after saying why, when it can't be.
std::optional<Attachment> attachment_at(Run& run, const std::string& path) {
    try {
        return read_attachment(path, attachment_kept_bytes);
    } catch (const AttachmentError& e) {
        logger().exception("zib: cannot attach", e);
        run.terminal.print(e.what());
        return std::nullopt;
    }
}

// One exchange: `request` with `attachment` (when given) sent, and the answer shown. Throws
// InterruptedError when Ctrl+C stops it.
void send_request(Run& run, ExchangeScreen& screen, std::string request,
                  std::optional<Attachment> attachment) {
    Terminal& terminal = run.terminal;
    if (attachment) {
        keep_last_lines(*attachment,
                        static_cast<std::int64_t>(max_request_characters) -
                            static_cast<std::int64_t>(count_code_points(request)),
                        attachment_room(run.session.conversation, run.max_request_tokens, request));
        if (const std::string notice = left_out_notice(*attachment); !notice.empty())
            terminal.print(notice);
        request = request_with_attachment(request, *attachment);
    }
    if (count_code_points(request) > max_request_characters) {
        terminal.print("Error: Input too long.");
        return;
    }
    screen.show_passage("Conclusion",
                        run.session.get_chatgpt_response(request, run.max_request_tokens));
}

// zib -i: the session's requests and commands, each done as the run of one zib does it.
class RunActions final : public SessionActions {
public:
    RunActions(Run& run, ExchangeScreen& screen) : run_(run), screen_(screen) {}

    std::string start_turn() override {
        // The first turn starts from the conversation the run has just read.
        if (!first_turn_) {
            try {
                run_.session.conversation = Conversation(history_path());
                if (const auto& notice = run_.session.conversation.recovery_notice())
                    run_.terminal.print(*notice);
            } catch (const FileError& e) {
                logger().exception("zib -i: cannot read the history again", e);
                run_.terminal.print(e.what());
            }
        }
        first_turn_ = false;
        return run_.session.conversation.get_topic();
    }

    void send(const std::string& request) override {
        send_request(run_, screen_, request, std::exchange(attachment_, std::nullopt));
    }
    void list() override { list_messages(run_); }
    void clear() override { clear_messages(run_); }
    void set_topic(const std::string& topic) override { tarvok::set_topic(run_, topic); }
    void remove_topic() override { tarvok::remove_topic(run_); }

    void attach(const std::string& path) override {
        if (path == "-") {
            run_.terminal.print("/file takes a file: standard input is this session's terminal.");
            return;
        }
        std::optional<Attachment> attachment = attachment_at(run_, path);
        if (!attachment) return;
        const bool replaces = attachment_.has_value();
        attachment_ = std::move(attachment);
        run_.terminal.print("Attached " + make_visible(attachment_->name, Visibility::reading) +
                            (replaces ? " instead of the file before" : "") +
                            ": it goes with your next request.");
    }

    void keep_typed(const LineHistory& typed) override {
        if (!keep_typed_) return;
        try {
            save_line_history(input_history_path(), typed);
        } catch (const FileError& e) {
            logger().exception("zib -i: cannot keep the typed lines", e);
            run_.terminal.print(std::string(e.what()) +
                                " (the lines typed in this session are not kept)");
            keep_typed_ = false;
        }
    }

    // Leaves the file of typed lines as it is: it could not be read.
    void keep_no_typed() { keep_typed_ = false; }

private:
    Run& run_;
    ExchangeScreen& screen_;
    std::optional<Attachment> attachment_;  // /file: for the next request
    bool first_turn_ = true;
    bool keep_typed_ = true;  // until the file can't be read or written
};

// The terminal's line editing as the session's editor.
class TerminalEditor final : public LineEditor {
public:
    explicit TerminalEditor(Terminal& terminal) : terminal_(terminal) {}
    LineEditResult edit(const LineEdit& edit) override { return terminal_.edit_line(edit); }

private:
    Terminal& terminal_;
};

// zib -i on the terminal, until the user ends it.
int converse_interactively(Run& run, ExchangeScreen& screen) {
    Terminal& terminal = run.terminal;
    if (!terminal.can_edit_line()) {
        terminal.print("Option -i needs a terminal: standard input and output must both be one.");
        return exit_code::failure;
    }
    RunActions actions(run, screen);
    LineHistory typed;
    try {
        typed = load_line_history(input_history_path());
    } catch (const FileError& e) {
        logger().exception("zib -i: cannot read the typed lines", e);
        terminal.print(std::string(e.what()) +
                       " (this session starts without the lines typed before)");
        actions.keep_no_typed();
    }
    TerminalEditor editor(terminal);
    return run_interactive_session(editor, terminal, actions, typed, run.colors.request);
}

// The run after the options: the request, read and sent, and the answer shown.
int converse(Run& run, ExchangeScreen& screen, std::vector<std::string> words) {
    Terminal& terminal = run.terminal;
    if (!words.empty() && words.front().starts_with('-') && handle_option(run, words))
        return run.exit_status;
    if (run.interactive) return converse_interactively(run, screen);

    std::optional<Attachment> attachment;
    if (run.attachment) {
        if (*run.attachment == "-" && words.empty()) {
            terminal.print(
                "With -f -, standard input holds the attachment: give the request as words "
                "after it (zib -f - why does this fail?).");
            return exit_code::failure;
        }
        attachment = attachment_at(run, *run.attachment);
        if (!attachment) return exit_code::failure;
        if (*run.attachment == "-") terminal.answer_from_controlling_terminal();
    }

    std::string request = words.empty() ? get_user_input(terminal) : join_words(words, 0);
    send_request(run, screen, std::move(request), std::move(attachment));
    return exit_code::ok;
}

int run_session(std::vector<std::string> words, Terminal& terminal, const Colors& colors,
                const Settings& settings, RunMode mode) {
    CurlHttpClient http(HttpLimits{.timeout_s = settings.timeout_s});
    ShellCommandRunner runner(withheld_from_commands());
    std::unique_ptr<AuditTrail> audit = make_audit_trail(settings.audit);
    ExchangeScreen screen(terminal, colors, answer_form(terminal, settings));
    SessionContext context{settings, colors, terminal, http, screen};
    ChatSession session(Conversation(history_path()), context);
    // The plugins, in the order the service knows them.
    session.register_plugin(std::make_unique<ServerExecPlugin>(
        terminal, colors, runner, *audit, "",
        CommandConsentOptions{.danger_by_single_letter = settings.confirm_danger_with_y}));
    session.register_plugin(std::make_unique<WebSearchPlugin>(settings, colors, terminal, http));
    if (const auto& notice = session.conversation.recovery_notice()) terminal.print(*notice);

    std::string topic = session.dialogue().topic;
    if (!topic.empty())
        terminal.print("We're working on this main topic: " +
                       make_visible(topic, Visibility::reading));

    Run run{session, terminal, colors, settings.max_request_tokens, std::nullopt};
    const int status = converse(run, screen, std::move(words));
    // Everything is saved and shown: the history need not be taken apart piece by piece.
    if (mode == RunMode::whole_process) end_process(status);
    return status;
}

}  // namespace

int run(const std::vector<std::string>& args, Terminal& terminal, RunMode mode) {
    std::vector<std::string> words;
    for (const auto& arg : args) words.push_back(repair_utf8(arg));
    try {
        ConfigurationLoad configuration = load_configuration();
        Colors colors = make_colors();
        Settings settings = read_settings();
        if (settings.tarvok_key) add_secret(*settings.tarvok_key);
        if (settings.brave_api_key) add_secret(*settings.brave_api_key);
        if (mode == RunMode::whole_process) {
            // The keys are in the settings now. Out of the environment (and out of the block
            // that /proc/PID/environ shows), and zib's memory out of reach of the user's other
            // processes, before any command runs; and before the thread below starts, as the
            // environment is changed without a lock.
            for (const std::string& name : key_setting_names()) erase_from_environment(name);
            make_undumpable();
            // Once the configuration has set the environment, which libcurl reads.
            if (sends_request(words)) load_curl_in_background();
        }
        // Before anything is written there: root running zib with another user's HOME must not
        // write through that user's files.
        check_private_directory(tarvok_directory());
        logger().set_masking(settings.mask_secrets);
        open_logs(tarvok_directory(), settings.log_level);
        log_configuration(configuration);
        return run_session(std::move(words), terminal, colors, settings, mode);
    } catch (const InterruptedError&) {
        terminal.print(interrupted_notice);
        return exit_code::interrupted;
    } catch (const FileError& e) {
        logger().exception("zib: cannot go on", e);
        terminal.print(e.what());
        return exit_code::failure;
    }
}

void main_entry(int argc, char** argv) {
    // Only the character type follows the user's locale, so that command output is decoded
    // in the user's encoding while numbers keep one fixed format.
    std::setlocale(LC_CTYPE, "");
    // A closed output pipe or a file-size limit must end in an error we report, not a kill.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    install_interrupt_handler();
    StdTerminal terminal;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        end_process(run(args, terminal, RunMode::whole_process));
    } catch (const std::exception& e) {
        logger().exception("zib: unexpected failure", e);
        terminal.print(std::string(generic_failure_reply));
        end_process(exit_code::failure);
    }
}

}  // namespace tarvok
