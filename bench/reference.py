#!/usr/bin/env python3
"""The reference interpreter's C-accelerated pickle and json doing what bench_driver does, on
the same file: prints "seconds peak_bytes" for one phase (load, body, save or cycle)."""

import json
import os
import pickle
import resource
import sys
import tempfile
import time

REQUEST = "Why does the web server not answer on port 443? Prüfe bitte."
ANSWER = "The firewall drops the port: nft list ruleset shows it. ✅"


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def body(history):
    return json.dumps({"type": "answer", "os_type": "DEBIAN", "max_request_tokens": 8000,
                       "topic": history[0]["content"], "messages": history[1:]})


def save(history, path):
    # The same work as the program's save: a temporary beside the file, synced, renamed.
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path) or ".")
    with os.fdopen(fd, "wb") as f:
        pickle.dump(history, f, protocol=4)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, path)


def main():
    phase, path = sys.argv[1], sys.argv[2]
    start = time.perf_counter()
    if phase == "load":
        load(path)
    elif phase in ("body", "save"):
        history = load(path)
        start = time.perf_counter()
        if phase == "body":
            body(history)
        else:
            # As bench_driver does (its save would append in place otherwise).
            history[0] = {"role": "topic", "content": history[0]["content"]}
            save(history, path)
    elif phase == "cycle":
        history = load(path)
        history.append({"role": "user", "content": REQUEST})
        body(history)
        history.append({"role": "assistant", "content": ANSWER})
        save(history, path)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print("%.6f %d" % (seconds, peak))


if __name__ == "__main__":
    main()
