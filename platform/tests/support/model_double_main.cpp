// velk-model-double SCRIPT.json [--log FILE]
//
// Serves the scripted replies of SCRIPT.json on 127.0.0.1 and an ephemeral
// port, prints the port on one line of standard output, and runs until it
// gets SIGTERM, SIGINT or SIGHUP. With --log, every request is appended to
// FILE as one JSON line {"method","target","headers":[[name,value],…],"body"}.
//
// Script: {"replies": [REPLY, …], "fallback": REPLY}, where REPLY holds
//   "status" (200), "headers" ({name: value}), one body form:
//     "body" (text), "json" (any JSON, written compact),
//     "sse" ([{"event": name, "data": text-or-JSON}, …]),
//     "text_stream" ([delta, …]: a whole Messages stream of one text block),
//   "framing" ("length" | "chunked" | "close"; "chunked" for sse forms),
//   "cuts" ([byte offsets]) or "cut_every" (n), "drop_after" (bytes),
//   "head_delay_ms", "piece_delay_ms", "hang_up" (true), "times" (1),
//   "endless" (true: the last piece is sent again and again).

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/tests/support/model_double.h"

namespace {

using nlohmann::json;
using velk::testing::ScriptedReply;

ScriptedReply reply_from(const json& j) {
  ScriptedReply r;
  std::vector<std::size_t> cuts;
  if (j.contains("cuts")) cuts = j.at("cuts").get<std::vector<std::size_t>>();
  if (j.contains("sse") || j.contains("text_stream")) {
    std::string body;
    if (j.contains("text_stream")) {
      body = velk::testing::text_stream(j.at("text_stream").get<std::vector<std::string>>());
    } else {
      for (const auto& frame : j.at("sse")) {
        const json& data = frame.at("data");
        body += velk::testing::sse_frame(frame.value("event", ""),
                                         data.is_string() ? data.get<std::string>() : data.dump());
      }
    }
    r = ScriptedReply::sse(body, cuts);
  } else if (j.contains("json")) {
    r = ScriptedReply::json(j.at("json").dump());
  } else if (j.contains("body")) {
    // Plain bodies keep Content-Length framing; the cuts only split the writes.
    r = ScriptedReply::sse(j.at("body").get<std::string>(), cuts);
    r.headers.clear();
    r.framing = ScriptedReply::Framing::ContentLength;
  }
  r.status = j.value("status", 200);
  if (j.contains("headers")) {
    r.headers.clear();
    for (const auto& [name, value] : j.at("headers").items())
      r.headers.emplace_back(name, value.get<std::string>());
  }
  const std::string framing = j.value("framing", "");
  if (framing == "length") r.framing = ScriptedReply::Framing::ContentLength;
  if (framing == "chunked") r.framing = ScriptedReply::Framing::Chunked;
  if (framing == "close") r.framing = ScriptedReply::Framing::CloseDelimited;
  if (j.contains("cut_every")) r.cut_every(j.at("cut_every").get<std::size_t>());
  if (j.contains("drop_after")) r.drop_after(j.at("drop_after").get<std::size_t>());
  r.head_delay = std::chrono::milliseconds(j.value("head_delay_ms", 0));
  r.piece_delay = std::chrono::milliseconds(j.value("piece_delay_ms", 0));
  r.hang_up = j.value("hang_up", false);
  r.repeat_last = j.value("endless", false);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: velk-model-double SCRIPT.json [--log FILE]\n";
    return 2;
  }
  std::string log_path;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--log") log_path = argv[i + 1];
  }
  // Block the stop signals before any thread starts so sigwait gets them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    std::ifstream in(argv[1]);
    if (!in) {
      std::cerr << "velk-model-double: cannot read " << argv[1] << "\n";
      return 2;
    }
    const json script = json::parse(in);
    velk::testing::ModelDouble server;
    if (script.contains("replies")) {
      for (const auto& entry : script.at("replies"))
        server.push(reply_from(entry), entry.value("times", 1));
    }
    if (script.contains("fallback")) server.set_fallback(reply_from(script.at("fallback")));
    std::mutex log_mu;
    if (!log_path.empty()) {
      server.on_request([&](const velk::testing::RecordedRequest& request) {
        nlohmann::ordered_json headers = nlohmann::ordered_json::array();
        for (const auto& [name, value] : request.headers) headers.push_back({name, value});
        const nlohmann::ordered_json line = {{"method", request.method},
                                             {"target", request.target},
                                             {"headers", headers},
                                             {"body", request.body}};
        std::lock_guard lock(log_mu);
        std::ofstream out(log_path, std::ios::app);
        out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
      });
    }
    std::cout << server.port() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "velk-model-double: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
