#!/usr/bin/env python3
"""Real source files on this machine to highlight, as "TOKEN PATH" lines.

    bench/highlight_corpus.py OUT_DIR [--per-language N] [--max-lines N]

For each language below, the N largest files (by lines, at most MAX-LINES
lines, identical copies counted once) found under the system folders, and
for languages whose files are all short (style sheets), files joined into
texts of 2,000, 4,000 and 6,000 lines, written to OUT_DIR. Nothing is
downloaded: what the machine holds is what is measured.
"""
import argparse
import hashlib
import os
import sys

ROOTS = ["/usr", "/etc", "/opt", "/root", "/var/lib"]
SKIP = {"/proc", "/sys", "/dev", "/work", "/tmp"}

# code-block token: file name suffixes
LANGUAGES = {
    "css": [".css"],
    "c": [".c"],
    "cpp": [".cc", ".hpp", ".h"],
    "py": [".py"],
    "js": [".js", ".mjs"],
    "sh": [".sh", ".bash"],
    "perl": [".pl", ".pm"],
    "json": [".json"],
    "yaml": [".yaml", ".yml"],
    "xml": [".xml"],
    "html": [".html"],
    "md": [".md"],
    "cmake": [".cmake"],
    "sql": [".sql"],
    "php": [".php"],
    "tcl": [".tcl"],
    "vim": [".vim"],
    "diff": [".patch", ".diff"],
    "makefile": [".mk"],
    "powershell": [".ps1"],
    "bat": [".bat"],
    "lisp": [".el"],
    "toml": [".toml"],
    "go": [".go"],
    "rs": [".rs"],
    "cs": [".cs"],
    "tex": [".tex"],
}
JOINED = {"css": [2000, 4000, 6000]}


def candidates():
    by_suffix = {}
    for token, suffixes in LANGUAGES.items():
        for s in suffixes:
            by_suffix[s] = token
    found = {token: [] for token in LANGUAGES}
    for root in ROOTS:
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if os.path.join(folder, d) not in SKIP]
            for name in files:
                token = by_suffix.get(os.path.splitext(name)[1])
                if not token:
                    continue
                path = os.path.join(folder, name)
                try:
                    if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) > 4 << 20:
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                found[token].append((data.count(b"\n"), path, data))
    return found


def write_corpus(out_dir, per_language=12, max_lines=6000):
    """The (token, path) pairs of the corpus; joined texts go to out_dir."""
    os.makedirs(out_dir, exist_ok=True)
    corpus = []
    for token, files in candidates().items():
        seen = set()
        picked = []
        # A fence line inside would end the code block early.
        files = [f for f in files if f[0] <= max_lines and b"```" not in f[2] and b"~~~" not in f[2]]
        for lines, path, data in sorted(files, key=lambda f: (-f[0], f[1])):
            digest = hashlib.sha1(data).digest()
            if digest in seen:
                continue
            seen.add(digest)
            picked.append((lines, path, data))
        corpus += [(token, path) for _, path, _ in picked[:per_language]]
        for target in JOINED.get(token, []):
            text = b""
            for _, _, data in picked:
                if text.count(b"\n") >= target:
                    break
                text += data if data.endswith(b"\n") else data + b"\n"
            kept = b"\n".join(text.split(b"\n")[:target]) + b"\n"
            path = os.path.join(out_dir, f"joined-{target}.{token}")
            with open(path, "wb") as f:
                f.write(kept)
            corpus.append((token, path))
    return corpus


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir")
    parser.add_argument("--per-language", type=int, default=12)
    parser.add_argument("--max-lines", type=int, default=6000)
    args = parser.parse_args()
    for token, path in write_corpus(args.out_dir, args.per_language, args.max_lines):
        print(token, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
