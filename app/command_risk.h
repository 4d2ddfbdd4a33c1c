#pragma once
// The risk of a shell command, told before the user consents to it: read as the shell reads it
// (lib/shell_reader.h), seen through the programs that run other programs
// (command_wrappers.h), and judged by the rules (risk_rules.h) and the checks that depend on
// what a command acts on (risk_checks.h).
//
// Two levels. Danger: data or access lost for good (recursive or forced deletion outside the
// temporary directories, find -delete, shredding, wiping and making file systems, writes onto
// disks, replacing system files, recursive chmod or chown of system directories, firewall
// flushes and default-deny policies, deleting accounts, root's password removed or locked,
// packages removed, init or the SSH server killed, the machine stopped or restarted, code
// downloaded and run in one step). Caution: the system changed in a way that can be undone
// (services stopped, restarted, disabled or masked, packages installed or upgraded, writes
// under system directories, anything run through sudo, mounts, kernel settings, scheduled
// jobs, network interfaces, firewall rules, user accounts), a command run on another machine
// (ssh), and a command that can't be read or analysed completely.
//
// A command that can't be read completely (an unclosed quote, a syntax the reader doesn't
// know) is assessed as far as it was read and is flagged besides; so is a command that runs
// text known only when it runs (sh -c "$SCRIPT", eval "$(...)", a program named by $CMD).

#include <string>
#include <string_view>
#include <vector>

#include "app/risk_finding.h"
#include "app/risk_rules.h"
#include "lib/path_kind.h"

namespace tarvok {

// What the assessment knows of where a command runs.
struct RiskContext {
    // zib runs in a session from another machine (over SSH), where losing the network means
    // losing the machine.
    bool remote_session = false;
    // The directory the command starts in, which relative paths start from; "" when unknown.
    std::string working_directory;
    // What stands at a path (borrowed); nullptr when nothing may be looked up, so that every
    // path counts as possibly there.
    const PathProbe* paths = nullptr;

    // This process's: a remote session when SSH_CONNECTION, SSH_CLIENT or SSH_TTY is set, its
    // working directory, and the file system as stat() sees it.
    static RiskContext of_this_process();
};

struct CommandRisk {
    RiskLevel level = RiskLevel::none;
    // What was found, the most severe first, each once.
    std::vector<RiskFinding> findings;
    // The line shown between the command and "Ok to proceed?", "" when the level is none:
    //   Danger: deletes /var/lib/postgresql and everything under it (rm -rf); this cannot be undone.
    // The level ("Danger" or "Caution"), then the first finding; up to two more each follow as
    // " Also: ...", and the count of the rest as " And N more.". Every piece of the command it
    // quotes is made safe to show (controls escaped, line ends as \n, long pieces cut), so
    // that the line is one line of plain text.
    std::string line;
};

class CommandRiskAssessor {
public:
    // `rules` (the built-in table, with whatever the rules files add) and `context` are
    // copied.
    CommandRiskAssessor(RiskRules rules, RiskContext context);

    // The risk of `command`. Never throws but on allocation failure.
    CommandRisk assess(std::string_view command) const;

private:
    RiskRules rules_;
    RiskContext context_;
};

}  // namespace tarvok
