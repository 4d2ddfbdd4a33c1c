/*
 * Turns lines of rule text into rules and finds those that fit a program name and its arguments.
 * Parsing goes from parse_risk_rules, which cuts the bytes into lines, through rule_of_line and
 * next_word to pattern_of, which sorts the alternatives of a word into kinds of option or operand.
 * The helpers report a bad line by throwing LineError, which parse_risk_rules catches and records
 * with the line number. RiskRules::add stores parsed rules and indexes them by program name where
 * it can; matching gathers candidates from both indexes and lets rule_matches decide. The built-in
 * table takes the same path, on the first call of built_in.
 */
#include "app/risk_rules.h"

#include <algorithm>
#include <optional>

#include "lib/glob_pattern.h"

namespace tarvok {
namespace {

// The built-in table. The checks in command_risk cover what a pattern can't say: deletions and
// where they are, writes onto disks and system files, permissions of system directories,
// signals to process 1, code downloaded and run, the firewall turned off on a remote session,
// sudo, ssh, and every wrapper.
constexpr std::string_view built_in_rules = R"(# Built-in risk rules (see risk_rules.h for the format).

# Destroying what files and devices hold
shred *                                     danger  overwrites the files or devices named so that what they held can't be read again; this cannot be undone
wipefs -a|--all|-o|--offset                 danger  erases the file-system signatures of the device, which makes what it holds unreadable
mkfs|mkfs.*|mke2fs|mkswap *                 danger  makes a new file system on the device, destroying what it holds; this cannot be undone

# Firewall: flushes and default-deny policies can cut off access to the machine
iptables|ip6tables|iptables-*|ip6tables-* -F|--flush               danger  removes firewall rules, which can cut off access to this machine
iptables|ip6tables|iptables-*|ip6tables-* -P|--policy * DROP|REJECT danger  makes dropping traffic the default, which can cut off access to this machine
iptables|ip6tables|iptables-*|ip6tables-* -A|-I|-D|-R|-N|-X|-E|--append|--insert|--delete|--replace|--new-chain|--delete-chain|--rename-chain  caution  changes the firewall rules
iptables-restore|ip6tables-restore          caution replaces the firewall rules
nft flush                                   danger  removes firewall rules, which can cut off access to this machine
nft add|insert|create|delete|destroy|replace|reset|-f|--file caution changes the firewall rules
ufw default deny|reject                     danger  makes denying traffic the default, which can cut off access to this machine
ufw enable|disable|reload|reset|allow|deny|reject|limit|delete|insert|prepend|route|default caution changes the firewall
firewall-cmd --panic-on                     danger  drops all network traffic, which cuts off access to this machine
firewall-cmd --add-*|--remove-*|--set-*|--new-*|--delete-*|--reload|--complete-reload|--runtime-to-permanent caution changes the firewall

# Accounts
userdel|deluser *                           danger  deletes a user account; this cannot be undone
passwd -d|--delete root                     danger  removes root's password, so that root needs none to log in
passwd -l|--lock root                       danger  locks root's password, which can lock you out of root
passwd !-S|--status|-a|--all                caution changes a password or an account
useradd|adduser|usermod|groupadd|addgroup|groupmod|groupdel|delgroup|gpasswd|chpasswd|chage|chsh|vipw|vigr caution changes user accounts

# Packages
apt|apt-get|aptitude remove|purge|autoremove|autopurge      danger  removes packages
dpkg -r|-P|--remove|--purge                                 danger  removes packages
yum|dnf|microdnf remove|erase|autoremove                    danger  removes packages
rpm -e|--erase                                              danger  removes packages
zypper remove|rm                                            danger  removes packages
pacman -R|--remove                                          danger  removes packages
apk del                                                     danger  removes packages
snap remove                                                 danger  removes packages
apt|apt-get|aptitude install|reinstall|upgrade|full-upgrade|dist-upgrade|safe-upgrade caution installs or upgrades packages
dpkg -i|--install|--unpack|--configure                      caution installs packages
yum|dnf|microdnf install|reinstall|upgrade|update|downgrade|distro-sync caution installs or upgrades packages
rpm -i|-U|-F|--install|--upgrade|--freshen !-q|--query     caution installs or upgrades packages
zypper install|in|update|up|dist-upgrade|dup|patch          caution installs or upgrades packages
pacman -S|-U|--sync|--upgrade !-s|-i|-g|-l|-p|--search|--info|--groups|--list|--print caution installs or upgrades packages
apk add|upgrade                                             caution installs or upgrades packages
snap install|refresh                                        caution installs or upgrades packages

# Processes whose end stops the machine or cuts off access to it
pkill|killall init|systemd                  danger  kills init, which stops the machine
pkill *sshd*|ssh                            danger  kills the SSH server, which can cut off access to this machine
killall sshd                                danger  kills the SSH server, which can cut off access to this machine

# Power
reboot !-w|--wtmp-only                      danger  restarts the machine
shutdown !-c                                danger  shuts the machine down or restarts it
poweroff !-w|--wtmp-only                    danger  powers the machine off
halt !-w|--wtmp-only                        danger  halts the machine
init|telinit 0                              danger  powers the machine off
init|telinit 6                              danger  restarts the machine
systemctl reboot|kexec|soft-reboot          danger  restarts the machine
systemctl poweroff|halt                     danger  powers the machine off
systemctl isolate|rescue|emergency          danger  stops every service the target doesn't name, which can cut off access to this machine

# Services
systemctl stop|kill                         caution stops a service
systemctl restart|try-restart|reload-or-restart|try-reload-or-restart|condrestart|force-reload caution restarts a service
systemctl disable                           caution disables a service, so that it no longer starts at boot
systemctl mask                              caution masks a service, so that it can't be started
service * stop                              caution stops a service
service * restart|try-restart|force-reload  caution restarts a service

# Mounts, kernel settings, scheduled jobs
mount *                                     caution mounts a file system
mount -a|--all                              caution mounts file systems
umount *                                    caution unmounts a file system
umount -a|--all                             caution unmounts file systems
sysctl -w|--write|-p|--load|--system        caution changes kernel settings
sysctl *=*                                  caution changes kernel settings
crontab !-l|--list                          caution changes scheduled jobs

# Network interfaces
ip link|l set|add|delete|del|change         caution changes network interfaces
ip address|addr|a add|a|delete|del|change|replace|flush caution changes network addresses
ip route|ro|r add|a|append|delete|del|change|replace|flush caution changes network routes
ip rule add|delete|del|flush                caution changes routing rules
ifconfig * *                                caution changes a network interface
ifup|ifdown *                               caution brings a network interface up or down
nmcli up|down|modify|mod|delete|del|add|connect|disconnect|reload|off|on|set|reapply|import caution changes the network configuration
netplan apply|try|set                       caution changes the network configuration
)";

// Only space and tab part words. The '\r' of a CRLF line end isn't among them, so parse_risk_rules
// has to take it off first.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One word of a rule line: its characters, each marked quoted or not.
struct RuleWord {
    std::string text;
    // Always as long as text: quoted[i] belongs to text[i]. next_word appends to both together,
    // and glob_of, alternatives_of and pattern_of index both with the same i.
    std::vector<bool> quoted;

    // One quoted character is enough to make this false, so "danger" written in quotes is an
    // ordinary pattern and doesn't end the patterns of a rule.
    bool plain(std::string_view word) const {
        return text == word && std::find(quoted.begin(), quoted.end(), true) == quoted.end();
    }
};

// Thrown by the helpers below and caught for each line in parse_risk_rules, so a bad line costs
// only itself.
struct LineError {
    std::string reason;
};

// The next word of `line` from `pos` on, quotes removed; nullopt at the end of the line.
std::optional<RuleWord> next_word(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    // Blanks at the end of a line lead here too, since they are skipped before this test. On a
    // normal return pos stands just behind the word, which rule_of_line needs to find where the
    // reason starts.
    if (pos == line.size()) return std::nullopt;
    RuleWord word;
    while (pos < line.size() && !is_blank(line[pos])) {
        const char c = line[pos];
        // The escaped character is marked quoted, so \* or \| loses its special meaning. A
        // backslash that ends the line has nothing to escape and is kept as an ordinary character
        // by the last branch.
        if (c == '\\' && pos + 1 < line.size()) {
            word.text += line[pos + 1];
            word.quoted.push_back(true);
            pos += 2;
        } else if (c == '\'' || c == '"') {
            const std::size_t close = line.find(c, pos + 1);
            if (close == std::string_view::npos)
                throw LineError{std::string("a quote (") + c + ") is not closed"};
            for (std::size_t j = pos + 1; j < close; ++j) {
                if (c == '"' && line[j] == '\\' && j + 1 < close) ++j;
                word.text += line[j];
                word.quoted.push_back(true);
            }
            // The word goes on after the closing quote: a'b c'd is the single word "ab cd", with
            // b, the blank and c marked quoted. An empty pair of quotes gives a word with empty
            // text, which alternatives_of refuses later.
            pos = close + 1;
        } else {
            word.text += c;
            word.quoted.push_back(false);
            ++pos;
        }
    }
    return word;
}

// The glob for characters [from, to) of `word`: quoted characters escaped.
std::string glob_of(const RuleWord& word, std::size_t from, std::size_t to) {
    std::string glob;
    for (std::size_t i = from; i < to; ++i) {
        // Without the escape a quoted * would match anything instead of a star.
        if (word.quoted[i])
            glob += glob_escape(std::string_view(&word.text[i], 1));
        else
            glob += word.text[i];
    }
    return glob;
}

// The alternatives of `word` from `from` on, split at unquoted "|".
std::vector<std::pair<std::size_t, std::size_t>> alternatives_of(const RuleWord& word,
                                                                 std::size_t from) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t start = from;
    // Runs one step past the last character so that the end of the word closes the last
    // alternative like a | does. "-a|--all" gives [0, 2) and [3, 8).
    for (std::size_t i = from; i <= word.text.size(); ++i) {
        if (i == word.text.size() || (word.text[i] == '|' && !word.quoted[i])) {
            // Catches a | at the start or the end, two in a row, and an empty word. Callers can
            // therefore read word.text[start] of each range without a check.
            if (i == start) throw LineError{"an alternative is empty (nothing beside a |)"};
            ranges.emplace_back(start, i);
            start = i + 1;
        }
    }
    return ranges;
}

// The kind follows from the unquoted dashes at the start: "-a" is a short option, "--all" a long
// one with the glob "all", "-delete" a whole argument with its dash kept, and "del" an operand.
RulePattern pattern_of(const RuleWord& word) {
    RulePattern pattern;
    std::size_t from = 0;
    // The ! counts once, for the whole word: "!-q|--query" forbids both alternatives. A quoted !
    // is an ordinary character. The test for empty text comes first because a word of '' has no
    // text[0].
    if (!word.text.empty() && word.text[0] == '!' && !word.quoted[0]) {
        pattern.negated = true;
        from = 1;
        if (word.text.size() == 1) throw LineError{"a ! stands alone, with no pattern after it"};
    }
    for (auto [start, end] : alternatives_of(word, from)) {
        RuleAlternative alternative;
        const bool dash = word.text[start] == '-' && !word.quoted[start];
        const std::size_t length = end - start;
        // Has to come before the whole_argument branch, which would also accept "--all", as it too
        // starts with a dash and is longer than two characters.
        if (dash && length >= 2 && word.text[start + 1] == '-' && !word.quoted[start + 1] &&
            length > 2) {
            alternative.kind = RuleAlternative::Kind::long_option;
            alternative.glob = glob_of(word, start + 2, end);
        } else if (dash && length == 2) {
            alternative.kind = RuleAlternative::Kind::short_option;
            // Kept as a bare character: option_matches searches for it literally, not as a glob.
            alternative.letter = word.text[start + 1];
        } else if (dash && length > 2) {
            alternative.kind = RuleAlternative::Kind::whole_argument;
            alternative.glob = glob_of(word, start, end);
        } else {
            // Sets no kind and so relies on the default of RuleAlternative, which has to be
            // operand for operand_matches to consider it.
            alternative.glob = glob_of(word, start, end);
        }
        pattern.alternatives.push_back(std::move(alternative));
    }
    return pattern;
}

// Cuts words until the level, then takes the rest as the reason. "apk del danger removes packages"
// gives the words apk, del and danger: the program, one pattern and the level, with "removes
// packages" as the reason. Throws LineError when a piece is missing or malformed.
RiskRule rule_of_line(std::string_view line) {
    // The words up to the level; the reason after it is plain text, quotes and all.
    std::vector<RuleWord> words;
    std::size_t pos = 0;
    bool level = false;
    while (!level) {
        std::optional<RuleWord> word = next_word(line, pos);
        if (!word) throw LineError{"the level is missing (danger or caution, then the reason)"};
        // The first unquoted danger or caution is taken as the level, so a pattern with exactly
        // that text must be quoted in the rule.
        level = word->plain("danger") || word->plain("caution");
        if (level && words.empty())
            throw LineError{"the program is missing before the level " + word->text};
        // The level is stored as the last word as well; reading words.back() and the bounds of the
        // pattern loop below depend on it.
        words.push_back(std::move(*word));
    }

    RiskRule rule;
    rule.level = words.back().text == "danger" ? RiskLevel::danger : RiskLevel::caution;
    // Not cut with next_word: the apostrophe of a word like "can't" would count as a quote that is
    // not closed.
    std::string_view reason = line.substr(pos);
    while (!reason.empty() && is_blank(reason.front())) reason.remove_prefix(1);
    while (!reason.empty() && is_blank(reason.back())) reason.remove_suffix(1);
    if (reason.empty()) throw LineError{"the reason is missing after the level"};
    rule.reason = std::string(reason);

    const RuleWord& program = words.front();
    // Looks at the text with quotes already removed, so a quoted slash is refused too.
    if (program.text.find('/') != std::string::npos)
        throw LineError{"the program is named with its directory (write its name alone)"};
    // Program names are plain globs: a leading ! or dash has no special meaning here, unlike in
    // pattern_of.
    for (auto [start, end] : alternatives_of(program, 0))
        rule.programs.push_back(glob_of(program, start, end));
    // Leaves out the program at the front and the level at the end. A rule without patterns is
    // valid and matches on the program name alone, as "pacman" would with any arguments.
    for (std::size_t i = 1; i + 1 < words.size(); ++i) rule.patterns.push_back(pattern_of(words[i]));
    return rule;
}

// The arguments of a command as the patterns see them.
struct ArgumentView {
    // Both lists hold views into the strings given to view_of, so those strings must outlive the
    // ArgumentView.
    std::vector<std::string_view> options;   // arguments before "--" that begin with "-"
    std::vector<std::string_view> operands;  // the others, in order
};

// Options are collected wherever they stand before "--", also after operands. {"-r", "a", "--",
// "-b"} gives the option -r and the operands a and -b. The first "--" is dropped, a second one is
// an operand, and so is a lone "-". Which options take a value isn't known here, so a value in an
// argument of its own counts as an operand.
ArgumentView view_of(const std::vector<std::string>& arguments) {
    ArgumentView view;
    bool options_end = false;
    for (const std::string& argument : arguments) {
        if (!options_end && argument == "--") {
            options_end = true;
        } else if (!options_end && argument.size() > 1 && argument[0] == '-') {
            view.options.push_back(argument);
        } else {
            view.operands.push_back(argument);
        }
    }
    return view;
}

bool option_matches(const RuleAlternative& alternative, std::string_view option) {
    switch (alternative.kind) {
        case RuleAlternative::Kind::short_option:
            // Finds the letter anywhere behind the dash, so that bundled options count: "-rf"
            // matches both r and f. Words with two dashes are left to long_option.
            return option.size() >= 2 && option[1] != '-' &&
                   option.find(alternative.letter, 1) != std::string_view::npos;
        case RuleAlternative::Kind::long_option: {
            if (option.size() < 3 || option[1] != '-') return false;
            std::string_view name = option.substr(2);
            // Cuts off a value, so "--policy=DROP" is compared as "policy". Without a '=' find
            // returns npos and substr keeps the whole name.
            name = name.substr(0, name.find('='));
            return glob_match(alternative.glob, name);
        }
        case RuleAlternative::Kind::whole_argument:
            return glob_match(alternative.glob, option);
        case RuleAlternative::Kind::operand:
            break;
    }
    return false;
}

// Uses nothing up: one option may satisfy several patterns of a rule, and the order of options
// doesn't matter. An operand that fits a whole_argument alternative here also stays available to
// the operand patterns.
bool any_option_matches(const RulePattern& pattern, const ArgumentView& view) {
    for (const RuleAlternative& alternative : pattern.alternatives) {
        if (alternative.kind == RuleAlternative::Kind::operand) continue;
        for (std::string_view option : view.options)
            if (option_matches(alternative, option)) return true;
        // "-9" or "-delete" may also be an operand (after "--", or a find expression).
        if (alternative.kind == RuleAlternative::Kind::whole_argument)
            for (std::string_view operand : view.operands)
                if (glob_match(alternative.glob, operand)) return true;
    }
    return false;
}

// Passes over option alternatives, so a pattern that mixes both, such as "add|-f|--file", is
// tested here only for its "add".
bool operand_matches(const RulePattern& pattern, std::string_view operand) {
    for (const RuleAlternative& alternative : pattern.alternatives)
        if (alternative.kind == RuleAlternative::Kind::operand &&
            glob_match(alternative.glob, operand))
            return true;
    return false;
}

// Tells rule_matches whether a pattern that no option met can still be met by an operand.
bool has_operand_alternative(const RulePattern& pattern) {
    for (const RuleAlternative& alternative : pattern.alternatives)
        if (alternative.kind == RuleAlternative::Kind::operand) return true;
    return false;
}

}  // namespace

// Each line yields a rule, a problem, or nothing if it is blank or a comment. Problems don't stop
// the parse, so a caller gets the good rules along with the reasons why others were dropped.
RiskRulesFile parse_risk_rules(std::string_view bytes) {
    RiskRulesFile file;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // The min turns npos into the size, so a last line without '\n' is read as well. start
        // then passes the end and the loop stops.
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        // Counted before the first continue, so that blank, comment and refused lines count too
        // and a problem carries the line's real number, from 1.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Stands before the comment test, so an overlong comment is reported too. The '\r' is
        // already gone and doesn't count towards the limit.
        if (line.size() > risk_rules_line_limit) {
            file.problems.push_back(
                {number, "the line is longer than " + std::to_string(risk_rules_line_limit) +
                             " bytes"});
            continue;
        }
        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) ++first;
        // A # opens a comment only as the first character after blanks; further on it belongs to a
        // word or to the reason.
        if (first == line.size() || line[first] == '#') continue;
        if (line.find('\0') != std::string_view::npos) {
            file.problems.push_back({number, "the line holds a NUL character"});
            continue;
        }
        try {
            // If rule_of_line throws, nothing is appended, so a half-built rule can't get into the
            // list.
            file.rules.push_back(rule_of_line(line));
        } catch (const LineError& e) {
            file.problems.push_back({number, e.reason});
        }
    }
    return file;
}

// True when a program glob fits, every positive pattern is met and no negated one is. For
// "iptables -P INPUT DROP" and the patterns "-P|--policy * DROP|REJECT", the option meets the
// first, * takes INPUT, and the last takes DROP.
bool rule_matches(const RiskRule& rule, std::string_view program,
                  const std::vector<std::string>& arguments) {
    const bool named = std::any_of(rule.programs.begin(), rule.programs.end(),
                                   [&](const std::string& glob) { return glob_match(glob, program); });
    if (!named) return false;
    const ArgumentView view = view_of(arguments);
    std::size_t next_operand = 0;
    for (const RulePattern& pattern : rule.patterns) {
        if (pattern.negated) {
            bool any = any_option_matches(pattern, view);
            // A negated pattern looks at all operands, also those already taken, and takes none
            // itself, so its place among the patterns makes no difference.
            for (std::string_view operand : view.operands)
                any = any || operand_matches(pattern, operand);
            if (any) return false;
            continue;
        }
        // A mixed pattern met by an option leaves next_operand where it is, so the operands remain
        // for later patterns.
        if (any_option_matches(pattern, view)) continue;
        if (!has_operand_alternative(pattern)) return false;
        // The operand patterns take operands in order; the first that fits is the best choice,
        // since a later one leaves fewer for the patterns after.
        while (next_operand < view.operands.size() &&
               !operand_matches(pattern, view.operands[next_operand]))
            ++next_operand;
        // Operands that don't fit are skipped for good, so patterns may have gaps between them but
        // must fit in order. "ip link show eth0" fails "link|l set|add": link is taken, then
        // neither show nor eth0 fits.
        if (next_operand == view.operands.size()) return false;
        // An operand meets at most one operand pattern. "ifconfig * *" therefore needs two: with
        // eth0 alone, the second * finds none left.
        ++next_operand;
    }
    return true;
}

// Parsed once, on the first call; the language makes that initialization thread-safe. Only the
// rules are taken and the problems of the parse are not looked at, so after a change to the table
// check that parse_risk_rules(built_in_text()).problems is empty.
const RiskRules& RiskRules::built_in() {
    static const RiskRules rules = [] {
        RiskRules table;
        table.add(parse_risk_rules(built_in_rules).rules);
        return table;
    }();
    return rules;
}

// A view of a string literal, valid for the whole run of the program.
std::string_view RiskRules::built_in_text() { return built_in_rules; }

// Appends, so earlier rules keep their indexes and the order of calls is the order in which
// matching returns rules. Each rule goes into one of two indexes: by_name_ under each of its
// names, or by_pattern_ if a single name is a glob. "mkfs|mkfs.*|mke2fs|mkswap" lands in
// by_pattern_ as a whole because of its star.
void RiskRules::add(std::vector<RiskRule> rules) {
    for (RiskRule& rule : rules) {
        // Taken before the push_back below, when the size is still the position the rule will get.
        const std::size_t index = rules_.size();
        const bool plain = std::none_of(rule.programs.begin(), rule.programs.end(),
                                        [](const std::string& glob) {
                                            // A name with a backslash holds an escape, so its text
                                            // differs from the program name it matches and a
                                            // lookup by name would miss it.
                                            return has_glob_characters(glob) ||
                                                   glob.find('\\') != std::string::npos;
                                        });
        if (plain)
            for (const std::string& name : rule.programs) by_name_[name].push_back(index);
        else
            by_pattern_.push_back(index);
        rules_.push_back(std::move(rule));
    }
}

// Returns the matching rules in the order they were added, or an empty vector. The pointers lead
// into rules_, so they must not be used after the table is gone.
std::vector<const RiskRule*> RiskRules::matching(std::string_view program,
                                                 const std::vector<std::string>& arguments) const {
    // Rules with a glob for a program are candidates for every program; rule_matches tests the
    // name again below and drops those that don't fit.
    std::vector<std::size_t> candidates = by_pattern_;
    if (auto it = by_name_.find(std::string(program)); it != by_name_.end())
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    // Brings the candidates of both indexes back into the order of the table. Sorting is also what
    // lets unique find repeats, which arise when a rule lists the same name twice, as in "a|a".
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<const RiskRule*> found;
    for (std::size_t index : candidates)
        if (rule_matches(rules_[index], program, arguments)) found.push_back(&rules_[index]);
    return found;
}

}  // namespace tarvok
