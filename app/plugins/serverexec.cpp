/*
 * Runs one shell command per call, between a consent dialogue and a result cut to the call's
 * character budget. execute() drives it: once the user agrees, an audit record is opened and the
 * runner feeds raw chunks into a CommandOutput, which decodes each stream, prints standard output
 * at once and holds standard error back. A KeptText for each stream counts all characters but may
 * keep only the first ones. After the run, finish() must flush the decoders before the held
 * standard error is printed or a length is read, because the cuts are worked out from those
 * lengths.
 */
#include "app/plugins/serverexec.h"

#include <algorithm>
#include <exception>

#include "app/announcement.h"
#include "app/audit.h"
#include "app/colors.h"
#include "app/command_consent.h"
#include "app/config.h"
#include "app/get_user_decision.h"
#include "app/log.h"
#include "lib/error.h"
#include "lib/spill_buffer.h"
#include "lib/subprocess.h"
#include "lib/terminal.h"
#include "lib/text_decoder.h"
#include "lib/utf8.h"
#include "protocol/plugin_declarations.h"

namespace tarvok {
namespace {

// Standard error waits in memory up to this size until it is printed; the rest waits in a
// temporary file.
constexpr std::size_t stderr_memory_limit = 1024 * 1024;

// Reads the command's two streams as they come: standard output is decoded, printed and kept at
// once; standard error is decoded, kept, and held for printing after standard output.
class CommandOutput final : public OutputSink {
public:
    CommandOutput(Terminal& terminal, TextDecoder out_decoder, TextDecoder err_decoder,
                  std::int64_t limit, Keep keep)
        : terminal_(terminal),
          out_decoder_(std::move(out_decoder)),
          err_decoder_(std::move(err_decoder)),
          stdout_(limit, keep),
          stderr_(limit, keep),
          stderr_held_(stderr_memory_limit) {}

    void on_stdout(std::string_view chunk) override {
        // Counts raw bytes before decoding, for the audit record; the result's lengths are counted
        // in characters, so a UTF-8 é adds 2 here and 1 there.
        stdout_bytes += chunk.size();
        decoded_.clear();
        out_decoder_.decode(chunk, decoded_);
        show_stdout();
    }

    void on_stderr(std::string_view chunk) override {
        stderr_bytes += chunk.size();
        decoded_.clear();
        err_decoder_.decode(chunk, decoded_);
        hold_stderr();
    }

    // Both streams have ended: characters still incomplete are decoded as invalid.
    void finish() {
        decoded_.clear();
        out_decoder_.finish(decoded_);
        show_stdout();
        decoded_.clear();
        err_decoder_.finish(decoded_);
        hold_stderr();
    }

    void print_stderr() {
        stderr_held_.replay([this](std::string_view piece) { terminal_.write(piece); });
    }

    const KeptText& stdout_text() const { return stdout_; }
    const KeptText& stderr_text() const { return stderr_; }

    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;

private:
    void show_stdout() {
        if (decoded_.empty()) return;
        terminal_.write(decoded_);
        stdout_.add(decoded_);
    }

    void hold_stderr() {
        if (decoded_.empty()) return;
        stderr_.add(decoded_);
        stderr_held_.append(decoded_);
    }

    Terminal& terminal_;
    // One decoder for each stream: a character split between two chunks waits in its own decoder,
    // where bytes of the other stream can't get in between.
    TextDecoder out_decoder_;
    TextDecoder err_decoder_;
    KeptText stdout_;
    KeptText stderr_;
    SpillBuffer stderr_held_;
    std::string decoded_;  // reused for every chunk
};

// Goes into the result after the cut text, so the note's own characters come on top of the
// stream's share; truncation_line() tells the user the same on the terminal.
std::string truncation_note(std::string_view stream, long cut, std::int64_t length) {
    return "\n[" + std::string(stream) + " has been truncated to " + std::to_string(cut) +
           " characters. Initial length: " + std::to_string(length) +
           ". Maybe we should try something with shorter output.]";
}

std::string truncation_line(std::string_view stream, std::int64_t length, long cut) {
    return std::string(stream) + " truncated from " + std::to_string(length) + " to " +
           std::to_string(cut) + " characters";
}

}  // namespace

void KeptText::add(std::string_view text) {
    const auto count = static_cast<std::int64_t>(count_well_formed_code_points(text));
    // Counted even when nothing more is kept, since the cuts and the notes need the stream's full
    // length.
    length_ += count;
    if (keep_ == Keep::everything || count <= limit_ - kept_length_) {
        kept_.append(text);
        kept_length_ += count;
    } else if (kept_length_ < limit_) {
        // Only part of the text fits: with a limit of 50, 45 characters kept and 10 arriving, room
        // is 5, so kept_ ends at 50 characters and length_ at 55. The cut falls at a code point's
        // offset, so no UTF-8 sequence is split.
        const std::int64_t room = limit_ - kept_length_;
        kept_.append(text.substr(0, code_point_offset(text, static_cast<std::size_t>(room))));
        kept_length_ = limit_;
    }
}

std::string KeptText::first(std::int64_t n) const {
    // A larger n gives all that was kept, and a negative one is raised to 0, which gives an empty
    // string.
    if (n >= kept_length_) return kept_;
    return kept_.substr(
        0, code_point_offset(kept_, static_cast<std::size_t>(std::max<std::int64_t>(n, 0))));
}

ServerExecPlugin::ServerExecPlugin(Terminal& terminal, const Colors& colors, CommandRunner& runner,
                                   AuditTrail& audit, std::string codeset,
                                   CommandConsentOptions consent)
    : terminal_(terminal),
      colors_(colors),
      runner_(runner),
      audit_(audit),
      codeset_(std::move(codeset)),
      danger_by_single_letter_(consent.danger_by_single_letter),
      risk_(terminal, std::move(consent.load_rules), std::move(consent.make_context)) {}

std::string ServerExecPlugin::get_name() const { return server_exec_declaration().name; }

std::string ServerExecPlugin::get_description() const {
    return server_exec_declaration().description;
}

Json ServerExecPlugin::get_parameters() const { return server_exec_declaration().parameters; }

PluginResult ServerExecPlugin::execute(long max_output_size, const Json& arguments) {
    const std::string& proposed = text_argument(arguments, "command");

    logger().debug("Execute command: " + proposed);
    CommandConsent consent(terminal_, colors_, risk_, danger_by_single_letter_);
    ShownCommand shown = consent.announce(proposed);
    // Comes after the announcement, so the command has been shown even when nobody can be asked;
    // the call then ends here without running it.
    if (auto declined = consent_unavailable(terminal_))
        return PluginResult::without_user(std::move(*declined));
    if (!consent.ask(shown)) {
        if (get_user_decision(terminal_, "Shall I try something else?"))
            return PluginResult::try_something_else();
        return PluginResult::stop();
    }
    // Read only after ask(), because an edit by the user changes the command held in shown; what
    // the service proposed stays in shown.proposed.
    const std::string& command = shown.command;

    const long budget = std::max(max_output_size, 0L);
    // Read once, so that what is kept during the run and what is logged after it follow the same
    // setting.
    const bool debug = logger().is_enabled_for(LogLevel::debug);
    auto decoder = [this] {
        return codeset_.empty() ? TextDecoder::for_current_locale() : TextDecoder(codeset_);
    };
    // No cut keeps more than the budget of either stream, and standard error up to
    // stderr_kept_whole characters stays whole; the debug log wants both whole.
    CommandOutput output(terminal_, decoder(), decoder(), std::max(budget, stderr_kept_whole),
                         debug ? Keep::everything : Keep::first_characters);

    terminal_.print(colors_.plugin_output + "{stdout}:");
    CommandRecord record;
    record.command = command;
    record.risk = shown.risk.level;
    if (shown.edited()) record.proposed = shown.proposed;
    std::string log_line = "Running a command: ";
    log_line += command_consent_fields(record);
    logger().info(log_line);
    // The start is recorded before the run and record_command() follows on both ways out, so a
    // command that can't be run also has its end recorded.
    audit_.record_start(record);
    try {
        const CommandResult result = runner_.run_shell(command, output);
        record.exit_status = result.exit_status;
        record.interrupted = result.interrupted;
    } catch (const std::exception& e) {
        // The byte counts are those reached before the failure; the exception then goes on to the
        // caller, so no result is built.
        record.failure = e.what();
        record.stdout_bytes = output.stdout_bytes;
        record.stderr_bytes = output.stderr_bytes;
        audit_.record_command(record);
        throw;
    }
    record.stdout_bytes = output.stdout_bytes;
    record.stderr_bytes = output.stderr_bytes;
    audit_.record_command(record);

    output.finish();
    terminal_.print("{stderr}:");
    output.print_stderr();

    const KeptText& out = output.stdout_text();
    const KeptText& err = output.stderr_text();
    if (debug) {
        logger().debug("Stdout result:");
        logger().debug(out.kept());
        logger().debug("Stderr result:");
        logger().debug(err.kept());
    }

    const std::int64_t stdout_length = out.length();
    const std::int64_t stderr_length = err.length();
    const std::int64_t total = stdout_length + stderr_length;
    std::string stdout_result, stderr_result;
    // A total above a budget of at least 0 is itself above 0, so the division below has no zero
    // divisor.
    if (total > budget) {
        // In double precision with the quotient first, truncated toward zero: the lengths the
        // service has always been given.
        const double ratio = static_cast<double>(budget) / static_cast<double>(total);
        // Both streams shrink by the same ratio: with a budget of 1000, 3000 characters of stdout
        // and 1000 of stderr give 1000 / 4000 = 0.25, so 750 and 250 stay.
        const long stdout_cut = static_cast<long>(static_cast<double>(stdout_length) * ratio);
        const long stderr_cut = static_cast<long>(static_cast<double>(stderr_length) * ratio);
        stdout_result = out.first(stdout_cut) + truncation_note("stdout", stdout_cut, stdout_length);
        terminal_.print(truncation_line("stdout", stdout_length, stdout_cut));
        if (stderr_length > stderr_kept_whole) {
            stderr_result =
                err.first(stderr_cut) + truncation_note("stderr", stderr_cut, stderr_length);
            terminal_.print(truncation_line("stderr", stderr_length, stderr_cut));
        } else {
            // Whole even under a small budget, as the limit given to CommandOutput is at least
            // stderr_kept_whole. Its characters aren't taken off stdout's share, so the two can
            // together pass the budget.
            stderr_result = err.kept();
        }
        // The advice appears only while the request size behind this budget is below the upper
        // limit, where raising it is still possible.
        if (request_size_for_output(budget) < static_cast<double>(max_request_tokens_limit))
            terminal_.print(colors_.conclusion +
                            "It's recommended to increase the maximum request size. Either for "
                            "one request with the command line parameter -s or permanently in "
                            "the configuration file /etc/tarvok/tarvok.cfg" +
                            colors_.plugin_output);
    } else {
        // Within the budget neither stream can have passed the limit, so what was kept is the
        // whole output.
        stdout_result = out.kept();
        stderr_result = err.kept();
    }
    terminal_.print(colors_.standard);
    Json result = Json::object();
    // Before the output, so that the service reads what ran before what it printed.
    if (shown.edited())
        result[edited_by_user_member] = Json{{"proposed", shown.proposed}, {"ran", command}};
    result["stdout"] = std::move(stdout_result);
    result["stderr"] = std::move(stderr_result);
    return result;
}

}  // namespace tarvok
