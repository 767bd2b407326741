#include "velk-cli/tool_executor.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <new>
#include <optional>
#include <system_error>

#include "platform/json.h"
#include "platform/process.h"
#include "velk-cli/render.h"
#include "velk-cli/terminal_text.h"
#include "velk-cli/tool_display.h"

namespace velk::cli {

CliToolExecutor::CliToolExecutor(std::optional<tools::AllowedToolSet> allowed_tools, tools::ToolRegistry registry,
                                 bool emit_output)
    : CliToolExecutor(std::move(allowed_tools), std::move(registry), emit_output, std::cout, std::cerr) {}

CliToolExecutor::CliToolExecutor(std::optional<tools::AllowedToolSet> allowed_tools, tools::ToolRegistry registry,
                                 bool emit_output, std::ostream& out, std::ostream& err)
    : allowed_tools_(std::move(allowed_tools)),
      tool_registry_(std::move(registry)),
      emit_output_(emit_output),
      out_(&out),
      err_(&err) {}

namespace {

// The output a tool kept though a Ctrl-C came while it ran (or velk ended
// its command as it quit), and what came of it: the terminal shows that
// output as for a run that finished. `finished`: its command exited with a
// status of its own, not as one that the Ctrl-C ended.
struct Kept {
  std::string what;
  std::string output;
  bool finished = false;
};

// 130 is how a command says that Ctrl-C ended it (a shell gives it for a
// child that SIGINT killed).
constexpr int k_ended_by_ctrl_c = 130;

// A tool's run: the result the model gets, and the output kept, if any.
struct Run {
  std::expected<std::string, std::string> result;
  std::optional<Kept> kept;
};

// The run of a tool that a Ctrl-C came to, or whose command velk ended as
// it quit. A tool that stops at a Ctrl-C says so itself; one whose command
// it ended, whose command exited with a status of its own (it ignored the
// Ctrl-C, or stopped at it in its own way), or that finished first keeps
// what it has, and the model learns of the Ctrl-C too (so that it does not
// simply run the command again). A command velk ended as it quit is no
// finished run either, whatever status it ended with.
Run interrupted(std::string_view tool_name, platform::WorkInterrupt interrupt, bool quit,
                std::expected<std::string, std::string> result, const tools::ResultFacts& facts) {
  if (interrupt == platform::WorkInterrupt::None && !quit) return {std::move(result), {}};
  if (!result) {
    if (quit) return {std::unexpected("ended by velk as it quit: " + result.error()), {}};
    if (result.error().find("Ctrl-C") != std::string::npos) return {std::move(result), {}};
    return {std::unexpected("interrupted by Ctrl-C: " + result.error()), {}};
  }
  const std::string name = "`" + std::string(tool_name) + "`";
  const bool ended = interrupt == platform::WorkInterrupt::CommandEnded;
  const bool exited = !quit && ended && facts.exit_code && *facts.exit_code != k_ended_by_ctrl_c;
  std::string what =
      quit     ? "ended by velk as it quit, before " + name + " had finished"
      : exited ? name + " finished after the Ctrl-C, with status " + std::to_string(*facts.exit_code)
               : "interrupted by Ctrl-C " + std::string(ended ? "before " : "after ") + name + " had finished";
  std::expected<std::string, std::string> told = std::unexpected(what + "; its result:\n" + *result);
  return {std::move(told), Kept{std::move(what), std::move(*result), exited}};
}

}  // namespace

std::expected<std::string, runtime::ToolError> CliToolExecutor::execute(std::string_view tool_name,
                                                                        std::string_view input) {
  if (allowed_tools_ && !allowed_tools_->contains(tool_name)) {
    return std::unexpected(runtime::ToolError{"tool `" + std::string(tool_name) +
                                              "` is not enabled by the current --allowedTools setting"});
  }
  // Memory that runs out (a limit on memory) fails only this call, as its
  // error; a tool whose work was done (a file written, a command run) says
  // so itself. An input that cannot be held is not run.
  std::optional<platform::json::Value> value;
  try {
    auto parsed = platform::json::parse_value(input);
    if (!parsed) {
      return std::unexpected(runtime::ToolError{"invalid tool input JSON: " + parsed.error().to_string()});
    }
    value = std::move(*parsed);
  } catch (const std::bad_alloc&) {
    value.reset();
  }

  tools::ResultFacts facts;
  Run run = [&] {
    platform::InterruptibleWork work("`" + strip_control_chars(tool_name) + "`");
    auto ran = [&]() -> std::expected<std::string, std::string> {
      try {
        if (value) return tools::execute_registered_tool(tool_registry_, tool_name, *value, writes_, &facts);
      } catch (const std::bad_alloc&) {
        // As for an input that could not be held.
      }
      return std::unexpected(tools::not_enough_memory_to_run(tool_name));
    }();
    const platform::WorkInterrupt interrupt = work.take_interrupt();
    return interrupted(tool_name, interrupt, work.command_ended_on_quit(), std::move(ran), facts);
  }();
  auto& result = run.result;

  if (emit_output_) {
    const bool failed = !result && !(run.kept && run.kept->finished);
    try {
      // Written as it is, not as Markdown: what a command printed or a file
      // holds reaches the screen unchanged.
      show(tool_name,
           !run.kept ? render_tool_result(tool_name, result ? *result : result.error(),
                                          !result.has_value(), facts)
           : run.kept->finished
               ? render_finished_after_ctrl_c(tool_name, run.kept->output, run.kept->what, facts)
               : render_interrupted_result(tool_name, run.kept->output, run.kept->what, facts));
    } catch (const std::bad_alloc&) {
      // Memory ran out while the summary was made: a line says so in its
      // place. The result goes to the model all the same.
      show_unshown(tool_name, failed);
    }
  }

  if (!result) return std::unexpected(runtime::ToolError{std::move(result.error())});
  return std::move(*result);
}

void CliToolExecutor::not_run(std::string_view tool_name, std::string_view reason) {
  if (emit_output_) show(tool_name, render_tool_result(tool_name, reason, true));
}

void CliToolExecutor::show_unshown(std::string_view tool_name, bool failed) {
  try {
    show(tool_name, render_unshown_result(tool_name, failed));
  } catch (const std::bad_alloc&) {
    // Not even that fits: the result is not shown at all.
    out_->clear();
  }
}

void CliToolExecutor::show(std::string_view tool_name, std::string summary) {
  std::string line = for_terminal(std::move(summary));
  line += '\n';
  *out_ << line;
  out_->flush();
  if (!*out_) {
    // The real result goes back to the model whatever the terminal did;
    // only the display failed. Standard output that failed is reported
    // once, as velk ends (a pipe whose reader has gone needs no word).
    out_->clear();
    if (out_ != &std::cout) {
      *err_ << "warning: failed to show the result of tool `" << strip_control_chars(tool_name)
            << "`: " << std::make_error_code(std::io_errc::stream).message() << '\n';
      err_->flush();
      err_->clear();
    }
  }
}

}  // namespace velk::cli
