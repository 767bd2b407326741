#!/usr/bin/env python3
"""Writes the fixtures of bench/turn_bench.sh into DIR: scripts for
velk-model-double (streamed answers, a read_file call) and saved sessions.
Deterministic.

usage: make_turn_fixtures.py DIR
"""
import json
import os
import random
import sys

MB = 1 << 20
WORDS = ("the a stream parser token buffer answer model terminal render line block code "
         "value error result session file search query delta chunk byte quick brown fox "
         "jumps over lazy dog while because although every").split()


def prose(size, rng):
    """Markdown prose of `size` bytes: paragraphs of wrapped lines, a heading
    and a bullet list now and then, some inline code and emphasis."""
    out = []
    total = 0
    n = 0
    while total < size:
        n += 1
        if n % 7 == 0:
            block = "## Section %d\n\n" % n
        elif n % 5 == 0:
            block = "".join("- item %d with `code` and **bold** words\n" % i for i in range(4)) + "\n"
        else:
            lines = []
            for _ in range(rng.randint(2, 6)):
                words = [rng.choice(WORDS) for _ in range(rng.randint(8, 14))]
                if rng.random() < 0.2:
                    words[rng.randrange(len(words))] = "`value_%d`" % rng.randrange(100)
                if rng.random() < 0.2:
                    words[rng.randrange(len(words))] = "*emphasis*"
                lines.append(" ".join(words))
            block = "\n".join(lines) + "\n\n"
        out.append(block)
        total += len(block)
    return "".join(out)[:size]


def cut(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


def write(path, value, compact=False):
    with open(path, "w") as f:
        if compact:
            json.dump(value, f, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        else:
            json.dump(value, f)


def anthropic(deltas):
    return {"fallback": {"text_stream": deltas}}


def openai(deltas):
    frames = []
    for d in deltas:
        frames.append({"data": {"id": "chatcmpl-bench", "object": "chat.completion.chunk",
                                "created": 1700000000, "model": "gpt-4o",
                                "choices": [{"index": 0, "delta": {"content": d},
                                             "logprobs": None, "finish_reason": None}]}})
    frames.append({"data": {"id": "chatcmpl-bench", "object": "chat.completion.chunk",
                            "created": 1700000000, "model": "gpt-4o",
                            "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                            "usage": {"prompt_tokens": 10, "completion_tokens": len(deltas)}}})
    frames.append({"data": "[DONE]"})
    return {"fallback": {"sse": frames}}


def tool_call_stream(name, arguments):
    def frame(event, data):
        return {"event": event, "data": data}
    return {"sse": [
        frame("message_start", {"type": "message_start", "message": {
            "id": "msg_tool", "type": "message", "role": "assistant", "content": [],
            "model": "claude-sonnet-4-6", "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 1}}}),
        frame("content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "tool_use", "id": "toolu_bench",
                                                        "name": name, "input": {}}}),
        frame("content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "input_json_delta",
                                                "partial_json": json.dumps(arguments)}}),
        frame("content_block_stop", {"type": "content_block_stop", "index": 0}),
        frame("message_delta", {"type": "message_delta",
                                "delta": {"stop_reason": "tool_use", "stop_sequence": None},
                                "usage": {"output_tokens": 5}}),
        frame("message_stop", {"type": "message_stop"}),
    ]}


def session(size, rng):
    """A saved conversation of about `size` bytes: turns of a question, a
    read_file call, its long result and an answer."""
    text = prose(64 * 1024, rng)
    messages = []
    total = 0
    turn = 0
    while total < size:
        turn += 1
        result = text[rng.randrange(0, 16 * 1024):] * 2
        usage = {"cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                 "input_tokens": 1000 + turn, "output_tokens": 200}
        messages += [
            {"blocks": [{"text": "question %d: what does file %d say?" % (turn, turn),
                         "type": "text"}], "role": "user"},
            {"blocks": [{"id": "toolu_%d" % turn, "input": json.dumps({"path": "f%d.txt" % turn}),
                         "name": "read_file", "type": "tool_use"}],
             "role": "assistant", "usage": usage},
            {"blocks": [{"is_error": False, "output": result, "tool_name": "read_file",
                         "tool_use_id": "toolu_%d" % turn, "type": "tool_result"}], "role": "user"},
            {"blocks": [{"text": text[:rng.randrange(1000, 8000)], "type": "text"}],
             "role": "assistant", "usage": usage},
        ]
        total += len(result) + 9000
    return {"messages": messages, "version": 1}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20260126)
    answer = prose(10 * MB, rng)

    write(os.path.join(out, "prose_100.json"), anthropic(cut(answer, 100)))
    write(os.path.join(out, "prose_16.json"), anthropic(cut(answer, 16)))
    write(os.path.join(out, "openai_100.json"), openai(cut(answer, 100)))
    one_line = ("lorem ipsum dolor sit amet " * (10 * MB // 27 + 1))[:10 * MB]
    for mb in (1.25, 2.5, 5, 10):
        write(os.path.join(out, "line_%s.json" % mb), anthropic(cut(one_line[:int(mb * MB)], 100)))
    write(os.path.join(out, "hi.json"), anthropic(["Hello! How can I help you today?"]))

    big = os.path.join(out, "big.txt")
    with open(big, "w") as f:
        f.write(prose(40 * MB, rng))
    write(os.path.join(out, "read_file.json"), {
        "replies": [tool_call_stream("read_file", {"path": big})],
        "fallback": {"text_stream": ["The file is long prose."]}})

    for mb in (50, 100):
        write(os.path.join(out, "session_%d.json" % mb), session(mb * MB, rng), compact=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
