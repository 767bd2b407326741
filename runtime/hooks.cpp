#include "runtime/hooks.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "runtime/redact.h"
#include "runtime/settings.h"

namespace velk::runtime {
namespace {

// Environment strings are limited by the kernel (128 KiB each, and all of
// them together with the arguments); a large tool input or output must not
// keep the hook from starting. The full texts travel on stdin.
constexpr std::size_t k_max_env_value_bytes = 32 * 1024;

std::string env_value(std::string_view text) {
  if (text.size() <= k_max_env_value_bytes) return std::string(text);
  // Cut on a character boundary.
  std::size_t end = k_max_env_value_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// A hook gets this long before its process group is ended and the tool
// goes on with a warning. VELK_TEST_HOOK_TIMEOUT_MS (a positive number of
// milliseconds) shortens it for tests.
constexpr std::chrono::milliseconds k_hook_timeout{60'000};

std::chrono::milliseconds hook_timeout() {
  if (auto ms = platform::read_env_positive("VELK_TEST_HOOK_TIMEOUT_MS"))
    return std::chrono::milliseconds(*ms);
  return k_hook_timeout;
}

// Appends to a string: lets the JSON library write a value straight into
// the payload.
class AppendBuffer final : public std::streambuf {
 public:
  explicit AppendBuffer(std::string& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    out_.append(data, static_cast<std::size_t>(count));
    return count;
  }

 private:
  std::string& out_;
};

// Texts from the model or a tool may hold invalid UTF-8: replaced, never a
// throw.
void append_string(std::string& out, std::string_view text) {
  if (platform::is_valid_utf8(text)) {
    platform::json::append_quoted(out, text);
  } else {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
  }
}

// The payload, keys in byte order, written into one string sized up front:
// a tool's input or output may be tens of MiB, and under a limit on memory
// every copy of it counts. Throws std::bad_alloc when it cannot be held.
std::string build_payload(HookEvent event, std::string_view tool_name, std::string_view tool_input,
                          std::optional<std::string_view> tool_output, bool is_error) {
  using nlohmann::json;
  json input =
      json::parse(tool_input.begin(), tool_input.end(), nullptr, /*allow_exceptions=*/false);
  const bool raw = input.is_discarded();
  const std::size_t input_json_size = platform::json::quoted_size(tool_input);
  std::string payload;
  payload.reserve(160 + (raw ? input_json_size : tool_input.size()) + input_json_size +
                  platform::json::quoted_size(tool_name) +
                  (tool_output ? platform::json::quoted_size(*tool_output) : 0));
  payload += R"({"hook_event_name":")";
  payload += hook_event_text(event);
  payload += R"(","tool_input":)";
  if (raw) {
    payload += R"({"raw":)";
    append_string(payload, tool_input);
    payload += '}';
  } else {
    // Compact, keys sorted; what was read is valid UTF-8.
    AppendBuffer buffer(payload);
    std::ostream out(&buffer);
    out << input;
    if (!out) throw std::bad_alloc();
    input = nullptr;
  }
  payload += R"(,"tool_input_json":)";
  append_string(payload, tool_input);
  payload += R"(,"tool_name":)";
  append_string(payload, tool_name);
  payload += R"(,"tool_output":)";
  if (tool_output)
    append_string(payload, *tool_output);
  else
    payload += "null";
  payload += R"(,"tool_result_is_error":)";
  payload += is_error ? "true}" : "false}";
  return payload;
}

enum class Verdict { Allow, Deny, Warn, Interrupted, Quit };

struct CommandResult {
  Verdict verdict;
  std::optional<std::string> message;
};

// What a hook that could not start says.
std::string failed_to_start(HookEvent event, std::string_view shown, std::string_view tool_name,
                            std::string_view reason) {
  return std::string(hook_event_text(event)) + " hook `" + std::string(shown) +
         "` failed to start for `" + std::string(tool_name) + "`: " + std::string(reason);
}

// `payload` is lent to the child's standard input and handed back.
CommandResult run_one(HookEvent event, const std::string& command, std::string_view tool_name,
                      std::string_view tool_input, std::optional<std::string_view> tool_output,
                      bool is_error, std::string& payload) {
  platform::ProcessOptions options;
  options.argv = {"sh", "-c", command};
  options.set_environment = {
      {"HOOK_EVENT", std::string(hook_event_text(event))},
      {"HOOK_TOOL_NAME", env_value(tool_name)},
      {"HOOK_TOOL_INPUT", env_value(tool_input)},
      {"HOOK_TOOL_IS_ERROR", is_error ? "1" : "0"},
  };
  if (tool_output)
    options.set_environment.emplace_back("HOOK_TOOL_OUTPUT", env_value(*tool_output));
  else
    options.unset_environment.emplace_back("HOOK_TOOL_OUTPUT");
  options.stdin_mode = platform::StdioMode::Pipe;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  const std::chrono::milliseconds timeout = hook_timeout();
  options.timeout = timeout;

  options.stdin_data = std::move(payload);
  struct HandBack {
    std::string& to;
    std::string& from;
    ~HandBack() { to = std::move(from); }
  } hand_back{payload, options.stdin_data};
  auto run = platform::run_process(options);
  // The feedback goes to the model, which reads no more of the command
  // than the system prompt shows.
  const std::string shown = redact_command_secrets(command);
  if (!run) {
    if (platform::quitting()) return {Verdict::Quit, std::nullopt};
    return {Verdict::Warn,
            failed_to_start(event, shown, tool_name, platform::os_error_text(run.error().code))};
  }
  const std::string out =
      std::string(platform::trim(platform::captured_text(run->stdout_data, run->stdout_total)));
  const std::string err =
      std::string(platform::trim(platform::captured_text(run->stderr_data, run->stderr_total)));
  std::optional<std::string> message;
  if (!out.empty()) message = out;

  // Stopped by the user: whatever it printed stays, its status is no verdict.
  if (run->interrupted) return {Verdict::Interrupted, message};
  if (run->ended_on_quit) {
    return {Verdict::Quit, std::string(hook_event_text(event)) + " hook `" + shown +
                               "` was ended by velk as it quit"};
  }
  std::string warning;
  if (run->timed_out) {
    // Whatever status the ended group left is not the hook's verdict.
    warning = "Hook `" + shown + "` exceeded its time-out of " + std::to_string(timeout.count()) +
              " ms; allowing tool execution to continue";
  } else if (run->exit_code == 0) {
    return {Verdict::Allow, message};
  } else if (run->exit_code == 2) {
    return {Verdict::Deny, message};
  } else if (run->exit_code) {
    warning = "Hook `" + shown + "` exited with status " + std::to_string(*run->exit_code) +
              "; allowing tool execution to continue";
  } else {
    warning = "Hook `" + shown + "` was terminated by signal " +
              std::to_string(run->term_signal.value_or(0)) +
              "; allowing tool execution to continue";
  }
  if (!out.empty())
    warning += ": " + out;
  else if (!err.empty())
    warning += ": " + err;
  return {Verdict::Warn, std::move(warning)};
}

}  // namespace

std::string_view hook_event_text(HookEvent event) {
  switch (event) {
    case HookEvent::PreToolUse:
      return "PreToolUse";
    case HookEvent::PostToolUse:
      return "PostToolUse";
  }
  return "PreToolUse";
}

HookRunner hook_runner_from_settings(const HookSettings& settings) {
  return HookRunner{settings.pre_tool_use, settings.post_tool_use};
}

HookOutcome run_tool_hooks(HookEvent event, const std::vector<std::string>& commands,
                           std::string_view tool_name, std::string_view tool_input,
                           std::optional<std::string_view> tool_output, bool is_error) {
  HookOutcome outcome;
  if (commands.empty()) return outcome;
  // A payload that memory cannot hold (a limit on memory, a huge tool
  // input or output) keeps every hook from starting, as a missing shell
  // would: each says why, and the tool's result stays.
  std::optional<std::string> payload;
  try {
    payload = build_payload(event, tool_name, tool_input, tool_output, is_error);
  } catch (const std::bad_alloc&) {
  }
  for (const auto& command : commands) {
    if (platform::quitting()) {
      outcome.quit = true;
      return outcome;
    }
    CommandResult result{Verdict::Warn, std::nullopt};
    try {
      if (payload) {
        result = run_one(event, command, tool_name, tool_input, tool_output, is_error, *payload);
      } else {
        result.message = failed_to_start(event, redact_command_secrets(command), tool_name,
                                         "not enough memory to build its input");
      }
    } catch (const std::bad_alloc&) {
      result = {Verdict::Warn, failed_to_start(event, redact_command_secrets(command), tool_name,
                                               "not enough memory to run it")};
    }
    switch (result.verdict) {
      case Verdict::Allow:
        if (result.message) outcome.messages.push_back(std::move(*result.message));
        break;
      case Verdict::Warn:
        outcome.messages.push_back(std::move(*result.message));
        break;
      case Verdict::Quit:
        if (result.message) outcome.messages.push_back(std::move(*result.message));
        outcome.quit = true;
        return outcome;
      case Verdict::Interrupted:
        if (result.message) outcome.messages.push_back(std::move(*result.message));
        outcome.interrupted = true;
        return outcome;
      case Verdict::Deny:
        outcome.messages.push_back(result.message
                                       ? std::move(*result.message)
                                       : std::string(hook_event_text(event)) +
                                             " hook denied tool `" + std::string(tool_name) + "`");
        outcome.denied = true;
        return outcome;
    }
  }
  return outcome;
}

HookOutcome run_pre_tool_hooks(const HookRunner& runner, std::string_view tool_name,
                               std::string_view tool_input) {
  return run_tool_hooks(HookEvent::PreToolUse, runner.pre_tool_use, tool_name, tool_input,
                        std::nullopt, false);
}

HookOutcome run_post_tool_hooks(const HookRunner& runner, std::string_view tool_name,
                                std::string_view tool_input, std::string_view tool_output,
                                bool is_error) {
  return run_tool_hooks(HookEvent::PostToolUse, runner.post_tool_use, tool_name, tool_input,
                        tool_output, is_error);
}

}  // namespace velk::runtime
