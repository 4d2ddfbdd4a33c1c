#pragma once
// ServerExecPlugin: runs a shell command for the dialogue service, with the user's consent,
// shows its output as it comes and hands standard output and standard error back, cut to the
// character budget of the call.

#include <cstdint>
#include <string>

#include "app/command_risk_check.h"
#include "app/plugins/plugin.h"

namespace tarvok {

class AuditTrail;
class CommandRunner;
class Terminal;
struct Colors;

// Standard error of at most this many characters is never cut.
inline constexpr long stderr_kept_whole = 50;

// How much of an output stream is kept while it is read.
enum class Keep {
    first_characters,  // the first characters up to a limit: memory stays bounded
    everything,        // all of it (the debug log shows it whole)
};

// What is kept of one output stream while it is read: the first `limit` characters (the most
// that any cut keeps) or everything; and the total count of characters.
class KeptText {
public:
    KeptText(std::int64_t limit, Keep keep) : limit_(limit), keep_(keep) {}

    // Adds well-formed UTF-8 text.
    void add(std::string_view text);

    const std::string& kept() const { return kept_; }
    std::int64_t kept_length() const { return kept_length_; }
    // Characters added in all.
    std::int64_t length() const { return length_; }
    // The first `n` characters (n <= kept_length(), or all that was kept).
    std::string first(std::int64_t n) const;

private:
    std::int64_t limit_;
    Keep keep_;
    std::string kept_;
    std::int64_t kept_length_ = 0;
    std::int64_t length_ = 0;
};

// How a command's risk is judged and consented to.
struct CommandConsentOptions {
    // "y" alone runs a dangerous command too (TARVOK_CONFIRM_DANGER=y).
    bool danger_by_single_letter = false;
    // The rules (by default the built-in table and the rules files) and what is known of where
    // commands run (by default this process's); see CommandRiskCheck.
    CommandRiskCheck::RulesLoader load_rules = [] { return load_risk_rules(); };
    CommandRiskCheck::ContextMaker make_context = RiskContext::of_this_process;
};

// The member of a command's result that tells the service the user edited the command before
// it ran; it comes first, before the output:
//   {"edited_by_user": {"proposed": "rm -rf /srv/old", "ran": "rm -rf /srv/old/cache"},
//    "stdout": ..., "stderr": ...}
inline constexpr const char* edited_by_user_member = "edited_by_user";

class ServerExecPlugin final : public PluginInterface {
public:
    // Everything is borrowed and must outlive the plugin. Output is decoded in the encoding of
    // the current LC_CTYPE locale, or of `codeset` when it is not empty (see TextDecoder).
    ServerExecPlugin(Terminal& terminal, const Colors& colors, CommandRunner& runner,
                     AuditTrail& audit, std::string codeset = "",
                     CommandConsentOptions consent = {});

    std::string get_name() const override;
    std::string get_description() const override;
    Json get_parameters() const override;

    // Announces the command (see announce: every part of it shows, whatever it holds) with its
    // risk, and asks for consent (see CommandConsent: "yes" in full for a danger, "e" to edit
    // it first). On no, asks whether to try something else: a result that says so, or a
    // stop. On yes, records the command in the audit trail and the diagnostic log (its risk,
    // and what was proposed when the user edited it), runs it exactly as last announced,
    // prints its standard output as it comes and then its standard error, records how it ended
    // and returns {"stdout": ..., "stderr": ...} (edited_by_user_member first when the user
    // edited the command): each decoded to UTF-8 (invalid bytes as U+FFFD, CR LF and lone CR
    // as LF) and, when the two together are longer than
    // `max_output_size` characters, cut in proportion with a note saying so. A command
    // interrupted by Ctrl+C gives what it printed until then. Throws Error when `command` is
    // missing, InputEndedError when standard input ends at a prompt, and Error when the
    // command can't be run.
    PluginResult execute(long max_output_size, const Json& arguments) override;

private:
    Terminal& terminal_;
    const Colors& colors_;
    CommandRunner& runner_;
    AuditTrail& audit_;
    std::string codeset_;
    bool danger_by_single_letter_;
    CommandRiskCheck risk_;
};

}  // namespace tarvok
