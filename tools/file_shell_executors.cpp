// Executors of the shell, file and search tools, the REPL and PowerShell:
// each runs its operation and writes the output record as pretty JSON; an
// error becomes its message text.

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pretty_json.h"
#include "platform/process.h"
#include "runtime/bash.h"
#include "runtime/file_ops.h"
#include "runtime/search.h"
#include "runtime/tool_output_json.h"
#include "tools/executors.h"
#include "tools/repl_powershell.h"

namespace velk::tools {
namespace {

template <typename Output, typename Error>
ToolResult finish(std::expected<Output, Error> result, std::string (*to_json)(const Output&)) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return to_json(*result);
}

std::string error_text(runtime::FileError error) { return std::move(error.message); }
std::string error_text(std::string error) { return error; }

// The output text of a tool whose work is done once `result` is in (a
// file written, a command run): where memory runs out for the text, the
// error says what was done, so that it is not done twice.
template <typename Output, typename Error>
ToolResult finish_done(std::expected<Output, Error> result, std::string (*to_json)(const Output&),
                       std::string (*done)(const Output&)) {
  if (!result) return std::unexpected(error_text(std::move(result.error())));
  try {
    return to_json(*result);
  } catch (const std::bad_alloc&) {
    return std::unexpected(done(*result));
  }
}

std::string command_ran(const runtime::BashCommandOutput& output) {
  return runtime::ran_without_result(output.return_code_interpretation);
}

// A search that Ctrl-C stopped says so, as Sleep does, with how far it came
// and what it had found by then.
template <typename Output>
ToolResult finish_search(std::string_view tool, std::expected<Output, runtime::FileError> result,
                         std::string (*to_json)(const Output&)) {
  if (!result || !result->interrupted) return finish(std::move(result), to_json);
  const runtime::SearchInterruption& how = *result->interrupted;
  std::string text =
      std::string(tool) + " " + std::string(platform::interruption_words()) + " after " +
      std::to_string(how.elapsed_ms) + "ms";
  if (how.files_searched) {
    text += ", with " + std::to_string(how.files_searched->first) + " of " +
            std::to_string(how.files_searched->second) + " files searched";
  } else if (how.listing) {
    text += ", while listing the files to search";
  }
  return std::unexpected(text + "; found so far:\n" + to_json(*result));
}

// A search that left files out for want of memory says which, with what
// it found without them, so that nobody takes it for a whole answer.
std::string left_out_text(const std::vector<std::string>& files) {
  constexpr std::size_t k_named = 20;
  std::string text = "grep_search left out " + std::to_string(files.size()) +
                     (files.size() == 1 ? " file" : " files") +
                     " with a line too long to hold in the memory left: ";
  for (std::size_t i = 0; i < files.size() && i < k_named; ++i) {
    if (i > 0) text += ", ";
    text += files[i];
  }
  if (files.size() > k_named) text += ", and " + std::to_string(files.size() - k_named) + " more";
  return text;
}

}  // namespace

ToolResult run_bash(BashCommandInput input, ResultFacts* facts) {
  auto result = runtime::execute_bash(std::move(input));
  if (facts != nullptr && result) facts->exit_code = result->exit_code;
  return finish_done(std::move(result), runtime::shell_output_to_json, command_ran);
}

ToolResult run_read_file(ReadFileInput input) {
  return finish(runtime::read_text_file(input.path, input.offset, input.limit),
                runtime::read_file_output_to_json);
}

ToolResult run_write_file(WriteFileInput input, const runtime::WriteScope& writes) {
  return finish_done(runtime::write_text_file(input.path, input.content, writes),
                     runtime::write_file_output_to_json,
                     +[](const runtime::WriteFileOutput& output) {
                       return output.file_path + ": " +
                              runtime::done_without_result("the file was written");
                     });
}

ToolResult run_edit_file(EditFileInput input, const runtime::WriteScope& writes) {
  return finish_done(runtime::edit_text_file(input.path, input.old_string, input.new_string,
                                             input.replace_all.value_or(false), writes),
                     runtime::edit_file_output_to_json,
                     +[](const runtime::EditFileOutput& output) {
                       return output.file_path + ": " +
                              runtime::done_without_result("the edit was made");
                     });
}

ToolResult run_glob_search(GlobSearchInputValue input) {
  return finish_search("glob_search", runtime::glob_search_files(input.pattern, input.path),
                       runtime::glob_search_output_to_json);
}

ToolResult run_grep_search(GrepSearchInput input, ResultFacts* facts) {
  auto result = runtime::grep_search_files(input);
  if (facts != nullptr && result && result->content_matches) {
    facts->matched_lines = result->content_matches->lines;
    facts->matched_files = result->content_matches->files;
  }
  if (facts != nullptr && result && result->num_matches) facts->counted_files = result->matched_files;
  try {
    if (result && !result->interrupted && !result->left_out.empty()) {
      return std::unexpected(left_out_text(result->left_out) + "; found without them:\n" +
                             runtime::grep_search_output_to_json(*result));
    }
    return finish_search("grep_search", std::move(result), runtime::grep_search_output_to_json);
  } catch (const std::bad_alloc&) {
    // Result lines of hundreds of MiB, escaped as JSON, may not fit beside
    // themselves (a limit on memory).
    return std::unexpected("not enough memory for the output of the search");
  }
}

std::string repl_output_to_json(const ReplOutput& output) {
  platform::PrettyJsonWriter w;
  platform::PrettyObject obj = platform::begin_pretty_object(w);
  platform::write_pretty_string_field(obj, "language", output.language);
  platform::write_pretty_string_field(obj, "stdout", output.stdout_text);
  platform::write_pretty_string_field(obj, "stderr", output.stderr_text);
  platform::write_pretty_i32_field(obj, "exitCode", output.exit_code);
  platform::write_pretty_u128_field(obj, "durationMs", output.duration_ms);
  platform::end_pretty_object(obj);
  return std::move(w.out);
}

ToolResult run_repl(ReplInput input) {
  return finish_done(run_repl_code(input), repl_output_to_json, +[](const ReplOutput& output) {
    return runtime::ran_without_result(
        output.exit_code == 0 ? std::nullopt
                              : std::optional("exit_code:" + std::to_string(output.exit_code)));
  });
}

ToolResult run_powershell(PowerShellInput input) {
  std::string program;
  if (command_exists("pwsh")) {
    program = "pwsh";
  } else if (command_exists("powershell")) {
    program = "powershell";
  } else {
    return std::unexpected(
        "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)");
  }
  return finish_done(
      run_powershell_command({program, "-NoProfile", "-NonInteractive", "-Command"}, input),
      runtime::shell_output_to_json, command_ran);
}

}  // namespace velk::tools
