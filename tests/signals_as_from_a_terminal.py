"""Runs a command with SIGINT, SIGTERM and SIGHUP at their defaults, as a
terminal's foreground job gets them, whatever this test run inherited: one
started in the background of a script ignores SIGINT, one under nohup
ignores SIGHUP, and a process keeps what it was started with.

    python tests/signals_as_from_a_terminal.py PROGRAM ARG...
"""

import os
import signal
import sys

# What goes before a command to run it so.
PREFIX = [sys.executable, os.path.abspath(__file__)]

if __name__ == "__main__":
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
    os.execvp(sys.argv[1], sys.argv[1:])
