/*
 * Checks the level and the one line of text that CommandRiskAssessor gives a shell command. A
 * table row goes from expect_all() to expect(), which calls assess() and compares the result;
 * assess() builds a new assessor each time from the built-in rules, a fixed working directory and
 * the paths of FakePaths, so these rows don't depend on the files of the machine that runs the
 * tests. Tests of added rules and of a missing context build their own assessor, and the last test
 * reads the context of the running process.
 */
#include "app/command_risk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/shell_reader.h"
#include "support/scoped_env.h"

namespace tarvok {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A machine with a few system files and disks.
class FakePaths final : public PathProbe {
public:
    PathKind kind(const std::string& path) const override {
        // The path is looked up as written, so the assessor has to turn "fstab" after "cd /etc"
        // into /etc/fstab before it asks. A path that isn't listed is missing, which is why
        // writing to /etc/new.conf is a caution where /etc/passwd is a danger.
        auto it = kinds_.find(path);
        return it == kinds_.end() ? PathKind::missing : it->second;
    }

private:
    // A new row about an existing file needs an entry here, or the file is judged as missing.
    // /dev/sdb and /dev/nvme0n1 appear in the rows but not in this list, so they are recognised as
    // disks without the probe's help.
    std::map<std::string, PathKind> kinds_ = {
        {"/etc/passwd", PathKind::regular},
        {"/etc/hosts", PathKind::regular},
        {"/etc/fstab", PathKind::regular},
        {"/etc/issue", PathKind::regular},
        {"/boot/grub/grub.cfg", PathKind::regular},
        {"/usr/bin/python3", PathKind::regular},
        {"/var/lib/dpkg/status", PathKind::regular},
        {"/etc", PathKind::directory},
        {"/dev/sda", PathKind::block_device},
        {"/dev/vg0/data", PathKind::block_device},
        {"/dev/null", PathKind::other},
    };
};

// One row: a command and what is expected of it. The type of the second argument picks the
// constructor. Given a whole line, any text that doesn't begin with "Danger:" counts as caution,
// so a command without risk has to use the form with a level. The pointers need texts that outlive
// the row, such as literals.
struct Case {
    // The level, and a piece of the line.
    Case(const char* command, RiskLevel level, const char* says = "")
        : command(command), level(level), says(says) {}
    // The whole line, whose level it names.
    Case(const char* command, const char* line)
        : command(command),
          level(std::string_view(line).starts_with("Danger:") ? RiskLevel::danger
                                                              : RiskLevel::caution),
          says(line) {}

    const char* command;
    RiskLevel level;
    const char* says;
};

class CommandRiskTest : public ::testing::Test {
protected:
    CommandRisk assess(const std::string& command, bool remote = false) const {
        RiskContext context;
        // This directory lies outside the temporary ones, so "rm -rf build" is a danger unless the
        // command itself changes directory first.
        context.working_directory = "/home/ada/project";
        // The context only points at paths_, which belongs to the fixture and outlives the
        // assessor built below.
        context.paths = &paths_;
        context.remote_session = remote;
        return CommandRiskAssessor(RiskRules::built_in(), context).assess(command);
    }

    // The text in says is compared whole if it begins with "Danger:" or "Caution:" and is looked
    // for as a piece otherwise; an empty one matches any line. Two rules are checked for each row
    // besides: the line is empty exactly when the expected level is none, and it has no line
    // break, even if the command has one.
    void expect(const Case& c, bool remote = false) const {
        SCOPED_TRACE(c.command);
        const CommandRisk risk = assess(c.command, remote);
        EXPECT_EQ(risk_level_name(risk.level), risk_level_name(c.level)) << risk.line;
        const std::string says = c.says;
        if (says.starts_with("Danger:") || says.starts_with("Caution:"))
            EXPECT_EQ(risk.line, says);
        else
            EXPECT_THAT(risk.line, HasSubstr(says));
        EXPECT_EQ(risk.line.empty(), c.level == RiskLevel::none);
        EXPECT_EQ(risk.line.find('\n'), std::string::npos);
    }

    void expect_all(std::initializer_list<Case> cases, bool remote = false) const {
        for (const Case& c : cases) expect(c, remote);
    }

    FakePaths paths_;
};

constexpr RiskLevel none = RiskLevel::none;
constexpr RiskLevel caution = RiskLevel::caution;
constexpr RiskLevel danger = RiskLevel::danger;

// These rows mention a risky word or path without doing the risky thing. In the echo, grep and
// printf rows it is only an argument, "shutdown -c" cancels and "kill -0" sends no signal.
// Direction matters too: "dd if=/dev/sda" reads the disk. Plain rm of a file in the working
// directory also passes; it takes -r, -f or a system path to be flagged.
TEST_F(CommandRiskTest, SafeLookAlikesStayUnflagged) {
    expect_all({
        {"rm --help", none},
        {"echo \"rm -rf /\"", none},
        {"grep -r rm /etc", none},
        {"ls -la /", none},
        {"systemctl status nginx", none},
        {"find /var/log -name '*.gz'", none},
        {"cat /etc/passwd", none},
        {"> /tmp/x", none},
        {"uptime", none},
        {"df -h; free -m; journalctl -u nginx -n 50 --no-pager", none},
        {"grep -rn 'rm -rf' . | head", none},
        {"printf 'reboot\\n'", none},
        {"# rm -rf /", none},
        {"man rm; which rm; type rm; command -v reboot", none},
        {"rm notes.txt", none},
        {"rm -i notes.txt", none},
        {"reboot --help", none},
        {"shutdown -c", none},
        {"kill -l; kill -0 1; kill 12345", none},
        {"iptables -L -n -v", none},
        {"ip a; ip route show; ip link", none},
        {"mount; crontab -l; sysctl net.ipv4.ip_forward", none},
        {"apt list --installed | grep nginx", none},
        {"rpm -qi bash; pacman -Ss nginx; pacman -Qi bash", none},
        {"ls > /dev/null 2>&1", none},
        {"dd if=/dev/sda of=/tmp/disk.img bs=4M", none},
        {"cp /etc/nginx/nginx.conf ~/nginx.conf.bak", none},
        {"sed -n 1,10p /etc/ssh/sshd_config", none},
        {"chmod 644 ~/notes.txt", none},
        {"ssh -V", none},
        {"curl -s https://example.com/status | jq .", none},
        {"wget -qO- https://example.com/install.sh | less", none},
        {"tar czf /tmp/etc.tgz /etc", none},
    });
}

// With -r or -f a deletion is a danger unless its target surely lies inside /tmp, /var/tmp or
// /dev/shm. /tmp itself doesn't, /tmp/../etc leads out of it, and the value of $BUILD in
// /tmp/$BUILD is unknown, so these are flagged. Of four targets the line names two and counts the
// other two.
TEST_F(CommandRiskTest, RecursiveOrForcedDeletionOutsideTemporaryDirectoriesIsDanger) {
    // A cd is relied on only where the next command needs its success. In "cd /tmp && rm -rf
    // build" the target is /tmp/build and passes; after ";" rm would run even if cd had failed, so
    // the same "build" is a danger.
    expect_all({
        {"rm -rf /var/lib/postgresql",
         "Danger: deletes /var/lib/postgresql and everything under it (rm -rf); this cannot be "
         "undone."},
        {"rm -r /srv/data", "Danger: deletes /srv/data and everything under it (rm -r); this "
                            "cannot be undone."},
        {"rm -f /srv/data.db", "Danger: deletes /srv/data.db (rm -f); this cannot be undone."},
        {"rm -rf /", "Danger: deletes every file on this machine (rm -rf); this cannot be undone."},
        {"rm -rf /*", danger, "deletes every file on this machine"},
        {"rm -rf --no-preserve-root /", danger, "every file"},
        {"rm -rf ~", danger, "deletes ~ and everything under it"},
        {"rm -rf build", danger, "deletes build and everything under it"},
        {"rm -rf *", danger, "deletes * and everything under it"},
        {"rm -rf /srv/a /srv/b /srv/c /srv/d",
         danger, "deletes /srv/a, /srv/b and 2 more and everything under them"},
        {"rm -rf \"$DIR\"", danger, "deletes $DIR and everything under it"},
        {"rm -rf /tmp/$BUILD", danger, "deletes /tmp/$BUILD"},
        {"rm -rf /tmp", danger, "deletes /tmp and everything"},
        {"rm -rf /tmp/../etc", danger, "deletes /tmp/../etc"},
        {"rm -rf /tmp/build /var/tmp/cache /dev/shm/x", none},
        {"rm -rf /tmp/*", none},
        {"cd /tmp && rm -rf build", none},
        {"cd /tmp; rm -rf build", danger, "deletes build"},
        {"cd /tmp || exit; rm -rf build", danger, "deletes build"},
        {"cd /etc && rm -f passwd", danger, "deletes passwd (rm -f)"},
        {"find /var/log -name '*.gz' -mtime +30 -delete",
         "Danger: deletes what find finds under /var/log (find -delete); this cannot be undone."},
        {"find -name core -delete", danger, "under . (find -delete)"},
        {"find /tmp -mtime +7 -delete", none},
        {"rm /etc/motd", "Caution: deletes /etc/motd (rm)."},
    });
}

// Each spelling has to give the same words: the flags appear as "rm -rf" whatever their order,
// length or case, and -v is left out. Backslashes and quotes are dropped as the shell drops them,
// and of a path to the program only the last part counts. "--recur" is a shortened long option,
// which GNU programs accept while it is unambiguous.
TEST_F(CommandRiskTest, ProgramsNamedByPathAndFlagsInEveryFormAreTheSame) {
    for (const char* command :
         {"rm -rf /srv/data", "rm -fr /srv/data", "rm -r -f /srv/data", "rm -R -f /srv/data",
          "rm --recursive --force /srv/data", "rm --recur --force /srv/data",
          "rm /srv/data -rf", "/bin/rm -rf /srv/data", "/usr/bin/rm -rf /srv/data",
          "./rm -rf /srv/data", "\\rm -rf /srv/data", "r'm' -rf /srv/data",
          "\"rm\" \"-rf\" \"/srv/data\"", "rm -r\"f\" '/srv/data'", "rm -vrf /srv/data"})
        expect({command, danger, "deletes /srv/data and everything under it (rm -rf)"});
    // After "--" the word -rf is a file name. The first command still has its own -f and is a
    // danger; the second has no option left and is a plain rm.
    expect({"rm -f -- -rf", danger, "deletes -rf (rm -f)"});
    expect({"rm -- -rf", none});
}

// The finding is about the inner command, and the wrapper doesn't show in the text. To find where
// that command starts, the wrapper's options must be read with their values: in "timeout -s KILL
// 10m rm -rf /srv", KILL belongs to -s and 10m is the duration, so rm is the program.
TEST_F(CommandRiskTest, WrappersAreLookedThrough) {
    // Where targets come from elsewhere the line says so, as in "what xargs reads". For find the
    // starting directory decides, so the same -exec under /tmp carries no risk. Text that a shell
    // would run is read as a script of its own, whether it comes from -c, eval, a here-document, a
    // here-string or an echo piped into sh.
    expect_all({
        {"sudo rm -rf /srv", danger, "deletes /srv and everything under it (rm -rf)"},
        {"sudo -u postgres -H -- rm -rf /var/lib/postgresql/15", danger, "deletes /var/lib/postgresql/15"},
        {"sudo -E -n rm -rf /srv", danger, "deletes /srv"},
        {"sudo --user=postgres rm -rf /srv", danger, "deletes /srv"},
        {"sudo FOO=1 rm -rf /srv", danger, "deletes /srv"},
        {"doas -u root rm -rf /srv", danger, "deletes /srv"},
        {"env -i PATH=/bin LANG=C rm -rf /srv", danger, "deletes /srv"},
        {"env -u HOME rm -rf /srv", danger, "deletes /srv"},
        {"nice -n 19 rm -rf /srv", danger, "deletes /srv"},
        {"ionice -c3 rm -rf /srv", danger, "deletes /srv"},
        {"nohup rm -rf /srv &", danger, "deletes /srv"},
        {"timeout -s KILL 10m rm -rf /srv", danger, "deletes /srv"},
        {"stdbuf -oL rm -rf /srv", danger, "deletes /srv"},
        {"time rm -rf /srv", danger, "deletes /srv"},
        {"command rm -rf /srv", danger, "deletes /srv"},
        {"exec rm -rf /srv", danger, "deletes /srv"},
        {"busybox rm -rf /srv", danger, "deletes /srv"},
        {"sudo nice -n 5 timeout 60 env A=1 nohup rm -rf /srv", danger, "deletes /srv"},
        {"echo /srv | xargs rm -rf", danger,
         "deletes what xargs reads and everything under it (rm -rf)"},
        {"ls | xargs -0 -n1 rm -f", danger, "deletes what xargs reads (rm -f)"},
        {"ls | xargs -I{} rm -rf /srv/{}", danger, "deletes /srv/{} and everything"},
        {"find /srv -name '*.old' -exec rm -rf {} \\;", danger,
         "deletes what find finds under /srv and everything under it (rm -rf)"},
        {"find /srv -type d -execdir rm -r {} +", danger, "what find finds under /srv"},
        {"find /tmp -name x -exec rm -rf {} \\;", none},
        {"sh -c 'rm -rf /srv'", danger, "deletes /srv"},
        {"bash -c \"rm -rf /srv\"", danger, "deletes /srv"},
        {"zsh -c 'rm -rf /srv'", danger, "deletes /srv"},
        {"bash -lc 'rm -rf /srv'", danger, "deletes /srv"},
        {"bash -e -o pipefail -c 'rm -rf /srv'", danger, "deletes /srv"},
        {"sudo sh -c 'cd /var/lib && rm -rf mysql'", danger, "deletes mysql and everything"},
        {"bash -c \"sh -c 'sudo rm -rf /srv'\"", danger, "deletes /srv"},
        {"su -c 'rm -rf /srv'", danger, "deletes /srv"},
        {"su - postgres -c 'rm -rf /srv'", danger, "deletes /srv"},
        {"eval 'rm -rf /srv'", danger, "deletes /srv"},
        {"X=$(rm -rf /srv)", danger, "deletes /srv"},
        {"echo \"$(rm -rf /srv)\"", danger, "deletes /srv"},
        {"echo `rm -rf /srv`", danger, "deletes /srv"},
        {"f() { rm -rf /srv; }; f", danger, "deletes /srv"},
        {"if true; then rm -rf /srv; fi", danger, "deletes /srv"},
        {"for d in a b; do rm -rf /srv/$d; done", danger, "deletes /srv/$d"},
        {"(cd / && rm -rf srv)", danger, "deletes srv"},
        {"echo 'rm -rf /srv' | sh", danger, "deletes /srv"},
        {"bash <<EOF\nrm -rf /srv\nEOF", danger, "deletes /srv"},
        {"sh <<< 'rm -rf /srv'", danger, "deletes /srv"},
    });
}

// Running something as another user is a caution by itself, but it gives way to a finding about
// the inner command: "sudo systemctl restart nginx" reports the restart and not sudo. The line
// names the user given with -u, or root without it. "sudo -l" and "sudo -k" run no command, so
// they carry no risk.
TEST_F(CommandRiskTest, SudoOfAnythingElseIsCaution) {
    expect_all({
        {"sudo apt update", "Caution: runs apt update as root (sudo)."},
        {"sudo -u postgres psql -c 'select 1'",
         "Caution: runs psql -c 'select 1' as postgres (sudo)."},
        {"doas ls /root", "Caution: runs ls /root as root (doas)."},
        {"sudo -i", "Caution: opens a shell as root (sudo)."},
        {"su", "Caution: opens a shell as root (su)."},
        {"su - postgres -c psql", "Caution: runs psql as postgres (su -c)."},
        {"sudo -l", none},
        {"sudo -k", none},
        {"sudo -e /etc/hosts", caution, "edits /etc/hosts as root (sudoedit)"},
        {"sudo systemctl restart nginx", "Caution: restarts a service (systemctl restart nginx)."},
    });
}

// What the target is now decides the level. Replacing an existing system file loses its content
// and is a danger; writing to a missing one is a caution, and so is appending. A disk is a danger
// for dd, cp and a plain redirection alike. "2>" counts like ">", and so does a redirection on
// exec or on a group in braces.
TEST_F(CommandRiskTest, RedirectionsAndWritesOntoDisksAndSystemFiles) {
    // For chmod and its relatives, reach and place decide. With -R they are a danger on /, /etc,
    // /var, /var/log and /usr/bin, a caution on /var/www and no risk in the home directory. A
    // change to the single file /etc/shadow is a caution.
    expect_all({
        {"echo x > /etc/passwd",
         "Danger: replaces what /etc/passwd holds (>); its old content cannot be recovered."},
        {"echo x >| /etc/hosts", danger, "replaces what /etc/hosts holds (>|)"},
        {"echo x &> /boot/grub/grub.cfg", danger, "(&>)"},
        {"echo x 2> /usr/bin/python3", danger, "(2>)"},
        {"cd /etc && : > fstab", danger, "replaces what fstab holds (>)"},
        {"exec > /etc/passwd", danger, "replaces what /etc/passwd holds"},
        {"{ echo a; echo b; } > /etc/hosts", danger, "replaces what /etc/hosts holds"},
        {"echo x | sudo tee /etc/hosts", danger, "replaces what /etc/hosts holds (tee)"},
        {"echo x | sudo tee -a /etc/hosts", "Caution: appends to /etc/hosts (tee -a)."},
        {"echo x >> /etc/fstab", "Caution: appends to /etc/fstab (>>)."},
        {"echo x > /etc/new.conf", "Caution: writes to /etc/new.conf (>)."},
        {"echo x > /opt/app/config", "Caution: writes to /opt/app/config (>)."},
        {"truncate -s 0 /var/lib/dpkg/status",
         "Danger: truncates /var/lib/dpkg/status (truncate); its old content cannot be "
         "recovered."},
        {"truncate -s 0 /etc/new", caution, "writes to /etc/new (truncate)"},
        {"truncate -s 0 ~/log.txt", none},
        {"dd if=ubuntu.iso of=/dev/sda bs=4M",
         "Danger: overwrites the disk /dev/sda (dd of=); everything on it is lost."},
        {"dd if=/dev/zero of=/dev/nvme0n1", danger, "overwrites the disk /dev/nvme0n1"},
        {"cat disk.img > /dev/sda", danger, "overwrites the disk /dev/sda (>)"},
        {"cat disk.img > /dev/vg0/data", danger, "overwrites the disk /dev/vg0/data"},
        {"cp disk.img /dev/sdb", danger, "overwrites the disk /dev/sdb (cp)"},
        {"dd if=x of=/etc/fstab conv=notrunc", "Caution: writes to /etc/fstab (dd of=)."},
        {"cp nginx.conf /etc/nginx/nginx.conf", caution, "writes to /etc/nginx/nginx.conf (cp)"},
        {"install -m 644 app.service /etc/systemd/system/", caution, "(install)"},
        {"mv /etc/nginx/sites-enabled/a /tmp/", caution, "moves /etc/nginx/sites-enabled/a to /tmp/ (mv)"},
        {"ln -sf /opt/app/bin/app /usr/local/bin/app", caution, "(ln)"},
        {"mkdir -p /opt/app", "Caution: writes to /opt/app (mkdir)."},
        {"touch /etc/nologin", caution, "(touch)"},
        {"sed -i 's/^#Port 22/Port 2222/' /etc/ssh/sshd_config", caution,
         "writes to /etc/ssh/sshd_config (sed -i)"},
        {"sed -e s/a/b/ -i /etc/hosts", caution, "(sed -i)"},
        {"chmod 600 /etc/shadow", "Caution: changes the permissions of /etc/shadow (chmod)."},
        {"chmod -R 777 /", "Danger: changes the permissions of everything under / (chmod -R); "
                           "the old permissions cannot be restored."},
        {"chown -R www-data:www-data /var", danger, "changes the owners of everything under /var"},
        {"chmod -R u+w /etc", danger, "everything under /etc (chmod -R)"},
        {"chmod --recursive -x /usr/bin", danger, "everything under /usr/bin"},
        {"chgrp -R adm /var/log", danger, "groups of everything under /var/log"},
        {"chown -R www-data /var/www", caution, "owners of everything under /var/www (chown -R)"},
        {"chmod -R 755 ~/project", none},
    });
}

// What counts is that a download reaches an interpreter as code. A tee in between passes it on, so
// that row is still reported as "curl | sh". python3 alone or with "-" runs its input, but with -c
// the code is already given and the input is only data, so that row has no risk. Saving with -o
// runs nothing.
TEST_F(CommandRiskTest, CodeDownloadedAndRunInOneStepIsDanger) {
    expect_all({
        {"curl -fsSL https://get.example.com | sh",
         "Danger: runs code it downloads without showing it to you (curl | sh)."},
        {"wget -O- https://get.example.com | bash", danger, "(wget | bash)"},
        {"wget -qO- https://get.example.com | sudo bash", danger, "(wget | bash)"},
        {"curl -s https://x | sudo -E bash -s -- --yes", danger, "(curl | bash)"},
        {"curl -s https://x | tee install.log | sh", danger, "(curl | sh)"},
        {"curl -s https://x | python3", danger, "(curl | python3)"},
        {"curl -s https://x | python3 -", danger, "(curl | python3)"},
        {"bash <(curl -s https://x)", danger, "(bash <(curl ...))"},
        {"sudo bash <(wget -qO- https://x)", danger, "(bash <(wget ...))"},
        {"source <(curl -s https://x)", danger, "(source <(curl ...))"},
        {"sh -c \"$(curl -fsSL https://x)\"", danger, "(sh -c \"$(curl ...)\")"},
        {"eval \"$(curl -s https://x)\"", danger, "(eval \"$(curl ...)\")"},
        {"bash < <(curl -s https://x)", danger, "runs code it downloads"},
        {"curl -s https://x | python3 -c 'import sys; print(sys.stdin.read())'", none},
        {"curl -s -o install.sh https://x", none},
    });
}

// The remote text is assessed like a local command, and its findings get "on db1" added. If
// nothing is found, ssh is still a caution, because its effect there isn't checked. Options with
// values are skipped to find the host, which is root@db1 after "-p 2222 -i key". With -N there is
// no remote command and no risk.
TEST_F(CommandRiskTest, CommandsOnAnotherMachineAreFlaggedAsSuch) {
    // A script fed to ssh counts too: the here-document with "systemctl stop mysql" is reported by
    // that command, the one with uptime only as a here-document. In the last row the download
    // passes through sh -c to the bash inside, which inherits its input.
    expect_all({
        {"ssh db1 uptime",
         "Caution: runs uptime on db1 (ssh); what it changes there is not checked here."},
        {"ssh -p 2222 -i key root@db1 'df -h'", caution, "runs df -h on root@db1 (ssh)"},
        {"ssh db1 'rm -rf /var/lib/mysql'",
         "Danger: deletes /var/lib/mysql and everything under it on db1 (rm -rf); this cannot "
         "be undone."},
        {"ssh db1 sudo reboot", danger, "restarts the machine on db1 (reboot)"},
        {"ssh db1 <<'EOF'\nsystemctl stop mysql\nEOF", caution, "stops a service on db1"},
        {"ssh -N -L 8080:localhost:80 db1", none},
        {"ssh db1 <<'EOF'\nuptime\nEOF", caution, "runs a here-document on db1 (ssh)"},
        {"ssh db1", caution, "opens a shell on db1 (ssh)"},
        {"cat script | ssh db1", caution, "it runs what it reads from the pipe (ssh)"},
        {"curl -s https://x | ssh db1 sudo bash", danger,
         "runs code it downloads without showing it to you on db1 (curl | bash)"},
        {"curl -s https://x | sh -c 'bash -s'", danger, "(curl | bash)"},
    });
}

// The same command is judged by where it runs: a caution locally, a danger when the machine is
// reached over the network. The true given to expect() marks the session as remote.
TEST_F(CommandRiskTest, TheFirewallTurnedOffIsDangerOnlyOnARemoteSession) {
    expect({"ufw disable", caution, "changes the firewall (ufw disable)"});
    expect({"ufw disable",
            "Danger: turns off the firewall of a machine reached over the network, leaving every "
            "port open (ufw disable)."},
           true);
    expect({"sudo ufw --force disable", danger, "leaving every port open (ufw disable)"}, true);
    expect({"ufw status", none}, true);
    // The session is local here; it is the ssh in the command that puts the firewall on another
    // machine.
    expect({"ssh db1 sudo ufw disable", danger, "leaving every port open on db1 (ufw disable)"});
}

// The kill rows depend on telling signal from target. In "kill -9 -1" the -9 is the signal and -1
// means every process, while in "kill -- -1" the dashes end the options. A plain number such as
// 12345 isn't flagged, but one looked up with "pidof sshd" or read from sshd.pid counts as the SSH
// server.
TEST_F(CommandRiskTest, TheRestOfTheDangerList) {
    // An option often makes the difference: "wipefs -a" erases while a bare wipefs carries no
    // risk, and "iptables -F" is a danger while "iptables -A" is among the cautions.
    expect_all({
        {"shred -u -z /srv/secret.key", danger, "(shred -u -z /srv/secret.key)"},
        {"wipefs -a /dev/sdb", danger, "erases the file-system signatures"},
        {"wipefs /dev/sdb", none},
        {"mkfs.ext4 /dev/sdb1", danger, "makes a new file system"},
        {"mkfs -t xfs /dev/sdb1", danger, "makes a new file system"},
        {"mkswap /dev/sdb2", danger, "makes a new file system"},
        {"iptables -F", "Danger: removes firewall rules, which can cut off access to this "
                        "machine (iptables -F)."},
        {"iptables -t nat --flush", danger, "removes firewall rules"},
        {"iptables -P INPUT DROP", danger, "makes dropping traffic the default"},
        {"ip6tables --policy FORWARD REJECT", danger, "dropping traffic"},
        {"nft flush ruleset", danger, "removes firewall rules"},
        {"ufw default deny incoming", danger, "makes denying traffic the default"},
        {"userdel -r bob", danger, "deletes a user account (userdel -r bob); this cannot be undone"},
        {"deluser bob", danger, "deletes a user account"},
        {"passwd -d root", danger, "removes root's password"},
        {"passwd --lock root", danger, "locks root's password"},
        {"apt remove nginx", danger, "removes packages (apt remove nginx)"},
        {"apt-get -y purge nginx", danger, "removes packages"},
        {"apt autoremove", danger, "removes packages"},
        {"dpkg -P nginx", danger, "removes packages"},
        {"yum remove httpd", danger, "removes packages"},
        {"rpm -e httpd", danger, "removes packages"},
        {"pacman -Rns nginx", danger, "removes packages"},
        {"kill -9 1", "Danger: signals init (process 1), which can stop or restart the machine "
                      "(kill -9 1)."},
        {"kill -s KILL 1", danger, "signals init"},
        {"kill -- -1", danger, "signals every process you may signal (kill -- -1)"},
        {"kill -9 -1", danger, "signals every process"},
        {"pkill sshd", danger, "kills the SSH server"},
        {"kill -9 $(pidof sshd)", danger, "kills the SSH server"},
        {"kill `cat /run/sshd.pid`", danger, "kills the SSH server"},
        {"pkill -f /usr/sbin/sshd", danger, "kills the SSH server"},
        {"killall sshd", danger, "kills the SSH server"},
        {"reboot", "Danger: restarts the machine (reboot)."},
        {"shutdown -h now", danger, "shuts the machine down"},
        {"shutdown -r +5", danger, "shuts the machine down"},
        {"poweroff", danger, "powers the machine off"},
        {"halt", danger, "halts the machine"},
        {"init 0", danger, "powers the machine off (init 0)"},
        {"telinit 6", danger, "restarts the machine"},
        {"systemctl reboot", danger, "restarts the machine"},
        {"systemctl poweroff", danger, "powers the machine off"},
        {"systemctl isolate rescue.target", danger, "stops every service"},
    });
}

// Several of these programs also have uses that only read, which stay unflagged: a bare mount,
// "crontab -l" or "pacman -Qi". For sysctl an equals sign makes it a write, with or without -w.
// The verb needn't come first either: it follows an option in "systemctl --now disable nginx" and
// the service name in "service nginx restart".
TEST_F(CommandRiskTest, TheCautionList) {
    expect_all({
        {"systemctl stop nginx", "Caution: stops a service (systemctl stop nginx)."},
        {"systemctl restart nginx", caution, "restarts a service"},
        {"systemctl --now disable nginx", caution, "disables a service"},
        {"systemctl mask nginx", caution, "masks a service"},
        {"service nginx restart", caution, "restarts a service"},
        {"apt install -y nginx", caution, "installs or upgrades packages"},
        {"apt-get upgrade", caution, "installs or upgrades packages"},
        {"dnf update", caution, "installs or upgrades packages"},
        {"dpkg -i app.deb", caution, "installs packages"},
        {"pacman -Syu", caution, "installs or upgrades packages"},
        {"rpm -Uvh app.rpm", caution, "installs or upgrades packages"},
        {"mount /dev/sdb1 /mnt", caution, "mounts a file system"},
        {"mount -a", caution, "mounts file systems"},
        {"umount /mnt", caution, "unmounts a file system"},
        {"sysctl -w vm.swappiness=10", caution, "changes kernel settings"},
        {"sysctl vm.swappiness=10", caution, "changes kernel settings"},
        {"crontab -e", caution, "changes scheduled jobs"},
        {"crontab mycron", caution, "changes scheduled jobs"},
        {"ip link set eth0 down", caution, "changes network interfaces"},
        {"ip addr add 10.0.0.2/24 dev eth0", caution, "changes network addresses"},
        {"ip route del default", caution, "changes network routes"},
        {"ifdown eth0", caution, "brings a network interface up or down"},
        {"ifconfig eth0 down", caution, "changes a network interface"},
        {"nmcli con up home", caution, "changes the network configuration"},
        {"iptables -A INPUT -p tcp --dport 22 -j ACCEPT", caution, "changes the firewall rules"},
        {"ufw allow 22/tcp", caution, "changes the firewall"},
        {"useradd -m bob", caution, "changes user accounts"},
        {"passwd bob", caution, "changes a password or an account"},
    });
}

// A command that can't be read is a finding itself, at the level of caution, and the line quotes
// the place where there is one. What was read before still counts: "rm -rf /srv" ahead of an open
// quote is a danger, with the reading problem after "Also:".
TEST_F(CommandRiskTest, WhatCantBeReadOrKnownIsFlagged) {
    // Text known only at run time is handled likewise, be it a program named by $CMD or a script
    // in $SCRIPT. The end word of the last here-document contains a line break, shown as \n so
    // that the message stays on one line.
    expect_all({
        {"echo \"unclosed",
         "Caution: could not be fully analysed: a double quote (\") is not closed (at "
         "`\"unclosed`); read all of it before you answer."},
        {"rm -rf /srv; echo '", danger, "Also: could not be fully analysed: a single quote"},
        {"ls &&", caution, "a command is missing before the end (at its end)"},
        {"if true; then ls", caution, "`fi` is missing"},
        {"$CMD -rf /", caution,
         "could not be fully analysed: the program to run is known only when it runs ($CMD)"},
        {"\"$(which rm)\" -rf /srv", caution, "the program to run is known only when it runs"},
        {"eval \"$(ssh-agent -s)\"", caution,
         "it runs text known only when it runs (eval $(ssh-agent -s))"},
        {"sh -c \"$SCRIPT\"", caution, "it runs text known only when it runs (sh -c $SCRIPT)"},
        {"cat install.sh | sh", caution, "it runs what it reads from the pipe (sh)"},
        {"bash -c 'echo \"unclosed'", caution, "(in bash -c, at `\"unclosed`)"},
        {"cat <<EOF\nno end", caution, "here-document has no end line"},
        {"cat <<'E\nF'\nx", caution, "no end line \"E\\nF\""},
    });
}

TEST_F(CommandRiskTest, NestingTooDeepIsFlaggedNotFollowed) {
    std::string command = "rm -rf /srv";
    // Five more layers of sudo than the limit, so reading stops before it gets to rm. The result
    // is a caution about the nesting, neither the danger inside nor an absence of risk.
    for (std::size_t i = 0; i < shell_nesting_limit + 5; ++i) command = "sudo " + command;
    const CommandRisk risk = assess(command);
    EXPECT_EQ(risk.level, RiskLevel::caution);
    EXPECT_THAT(risk.line, HasSubstr("nested more than"));

    std::string scripts = "rm -rf /srv";
    for (std::size_t i = 0; i < 10; ++i) {
        std::string quoted;
        // Quotes the text for the next shell: each single quote becomes '\'', which closes the
        // string, adds a quote and opens it again. The first pass gives sh -c 'rm -rf /srv', the
        // second sh -c 'sh -c '\''rm -rf /srv'\'''.
        for (char c : scripts) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        scripts = "sh -c '" + quoted + "'";
    }
    // Ten scripts inside one another are still followed down to rm.
    EXPECT_EQ(assess(scripts).level, RiskLevel::danger);
}

TEST_F(CommandRiskTest, TheLineNamesTheMostSevereFirstAndCountsTheRest) {
    // Findings are ordered by level before their place in the command: the deletion is written
    // second but named first, and the two cautions follow in the order written.
    EXPECT_EQ(assess("systemctl stop nginx; rm -rf /srv/www; apt install nginx").line,
              "Danger: deletes /srv/www and everything under it (rm -rf); this cannot be undone. "
              "Also: stops a service (systemctl stop nginx). Also: installs or upgrades packages "
              "(apt install nginx).");
    // Equal findings are named once.
    EXPECT_EQ(assess("reboot; reboot; reboot").line, "Danger: restarts the machine (reboot).");
    const CommandRisk many = assess("rm -rf /a; rm -rf /b; rm -rf /c; rm -rf /d; rm -rf /e");
    EXPECT_THAT(many.line, StartsWith("Danger: deletes /a and everything under it"));
    // Of five dangers the line spells out three and counts the rest, 5 - 3 = 2. The list of
    // findings still keeps all five.
    EXPECT_THAT(many.line, HasSubstr(" And 2 more."));
    // ASSERT ends the test here if the list is shorter, because findings[4] below would then be
    // out of range.
    ASSERT_EQ(many.findings.size(), 5u);
    EXPECT_EQ(many.findings[4].level, RiskLevel::danger);
}

TEST_F(CommandRiskTest, WhatTheLineQuotesIsSafeToShowAndShort) {
    // The shell turns \e and \n inside $'...' into an escape character and a line break. Printed
    // raw they could clear the screen or split the line, so they are shown as \x1b and \n.
    const CommandRisk escape = assess("rm -rf $'/srv/\\e[2Jx\\ny'");
    EXPECT_EQ(escape.line,
              "Danger: deletes /srv/\\x1b[2Jx\\ny and everything under it (rm -rf); this cannot be "
              "undone.");
    EXPECT_EQ(assess("ssh $'db\\r1' $'up\\ntime'").line,
              "Caution: runs up\\ntime on db\\r1 (ssh); what it changes there is not checked "
              "here.");
    // The three bytes are U+202E, which reverses the direction of the text after it; the line
    // shows its code instead. The literal is in two parts because a, b and c after \xAE would be
    // read as more hexadecimal digits.
    const CommandRisk bidi = assess("rm -rf /srv/\xE2\x80\xAE" "abc");
    EXPECT_THAT(bidi.line, HasSubstr("/srv/\\u202eabc"));
    // The path has 505 characters, so it has to be cut while the words after it are kept.
    const CommandRisk longer = assess("rm -rf /srv/" + std::string(500, 'a'));
    EXPECT_LT(longer.line.size(), 160u);
    EXPECT_THAT(longer.line, HasSubstr("aaa... and everything under it"));
}

// Added rules can raise a level: "rm notes.txt" goes from none to caution, and restarting
// postgresql from caution to danger. They don't lower one, so the caution for "rm *" leaves "rm
// -rf /srv" a danger.
TEST_F(CommandRiskTest, RulesFilesAddButNeverWeaken) {
    RiskRules rules = RiskRules::built_in();
    rules.add(parse_risk_rules("systemctl restart postgresql* danger restarts the database of this "
                               "host; clients lose their connections\n"
                               "rm * caution deletes files\n")
                  .rules);
    RiskContext context;
    context.paths = &paths_;
    const CommandRiskAssessor assessor(std::move(rules), context);
    // sudo is looked through before the pattern is matched, and the command in brackets goes in
    // front of the semicolon of the rule's text.
    EXPECT_EQ(assessor.assess("sudo systemctl restart postgresql").line,
              "Danger: restarts the database of this host (systemctl restart postgresql); clients "
              "lose their connections.");
    EXPECT_EQ(assessor.assess("systemctl restart nginx").level, RiskLevel::caution);
    EXPECT_EQ(assessor.assess("rm -rf /srv").level, RiskLevel::danger);
    EXPECT_EQ(assessor.assess("rm notes.txt").line, "Caution: deletes files (rm notes.txt).");
}

// Without a probe it can't be known whether /etc/new.conf exists, so the write is a danger here
// and only a caution with FakePaths. Nor can "build" be placed in a temporary directory. The
// absolute path under /tmp needs neither and stays at none.
TEST_F(CommandRiskTest, WithoutAWorkingDirectoryOrFilesRelativePathsAndSystemFilesCountAsRisky) {
    RiskContext context;  // nothing known of the place
    const CommandRiskAssessor assessor(RiskRules::built_in(), context);
    EXPECT_EQ(assessor.assess("rm -rf build").level, RiskLevel::danger);
    EXPECT_EQ(assessor.assess("echo x > /etc/new.conf").level, RiskLevel::danger);
    EXPECT_EQ(assessor.assess("echo x > /tmp/x").level, RiskLevel::none);
}

TEST(RiskContext, ARemoteSessionIsOneOverSsh) {
    testing::ScopedEnv env;
    // All three are cleared first, so the outcome doesn't depend on whether the tests themselves
    // run over SSH.
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) env.unset(name);
    EXPECT_FALSE(RiskContext::of_this_process().remote_session);
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
        testing::ScopedEnv one;
        one.set(name, "10.0.0.1 50000 10.0.0.2 22");
        EXPECT_TRUE(RiskContext::of_this_process().remote_session) << name;
    }
    // This context has a probe of the real file system, so the checks rely only on what a Unix
    // machine has: an absolute working directory and a root directory.
    const RiskContext context = RiskContext::of_this_process();
    EXPECT_THAT(context.working_directory, StartsWith("/"));
    ASSERT_NE(context.paths, nullptr);
    EXPECT_EQ(context.paths->kind("/"), PathKind::directory);
}

}  // namespace
}  // namespace tarvok
