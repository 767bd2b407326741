#!/usr/bin/env python3
"""Makes trees shaped like two folders of a kernel's source, from the
source lines of this checkout: many folders of C files of short lines, for
searches under a limit on memory.

  fs/           60 folders, 1,800 files of 4 to 60 KB (about 55 MB);
                "EXPORT_SYMBOL_GPL(name);" in 120 of them, 1 to 6 times
  drivers/net/  a tree two deep, 4,800 files of 4 to 90 KB (about 220 MB);
                "netdev_err(" in 1,500 of them

The same seed gives the same trees.

usage: make_kernel_tree.py SOURCE_ROOT DIR
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_grep_trees import source_text  # noqa: E402


def make_tree(lines, out, folders, files, sizes, literal, marked, rng):
    names = [f"part{k:02}" for k in range(folders)]
    chosen = set(rng.sample(range(files), marked))
    at = 0
    for k in range(files):
        folder = os.path.join(out, names[k % folders])
        if k % 7 == 3:
            folder = os.path.join(folder, f"sub{k % 5}")
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(*sizes)
        body = []
        got = 0
        while got < size:
            line = lines[at]
            at = (at + 1) % len(lines)
            body.append(line)
            got += len(line)
        if k in chosen:
            for _ in range(rng.randint(1, 6)):
                body.insert(rng.randrange(len(body)), literal + b"(name_%d);\n" % k)
        suffix = ".h" if k % 9 == 0 else ".c"
        with open(os.path.join(folder, f"file{k:04}{suffix}"), "wb") as f:
            f.write(b"".join(body))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, out = sys.argv[1:]
    # Only the lines put in hold the literals (this script holds them).
    lines = [line for line in source_text(root).splitlines(keepends=True)
             if b"EXPORT_SYMBOL" not in line and b"netdev_" not in line]
    rng = random.Random(62)
    make_tree(lines, os.path.join(out, "fs"), 60, 1800, (4_000, 60_000), b"EXPORT_SYMBOL_GPL",
              120, rng)
    make_tree(lines, os.path.join(out, "drivers", "net"), 80, 4800, (4_000, 90_000),
              b"netdev_err", 1500, rng)
    return 0


if __name__ == "__main__":
    sys.exit(main())
