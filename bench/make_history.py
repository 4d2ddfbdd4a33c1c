#!/usr/bin/env python3
"""Writes a realistic conversation history of about SIZE megabytes, pickled with protocol 4 by
this interpreter, as the program finds it after months of use: requests, answers with non-ASCII
text, shell commands the service called with their JSON-text results, a few null contents and
members the program never writes itself. The same size always gives the same file.

    make_history.py SIZE_MB OUTPUT
"""

import json
import pickle
import random
import sys

WORDS = ("the disk is full on /var partition nginx reload failed because certificate expired "
         "check journal systemctl status ssh restart firewall port 443 blocked by nftables rule "
         "memory usage swap kernel upgrade reboot required backup rsync cron mail queue postfix "
         "Prüfung Größe Verzeichnis naïve café déjà vu 日本語 のテキスト Ελληνικά русский текст "
         "emoji ✅ ⚠️ 🚀 →").split()

COMMANDS = ["df -h", "du -sh /var/* | sort -h | tail", "systemctl status nginx",
            "journalctl -u nginx --since -1h", "ss -tlnp", "free -m", "ls -la /etc/nginx",
            "apt list --upgradable", "tail -n 200 /var/log/syslog", "nft list ruleset"]


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def command_output(rng, lines):
    out = []
    for i in range(lines):
        out.append("%-20s %8d %5s %s" % (rng.choice(["/dev/vda1", "tmpfs", "/dev/sdb2", "udev"]),
                                          rng.randrange(10**9), "%d%%" % rng.randrange(100),
                                          sentence(rng, rng.randrange(2, 8))))
    return "\n".join(out) + "\n"


def exchange(rng):
    records = [{"role": "user", "content": sentence(rng, rng.randrange(5, 60))}]
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        command = rng.choice(COMMANDS)
        thoughts = sentence(rng, rng.randrange(5, 30)) if rng.random() < 0.3 else ""
        records.append({"role": "assistant", "content": thoughts,
                        "function_call": {"name": "ServerExec",
                                          "arguments": json.dumps({"command": command})}})
        result = {"stdout": command_output(rng, rng.randrange(1, 120)),
                  "stderr": "" if rng.random() < 0.8 else sentence(rng, 12)}
        records.append({"role": "function", "content": json.dumps(result), "name": "ServerExec"})
    answer = {"role": "assistant",
              "content": "\n\n".join(sentence(rng, rng.randrange(20, 120))
                                     for _ in range(rng.randrange(1, 6)))}
    if rng.random() < 0.02:
        answer["content"] = None
    if rng.random() < 0.05:
        answer["annotations"] = {"model": "m-7", "tokens": rng.randrange(10**5), "score": 0.25,
                                 "flags": [True, False, None]}
    records.append(answer)
    return records


def main():
    size = float(sys.argv[1]) * 1e6 * 1.035  # the estimate runs a little short
    rng = random.Random(int(size))
    history = [{"role": "topic", "content": "Web server of shop.example does not answer on 443"}]
    estimate = 0
    while estimate < size:
        for record in exchange(rng):
            history.append(record)
            estimate += 60 + sum(len(str(v).encode()) for v in record.values())
    with open(sys.argv[2], "wb") as out:
        pickle.dump(history, out, protocol=4)


if __name__ == "__main__":
    main()
