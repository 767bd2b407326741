#!/usr/bin/env python3
"""Real source files on this machine to highlight, as "TOKEN PATH" lines.

    bench/highlight_corpus.py OUT_DIR [--per-language N] [--max-lines N]

Every file of the languages below found on the machine (by name suffix,
file name, or for files with no suffix a "#!" line), whole, identical
copies counted once; with --per-language or --max-lines, only the N
largest of each language, or files of at most N lines. Files that are not
UTF-8 are left out (a code block in an answer is UTF-8 text). Rust sources
that the Rust documentation installs only as HTML pages (rustdoc's "src"
pages) are taken out of their pages into OUT_DIR, under their page's path;
style sheets, all short, are also joined into texts of 2,000, 4,000 and
6,000 lines, written to OUT_DIR. Nothing is downloaded: what the machine
holds is what is measured.
"""
import argparse
import hashlib
import html
import os
import re
import sys

# Where the system, its packages and the toolchains installed for root
# keep their files (not scratch space, nor the project's own trees).
ROOTS = ["/usr", "/opt", "/etc", "/var", "/srv", "/home", "/root/.pyenv", "/root/.rustup", "/root/.cargo"]
SKIP = {"/var/tmp", "/var/cache"}

# code-block token: file name suffixes (a model's names for the languages;
# each is a grammar's extension, alias or name).
LANGUAGES = {
    "css": [".css"],
    "scss": [".scss"],
    "less": [".less"],
    "c": [".c"],
    "cpp": [".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx", ".h", ".inl", ".tcc", ".ipp", ".cu", ".cuh"],
    "objective-c": [".m"],
    "objective-cpp": [".mm"],
    "py": [".py", ".pyi", ".pyw"],
    "js": [".js", ".mjs", ".cjs"],
    "jsx": [".jsx"],
    "ts": [".ts", ".mts", ".cts"],
    "tsx": [".tsx"],
    "sh": [".sh", ".bash", ".bats", ".ksh"],
    "zsh": [".zsh"],
    "fish": [".fish"],
    "perl": [".pl", ".pm", ".ph"],
    "ruby": [".rb", ".rake", ".gemspec"],
    "json": [".json", ".json5", ".jsonc"],
    "jsonl": [".jsonl"],
    "yaml": [".yaml", ".yml"],
    "xml": [".xml", ".xsd", ".svg"],
    "xsl": [".xsl", ".xslt"],
    "html": [".html", ".htm", ".xhtml"],
    "md": [".md", ".markdown"],
    "rst": [".rst"],
    "asciidoc": [".adoc"],
    "cmake": [".cmake"],
    "sql": [".sql"],
    "php": [".php"],
    "tcl": [".tcl", ".tm"],
    "vim": [".vim"],
    "diff": [".patch", ".diff"],
    "makefile": [".mk", ".make"],
    "powershell": [".ps1", ".psm1", ".psd1"],
    "bat": [".bat", ".cmd"],
    "emacs-lisp": [".el"],
    "common-lisp": [".lisp", ".lsp", ".asd"],
    "scheme": [".scm"],
    "toml": [".toml"],
    "ini": [".ini"],
    "go": [".go"],
    "rs": [".rs"],
    "cs": [".cs"],
    "java": [".java"],
    "lua": [".lua"],
    "tex": [".tex", ".sty"],
    "awk": [".awk"],
    "pascal": [".pas", ".pp"],
    "ada": [".ads", ".adb"],
    "fortran-free-form": [".f90", ".f95", ".f03", ".f08"],
    "fortran-fixed-form": [".f", ".for"],
    "asm": [".s", ".S", ".asm"],
    "proto": [".proto"],
    "system-verilog": [".sv"],
    "haskell": [".hs"],
    "ocaml": [".ml", ".mli"],
    "r": [".r", ".R"],
    "systemd": [".service", ".socket", ".timer"],
    "desktop": [".desktop"],
}
# Whole file names.
NAMES = {"Makefile": "makefile", "makefile": "makefile", "GNUmakefile": "makefile",
         "CMakeLists.txt": "cmake", "Dockerfile": "docker"}
# Programs named on a "#!" line, for files with no suffix.
INTERPRETERS = {"sh": "sh", "bash": "sh", "dash": "sh", "ksh": "sh", "zsh": "zsh", "python": "py",
                "perl": "perl", "ruby": "ruby", "node": "js", "tclsh": "tcl", "wish": "tcl", "awk": "awk",
                "gawk": "awk", "make": "makefile", "fish": "fish", "php": "php", "lua": "lua"}
JOINED = {"css": [2000, 4000, 6000]}
RUSTDOC_SOURCE = re.compile(rb'<pre class="rust"><code>(.*?)</code></pre>', re.S)


def interpreter_token(head):
    """The token for a file whose first bytes are `head`, by its "#!" line."""
    if not head.startswith(b"#!"):
        return None
    words = head[2:].split(b"\n", 1)[0].split()
    if not words:
        return None
    program = os.path.basename(words[0]).decode("utf-8", "replace")
    if program == "env":
        rest = [w for w in words[1:] if not w.startswith(b"-")]
        if not rest:
            return None
        program = rest[0].decode("utf-8", "replace")
    program = re.sub(r"[0-9.]+$", "", program)
    return INTERPRETERS.get(program)


def rustdoc_source(data):
    """The Rust source a rustdoc "src" page shows, or None."""
    m = RUSTDOC_SOURCE.search(data)
    if not m:
        return None
    code = re.sub(rb"<a [^>]*data-nosnippet>[0-9]+</a>", b"", m.group(1))
    code = re.sub(rb"<[^>]*>", b"", code)
    return html.unescape(code.decode("utf-8")).encode("utf-8")


def token_for(folder, name, siblings):
    if name in NAMES:
        return NAMES[name]
    stem, suffix = os.path.splitext(name)
    if suffix == ".inc":
        # Pascal's include files, beside its units.
        return "pascal" if any(s.endswith((".pas", ".pp")) for s in siblings) else None
    if suffix == ".html" and stem.endswith(".rs") and "/src/" in folder:
        return "rustdoc"
    return BY_SUFFIX.get(suffix)


BY_SUFFIX = {s: token for token, suffixes in LANGUAGES.items() for s in suffixes}


def files(out_dir):
    """(token, lines, path, digest) of every file of the languages."""
    for root in ROOTS:
        for folder, dirs, names in os.walk(root):
            dirs[:] = sorted(d for d in dirs if os.path.join(folder, d) not in SKIP)
            for name in sorted(names):
                path = os.path.join(folder, name)
                token = token_for(folder, name, names)
                try:
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    if token is None:
                        if "." in name or os.path.getsize(path) > 4 << 20:
                            continue
                        with open(path, "rb") as f:
                            token = interpreter_token(f.read(256))
                        if token is None:
                            continue
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if token == "rustdoc":
                    data = rustdoc_source(data)
                    if data is None:
                        continue
                    token = "rs"
                    path = os.path.join(out_dir, "rustdoc", path.lstrip("/")[: -len(".html")])
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(data)
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                lines = data.count(b"\n") + (0 if data.endswith(b"\n") or not data else 1)
                yield token, lines, path, hashlib.sha1(data).digest()


def write_corpus(out_dir, per_language=None, max_lines=None):
    """The (token, path) pairs of the corpus; joined texts go to out_dir."""
    os.makedirs(out_dir, exist_ok=True)
    found = {}
    for token, lines, path, digest in files(out_dir):
        found.setdefault(token, []).append((lines, path, digest))
    corpus = []
    for token in sorted(found):
        seen = set()
        picked = []
        for lines, path, digest in sorted(found[token], key=lambda f: (-f[0], f[1])):
            if digest in seen or (max_lines is not None and lines > max_lines):
                continue
            seen.add(digest)
            picked.append((lines, path))
        corpus += [(token, path) for _, path in picked[:per_language]]
        for target in JOINED.get(token, []):
            text = b""
            for _, path in picked:
                if text.count(b"\n") >= target:
                    break
                with open(path, "rb") as f:
                    data = f.read()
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
    parser.add_argument("--per-language", type=int)
    parser.add_argument("--max-lines", type=int)
    args = parser.parse_args()
    for token, path in write_corpus(args.out_dir, args.per_language, args.max_lines):
        print(token, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
