#!/usr/bin/env python3
"""Makes the trees that bench/grep_trees.sh searches, from the source files
of this checkout (so the text is the kind a model searches):

  binary/  a 2 GiB file of random bytes (model weights, an archive) and one
           small text file
  huge/    one 3 GiB text file of source lines, none holding "velkneedle"
  source/  one 5.5 MB file of source lines

and, with --shapes, the awkward shapes real trees also hold:

  lines4/  four one-line files of 64 MiB (minified bundles), each ending
           with "velkneedle"
  line256/ one line of 256 MiB, "velkneedle" at its end
  zeros/   a 1 GiB disk image of zeros: one line (sparse)
  json/    a 512 MiB one-line JSON dump
  rare/    100 files of 1 MB of source lines (Q is rare in them)
  deep/    one 1 GiB file of source lines (every line matches "^")
  small/   20,000 files of about 2 KB

and, with --pages, pages/: 48 files of 7 MiB of source lines (every line
matches "^"), for pages deep into the content of several files.

and, with --bundles, only:

  bundles/ a node_modules tree of 200 minified one-line bundles of 1 to 8
           MiB (about 980 MB), "velkneedle" somewhere in 178 of them

usage: make_grep_trees.py [--shapes | --pages | --bundles] SOURCE_ROOT DIR
"""
import os
import random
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


def make_shapes(text, out):
    def folder(sub):
        path = os.path.join(out, sub)
        os.makedirs(path, exist_ok=True)
        return path

    # Source text as one line: the line feeds become spaces.
    flat = text.replace(b"\n", b" ")
    for k in range(4):
        with open(os.path.join(folder("lines4"), f"bundle{k}.min.js"), "wb") as f:
            write_line(f, flat, 64 << 20, b"velkneedle")
    with open(os.path.join(folder("line256"), "one.js"), "wb") as f:
        write_line(f, flat, 256 << 20, b"velkneedle")
    with open(os.path.join(folder("zeros"), "disk.img"), "wb") as f:
        f.truncate(1 << 30)
    record = b'{"id":1234,"name":"user1234","tags":["alpha","beta"],"score":99.5},'
    with open(os.path.join(folder("json"), "dump.json"), "wb") as f:
        f.write(b"[")
        block = record * 16384
        for _ in range((512 << 20) // len(block)):
            f.write(block)
        f.write(b"{}]")
    rare = folder("rare")
    for k in range(100):
        write_repeated(os.path.join(rare, f"part{k:03}.txt"), text[k * 4096:] + text[: k * 4096], 1 << 20)
    write_repeated(os.path.join(folder("deep"), "all.txt"), text, 1 << 30)
    small = folder("small")
    lines = text.splitlines(keepends=True)
    at = 0
    for k in range(20000):
        sub = os.path.join(small, f"d{k // 500:02}")
        os.makedirs(sub, exist_ok=True)
        chunk = b"".join(lines[at: at + 50])
        at = at + 50 if at + 100 < len(lines) else 0
        with open(os.path.join(sub, f"f{k:05}.txt"), "wb") as f:
            f.write(chunk)


def make_bundles(text, out):
    """node_modules/pkgNNN/dist/index.min.js: one line each of 1 to 8 MiB
    of source text, the literal at a random place in 178 of the 200."""
    flat = text.replace(b"\n", b" ")
    rng = random.Random(200)
    with_literal = set(rng.sample(range(200), 178))
    for k in range(200):
        dist = os.path.join(out, "bundles", "node_modules", f"pkg{k:03}", "dist")
        os.makedirs(dist, exist_ok=True)
        size = rng.randint(1 << 20, 8 << 20)
        start = rng.randrange(len(flat))
        body = ((flat[start:] + flat) * (size // len(flat) + 2))[:size]
        if k in with_literal:
            at = rng.randrange(size - 12)
            body = body[:at] + b" velkneedle " + body[at + 12:]
        with open(os.path.join(dist, "index.min.js"), "wb") as f:
            f.write(body + b"\n")


def make_pages(text, out):
    pages = os.path.join(out, "pages")
    os.makedirs(pages, exist_ok=True)
    for k in range(48):
        write_repeated(os.path.join(pages, f"part{k:02}.txt"), text[k * 4096:] + text[: k * 4096], 7 << 20)


def write_line(f, text, size, last):
    """One line of about `size` bytes of `text`, ending with `last`."""
    written = 0
    while written + len(text) <= size:
        f.write(text)
        written += len(text)
    f.write(last + b"\n")


def main():
    args = sys.argv[1:]
    shapes = bool(args) and args[0] == "--shapes"
    pages = bool(args) and args[0] == "--pages"
    bundles = bool(args) and args[0] == "--bundles"
    if shapes or pages or bundles:
        args = args[1:]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root, out = args
    text = source_text(root)
    if pages:
        make_pages(text, out)
        return 0
    if shapes:
        make_shapes(text, out)
        return 0
    if bundles:
        make_bundles(text, out)
        return 0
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
