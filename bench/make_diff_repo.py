#!/usr/bin/env python3
"""Writes a git repository into DIR whose work tree differs from its last
commit by about MB megabytes of diff: MB/2 files of 1 MiB, each line
rewritten. Deterministic.

usage: make_diff_repo.py DIR MB
"""
import os
import subprocess
import sys

MIB = 1 << 20


def write_files(dest, count, version):
    for f in range(count):
        with open(os.path.join(dest, "data-%04d.txt" % f), "w") as out:
            size = 0
            i = 0
            while size < MIB:
                line = "file %d line %d version %s %s\n" % (f, i, version, "." * 40)
                out.write(line)
                size += len(line)
                i += 1


def main():
    dest, mb = sys.argv[1], int(sys.argv[2])
    os.makedirs(dest, exist_ok=True)
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null",
               GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@example.invalid",
               GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@example.invalid")

    def git(*args):
        subprocess.run(["git", *args], cwd=dest, env=env, check=True)

    git("init", "-q", "-b", "main", ".")
    files = max(1, mb // 2)
    write_files(dest, files, "one")
    git("add", "-A")
    git("commit", "-q", "-m", "Data")
    write_files(dest, files, "two")


if __name__ == "__main__":
    main()
