#!/usr/bin/env python3
"""Makes the settings that bench/redact_settings.sh shows to `velk
system-prompt`: one working directory per shape and size, holding a
.velk.json of about that many kilobytes.

Benign shapes, what settings usually hold:
  notes     one long setting of prose, URLs and a query string
  hooks     hook commands of the usual kinds (git, npm, curl, docker)
Hostile shapes, one unit repeated (a workspace's settings come from
whatever repository was cloned):
  url-text  one word holding "://a" again and again, in a setting
  url-hook  the same word in a hook command
  config    a hook "aws" followed by "configure set" again and again
  htpasswd  a hook "htpasswd" followed by "-C htpasswd" again and again
  smb       a hook "smbclient" followed by "-U smbclient" again and again
  webhook   a setting "https://discord.com/api/x" followed by
            "://discord.com/api/x" again and again
  quoted    hook commands that quote and nest the usual way (bash -c "…",
            ssh h '…', $'…'), which the redaction reads word by word
  nested    a hook "sh -c \"sh -c 'sh -c " followed by "a \"b' " again
            and again: quotes in quotes, left open
  heredocs  a hook "bash <<E" line again and again: here-documents given to
            a shell, each holding the next
  herenest  the nested hook inside a here-document given to a shell
  hereops   a hook "cat" followed by " <<A" again and again, then a newline
            and the bodies' delimiters: here-documents of one command
  arithops  a hook "echo" followed by " $[1<<2]" again and again, then a
            newline and "echo done": bash's old arithmetic, whose "<<" is
            read as a here-document
  params    a hook "sh -c " followed by "\"${a:-" again and again:
            parameters' words in double quotes, each holding the next
  ticks     a hook "echo " followed by "\"`a \"b` " again and again:
            backquotes in double quotes, quotes inside them

usage: make_redact_settings.py DIR KB...
"""
import json
import os
import sys

NOTES = ("Run the tests before each commit; see https://example.com/docs/guide?page=2 "
         "and keep the build green. ")
HOOKS = [
    "git status --short && git diff --stat",
    "npm test -- --watch=false --reporter=dot",
    "curl -s https://api.example.com/v1/items?limit=20 | jq '.items[] | .name'",
    "docker run --rm -p 8080:80 -v $PWD:/src -w /src node:20 npm run build",
    "mkdir -p out && cp -p a b && tar -czf out/dist.tgz dist",
]
QUOTED = [
    "bash -c \"PGPASSWORD=\\$'x' psql -h db -c 'select 1'\"",
    "ssh deploy@h 'cd /srv/app && git pull --ff-only && systemctl restart app'",
    "curl -s -H 'Accept: application/json' https://api.example.com/v1/items | jq -r '.[] | \"\\(.id) \\(.name)\"'",
    "sh -c \"npm test -- --grep 'a b' --reporter=dot\" && echo \"done: $(date +%s)\"",
    "git commit -m \"chore: update\" --author='Ann <ann@example.com>'",
]


def repeated(unit, size):
    return unit * max(1, size // len(unit))


def settings(shape, size):
    if shape == "notes":
        return {"notes": repeated(NOTES, size)}
    if shape in ("hooks", "quoted"):
        commands = HOOKS if shape == "hooks" else QUOTED
        hooks, total = [], 0
        while total < size:
            hooks.append(commands[len(hooks) % len(commands)])
            total += len(hooks[-1]) + 3
        return {"hooks": {"PreToolUse": hooks}}
    if shape == "url-text":
        return {"notes": "x" + repeated("://a", size)}
    if shape == "webhook":
        return {"notes": "https://discord.com/api/x" + repeated("://discord.com/api/x", size)}
    units = {
        "url-hook": ("echo x", "://a"),
        "config": ("aws", " configure set"),
        "htpasswd": ("htpasswd", " -C htpasswd"),
        "smb": ("smbclient", " -U smbclient"),
        "nested": ("sh -c \"sh -c 'sh -c ", "a \\\"b' "),
        "heredocs": ("", "bash <<E\n"),
        "herenest": ("bash <<E\nsh -c \"sh -c 'sh -c ", "a \\\"b' "),
        "params": ("sh -c ", "\"${a:-"),
        "ticks": ("echo ", "\"`a \"b` "),
    }
    if shape == "hereops":
        ops = repeated(" <<A", size * 2 // 3)
        return {"hooks": {"PreToolUse": ["cat" + ops + "\n" + "A\n" * (len(ops) // 4)]}}
    if shape == "arithops":
        return {"hooks": {"PreToolUse": ["echo" + repeated(" $[1<<2]", size) + "\necho done"]}}
    head, unit = units[shape]
    return {"hooks": {"PreToolUse": [head + repeated(unit, size)]}}


SHAPES = ["notes", "hooks", "url-text", "url-hook", "config", "htpasswd", "smb", "webhook",
          "quoted", "nested", "heredocs", "herenest", "hereops", "arithops", "params", "ticks"]


def main():
    out = sys.argv[1]
    for kb in map(int, sys.argv[2:]):
        for shape in SHAPES:
            folder = os.path.join(out, f"{shape}-{kb}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, ".velk.json"), "w") as f:
                json.dump(settings(shape, kb * 1000), f)


if __name__ == "__main__":
    main()
