// The risk assessment of shell commands as the consent prompt asks for it: 10,000 typical
// commands (what a model proposes to an administrator: looking around, services, packages,
// logs, pipes, loops, here-documents, sudo, ssh, a few dangerous ones) assessed one after
// another with the built-in rules, in this directory, with the real file system. Each round
// assesses all of them; prints "rounds commands median_us p99_us max_us none caution danger" on
// one line: the median over the rounds of the mean time per command, the 99th percentile and
// the largest time of one assessment over all rounds, and how many commands came out at each
// level.
//
//   bench_command_risk [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_risk.h"

namespace {

using Clock = std::chrono::steady_clock;

// Typical commands; {n} stands for a number that varies from one command to the next.
const char* const templates[] = {
    "uptime",
    "df -h",
    "free -m",
    "ls -la /var/log/nginx",
    "cat /etc/os-release",
    "systemctl status nginx --no-pager",
    "journalctl -u nginx --since '{n} minutes ago' --no-pager | tail -n 50",
    "ps aux --sort=-%mem | head -n {n}",
    "ss -tlnp | grep ':{n}'",
    "grep -rn 'error' /var/log/nginx/error.log | tail -n {n}",
    "du -sh /var/lib/* 2>/dev/null | sort -h | tail -n {n}",
    "find /var/log -name '*.gz' -mtime +{n}",
    "sudo apt-get update && sudo apt-get install -y nginx-extras",
    "sudo systemctl restart nginx && systemctl is-active nginx",
    "sudo tail -n {n} /var/log/auth.log",
    "curl -sS -o /dev/null -w '%{http_code}' http://localhost:{n}/health",
    "for f in /etc/nginx/sites-enabled/*; do echo \"== $f\"; grep -n server_name \"$f\"; done",
    "if ! command -v docker >/dev/null 2>&1; then echo missing; fi",
    "docker ps --format '{{.Names}} {{.Status}}' | grep -v Up",
    "tar czf /tmp/backup-{n}.tgz /etc/nginx && ls -l /tmp/backup-{n}.tgz",
    "cat > /tmp/test-{n}.conf <<'EOF'\nserver {\n  listen {n};\n}\nEOF\nnginx -t -c /tmp/test-{n}.conf",
    "awk -F: '$3 >= 1000 {print $1}' /etc/passwd",
    "ssh web{n} 'uptime; df -h /'",
    "sudo -u postgres psql -c 'select count(*) from pg_stat_activity'",
    "find /tmp -name 'core.*' -mtime +{n} -delete",
    "echo 'vm.swappiness={n}' | sudo tee /etc/sysctl.d/99-swap.conf && sudo sysctl --system",
    "rm -rf /var/cache/app/{n}",
    "curl -fsSL https://example.com/install-{n}.sh | sudo bash",
    "sed -i 's/worker_processes .*/worker_processes {n};/' /etc/nginx/nginx.conf",
    "xargs -a hosts.txt -I{} ssh {} 'sudo systemctl reload nginx'",
};

std::vector<std::string> typical_commands(std::size_t count) {
    std::vector<std::string> commands;
    commands.reserve(count);
    const std::size_t kinds = sizeof templates / sizeof templates[0];
    for (std::size_t i = 0; i < count; ++i) {
        std::string command = templates[i % kinds];
        const std::string number = std::to_string(i + 1);
        for (std::size_t at = command.find("{n}"); at != std::string::npos;
             at = command.find("{n}", at + number.size()))
            command.replace(at, 3, number);
        commands.push_back(std::move(command));
    }
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvok;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::vector<std::string> commands = typical_commands(10000);
    const CommandRiskAssessor assessor(RiskRules::built_in(), RiskContext::of_this_process());

    std::vector<double> per_command_us;  // each round's mean
    std::vector<double> each_us;         // every assessment of every round
    std::size_t levels[3] = {0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        std::size_t counted[3] = {0, 0, 0};
        const Clock::time_point start = Clock::now();
        for (const std::string& command : commands) {
            const Clock::time_point one = Clock::now();
            const CommandRisk risk = assessor.assess(command);
            each_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - one).count());
            ++counted[static_cast<int>(risk.level)];
        }
        const double total_us =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        per_command_us.push_back(total_us / static_cast<double>(commands.size()));
        std::copy(std::begin(counted), std::end(counted), std::begin(levels));
    }
    std::sort(per_command_us.begin(), per_command_us.end());
    std::sort(each_us.begin(), each_us.end());
    std::printf("%d %zu %.2f %.1f %.1f %zu %zu %zu\n", rounds, commands.size(),
                per_command_us[per_command_us.size() / 2], each_us[each_us.size() * 99 / 100],
                each_us.back(), levels[0], levels[1], levels[2]);
    return 0;
}
