"""Turns of the model-service double's script, and the builds to run, shared
by the bench scripts that drive velk on a pty."""
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def builds(base=None):
    """The model double of this build, and the velk builds to measure by
    name: this one, and `base`'s when given."""
    build = os.environ.get("VELK_BUILD_DIR", os.path.join(ROOT, "build"))
    runs = [("velk", os.path.join(build, "bin", "velk"))]
    if base:
        runs.append(("base", os.path.join(base, "bin", "velk")))
    return os.path.join(build, "bin", "velk-model-double"), runs


def sse(event, data):
    return {"event": event, "data": data}


def tool_call(name, tool_input, n=1):
    """A streamed answer that asks for one call of tool `name`."""
    return {"sse": [
        sse("message_start", {"type": "message_start", "message": {
            "id": f"msg_{n}", "type": "message", "role": "assistant", "model": "claude-sonnet-4-6",
            "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 5, "output_tokens": 0}}}),
        sse("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
            "type": "tool_use", "id": f"toolu_{n}", "name": name, "input": {}}}),
        sse("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
            "type": "input_json_delta", "partial_json": json.dumps(tool_input)}}),
        sse("content_block_stop", {"type": "content_block_stop", "index": 0}),
        sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use",
                                                                 "stop_sequence": None},
                              "usage": {"output_tokens": 7}}),
        sse("message_stop", {"type": "message_stop"}),
    ]}
