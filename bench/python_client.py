#!/usr/bin/env python3
"""The whole-process anchor of the exchange: what a client written in the reference interpreter
does for one request, with its usual libraries (the C-accelerated pickle and json, requests).
It starts, imports requests, loads the history, posts the request body of the full dialect to
the service, appends the request and the answer, and saves the history through a synced
temporary file and a rename, as zib does. bench/run times it with hyperfine beside `zib
REQUEST` against the same instant service on the same history.

    python_client.py HISTORY URL KEY REQUEST
"""

import os
import pickle
import sys

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference import save  # noqa: E402  the same synced save as the in-process phases


def main():
    path, url, key, request = sys.argv[1:5]
    with open(path, "rb") as f:
        history = pickle.load(f)
    history.append({"role": "user", "content": request})
    body = {"type": "answer", "os_type": "DEBIAN", "max_request_tokens": 8000,
            "topic": history[0]["content"], "messages": history[1:]}
    reply = requests.post(url + "v0.03", json=body, timeout=300,
                          headers={"Authorization": "Bearer " + key})
    reply.raise_for_status()
    history.append(reply.json()["message"])
    save(history, path)
    print(history[-1]["content"])


if __name__ == "__main__":
    main()
