#!/usr/bin/env python3
"""converse.py TIMEOUT [EXPECT SEND]... -- COMMAND...

Runs COMMAND with pipes, and for each pair waits until its output shows
EXPECT (a regular expression) and then writes SEND and a newline. Prompts
must be answered after they appear: terminal programs flush input typed
before they turned echo off. The output is copied to standard output; a
SEND is shown as "****". Exit status: COMMAND's, or 124 when an EXPECT did
not show up in time.
"""
import os
import re
import select
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    timeout = float(args.pop(0))
    split = args.index("--")
    pairs, command = args[:split], args[split + 1:]
    steps = list(zip(pairs[0::2], pairs[1::2]))
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + timeout
    seen = b""
    shown = 0
    fd = proc.stdout.fileno()
    while True:
        if steps and re.search(steps[0][0].encode(), seen):
            proc.stdin.write(steps[0][1].encode() + b"\n")
            proc.stdin.flush()
            seen = b""
            shown = 0
            sys.stdout.write("****\n")
            steps.pop(0)
            continue
        left = deadline - time.monotonic()
        if left <= 0:
            sys.stdout.write("\n[timed out waiting for %r]\n" % (steps[0][0] if steps else "the end"))
            proc.kill()
            proc.wait()
            return 124
        ready, _, _ = select.select([fd], [], [], min(left, 0.2))
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            seen += chunk
            sys.stdout.write(seen[shown:].decode(errors="replace"))
            sys.stdout.flush()
            shown = len(seen)
    proc.stdin.close()
    try:
        rc = proc.wait(max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        proc.kill()
        return 124
    if steps:
        sys.stdout.write("\n[ended before %r]\n" % steps[0][0])
        return rc or 125
    return rc


if __name__ == "__main__":
    sys.exit(main())
