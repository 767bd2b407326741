#!/usr/bin/env python3
"""Makes the trees that bench/grep_trees.sh searches, from the source files
of this checkout (so the text is the kind a model searches):

  binary/  a 2 GiB file of random bytes (model weights, an archive) and one
           small text file
  huge/    one 3 GiB text file of source lines, none holding "velkneedle"
  source/  one 5.5 MB file of source lines

usage: make_grep_trees.py SOURCE_ROOT DIR
"""
import os
import sys

SUFFIXES = (".cpp", ".h", ".py", ".sh", ".md", ".txt", ".cmake")


def source_text(root):
    parts = []
    for top in sorted(os.listdir(root)):
        if top.startswith(".") or top.startswith("build") or top == "third_party":
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    with open(os.path.join(folder, name), "rb") as f:
                        parts.append(f.read())
    lines = b"".join(parts).splitlines(keepends=True)
    return b"".join(line for line in lines if b"velkneedle" not in line.lower())


def write_repeated(path, text, size):
    """`text` again and again up to about `size` bytes, ending with a whole
    line."""
    with open(path, "wb") as f:
        written = 0
        while written + len(text) <= size:
            f.write(text)
            written += len(text)
        rest = text[: size - written]
        f.write(rest[: rest.rfind(b"\n") + 1])


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, out = sys.argv[1], sys.argv[2]
    text = source_text(root)
    for sub in ("binary", "huge", "source"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    with open(os.path.join(out, "binary", "model.bin"), "wb") as f:
        for _ in range(2048):
            f.write(os.urandom(1 << 20))
    with open(os.path.join(out, "binary", "notes.txt"), "wb") as f:
        f.write(b"the velkneedle is in the notes\n")
    write_repeated(os.path.join(out, "huge", "big.txt"), text, 3 << 30)
    write_repeated(os.path.join(out, "source", "source.txt"), text, 5_500_000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
