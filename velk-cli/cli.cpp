/*
 * Turns velk's command line into one action, runs it, and maps the outcome to an exit status.
 * velk_main first makes sure descriptors 0–2 are open and that SIGPIPE and SIGXFSZ are ignored,
 * then checks that each argument is UTF-8. run_cli hands the arguments to parse_cli_args, which
 * scans flags into a ScanState, builds the allowed tool set from settings and plugins, and picks a
 * CliAction from the first positional word. A std::visit then dispatches on that action.
 * Afterwards velk_main checks stdout for lost output and picks the final code: 128 + SIGPIPE when
 * the reader left, 1 on error, otherwise the action's status.
 */
#include "velk-cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "api/models.h"
#include "commands/definitions.h"
#include "commands/slash_commands.h"
#include "commands/suggestions.h"
#include "commands/upstream-manifests/upstream_manifests.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "plugins/discovery.h"
#include "runtime/prompt.h"
#include "runtime/settings.h"
#include "tools/registry.h"
#include "velk-cli/build_info.h"
#include "velk-cli/cli_runtime.h"
#include "velk-cli/init.h"
#include "velk-cli/login.h"
#include "velk-cli/plugin_tools.h"
#include "velk-cli/program_exit.h"
#include "velk-cli/repl.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

// Same width as "  Problem          ", so each later line of an error report lines up under the
// first line's text.
constexpr std::string_view k_report_indent = "                   ";  // 19 columns

using platform::join;

// The error is the message of the std::error_code from current_path, so callers can pass it up as
// plain text.
std::expected<fs::path, std::string> working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  return cwd;
}

void set_env(const char* name, const std::string& value) {
  // Only fails on a bad name or no memory; the names here are fixed.
  ::setenv(name, value.c_str(), 1);
}

// Results go unchecked here; failed writes set the stream's error flag, which velk_main reads
// through ferror after the run.
void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void write_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Help succeeds whether or not it could be shown: writing stops at the
// first error, and nothing is said about it.
void print_cli_help() {
  write_out(render_cli_help());
  std::fflush(stdout);
  // Clearing the flag keeps velk_main's output check from turning a failed help write into an
  // error status.
  std::clearerr(stdout);
}

// A standard descriptor left closed would go to the next file or pipe velk
// opens, and output meant for the screen would land there. Each closed one
// gets /dev/null, opened for reading only: writes still fail as they did.
void keep_standard_descriptors_taken() {
  // Descriptors are checked in order 0, 1, 2. When fd is checked the lower ones are already taken,
  // so open normally returns fd itself, and that one is kept as is.
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means closed; an open descriptor, or any other fcntl failure, leaves the slot
    // alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDONLY);
    // If /dev/null can't be opened, the slot stays closed. If open handed back some other number,
    // dup2 moves it onto fd and the spare is closed.
    if (opened < 0 || opened == fd) continue;
    ::dup2(opened, fd);
    ::close(opened);
  }
}

// Trims whitespace, then drops every leading '/', so " //foo" becomes "foo".
std::string strip_slashes(std::string_view word) {
  std::string_view text = platform::trim(word);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return std::string(text);
}

// Builds the report for a slash command that can't run outside the REPL. An unrecognized name gets
// the /help hint and up to three suggestions. A recognized command, or text that doesn't parse,
// shows the first word and points to the REPL or --resume.
std::string direct_slash_unavailable(std::span<const std::string> positional) {
  const std::string line = join(positional, " ");
  const std::optional<commands::SlashCommand> command = commands::parse_slash_command(line);
  std::string text = "Direct slash command unavailable\n  Command          /";
  if (command) {
    // Example: "velk /stauts" parses as Unrecognized, so the report names "/stauts" and lists
    // whatever suggest_slash_commands returns for "stauts".
    if (const auto* unknown = command->get<commands::SlashCommand::Unrecognized>()) {
      const std::string name = strip_slashes(unknown->name);
      text += name;
      text += "\n  Try              /help shows the full slash command map";
      const std::vector<std::string> suggestions = commands::suggest_slash_commands(name, 3);
      if (!suggestions.empty()) {
        text += "\nSuggestions";
        for (const std::string& suggestion : suggestions) text += "\n  " + suggestion;
      }
      return text;
    }
  }
  // Reached for known commands such as /status: only the first word is shown, with its leading
  // slashes stripped and one put back by the text above.
  text += strip_slashes(positional.front());
  text +=
      "\n  Try              Start `velk` to use interactive slash commands"
      "\n  Tip              Resume-safe commands also work with `velk --resume SESSION.json ...`";
  return text;
}

// velk -h, --help or /help: a run that only prints the help.
bool asks_for_help(std::span<const std::string> positional) {
  if (positional.empty()) return false;
  const std::string& first = positional.front();
  if (first == "-h" || first == "--help") return true;
  // Any word starting with '/' is parsed together with the words after it, so "/help" counts as a
  // help request just like -h.
  if (!first.starts_with('/')) return false;
  const std::optional<commands::SlashCommand> command =
      commands::parse_slash_command(join(positional, " "));
  return command && command->get<commands::SlashCommand::Help>();
}

// Only /help, /agents and /skills map to actions outside the REPL; any other slash input becomes
// an error report.
std::expected<CliAction, std::string> direct_slash_action(std::span<const std::string> positional) {
  const std::optional<commands::SlashCommand> command =
      commands::parse_slash_command(join(positional, " "));
  if (command) {
    if (command->get<commands::SlashCommand::Help>()) return CliAction{CliAction::Help{}};
    if (const auto* agents = command->get<commands::SlashCommand::Agents>()) {
      return CliAction{CliAction::Agents{agents->args}};
    }
    if (const auto* skills = command->get<commands::SlashCommand::Skills>()) {
      return CliAction{CliAction::Skills{skills->args}};
    }
  }
  return std::unexpected(direct_slash_unavailable(positional));
}

// Gathers what the flag scan has seen so far. Later flags overwrite earlier ones, except
// allowed_values, which collects every occurrence.
struct ScanState {
  // This default is replaced by parse_cli_args from VELK_PERMISSION_MODE before scanning starts.
  std::expected<PermissionMode, std::string> env_mode = PermissionMode::DangerFullAccess;
  std::optional<PermissionMode>
      flag_mode;  // last --permission-mode / --dangerously-skip-permissions
  std::optional<std::string> model;
  OutputFormat output_format = OutputFormat::Text;
  // Raw --allowedTools values, in order; build_allowed_tool_set splits and checks them later.
  std::vector<std::string> allowed_values;
  // Every word the scan didn't recognize, including unknown flags and "--resume". The first one
  // picks the subcommand.
  std::vector<std::string> positional;
  bool version = false;

  // The run's mode; the environment's error only matters when no flag set one.
  std::expected<PermissionMode, std::string> permission_mode() const {
    // Example: VELK_PERMISSION_MODE=bogus together with --permission-mode read-only gives
    // read-only; without the flag, the parse error becomes the result.
    if (flag_mode) return *flag_mode;
    return env_mode;
  }
};

std::expected<OutputFormat, std::string> parse_output_format(std::string_view value) {
  if (value == "text") return OutputFormat::Text;
  if (value == "json") return OutputFormat::Json;
  return std::unexpected("unsupported value for --output-format: " + std::string(value) +
                         " (expected text or json)");
}

// `allowed` is the set already built, or none when it is still to be built
// (after the model, as the -p road checks them).
std::expected<CliAction, std::string> prompt_action(
    const ScanState& state, std::string prompt,
    std::optional<std::optional<AllowedToolSet>> allowed = std::nullopt) {
  // Model comes first, then tools, then mode, so a missing model is reported before any tool or
  // permission error.
  auto model = resolve_model(state.model);
  if (!model) return std::unexpected(std::move(model.error()));
  // The outer optional is empty only on the -p path; the other callers pass in the set
  // parse_cli_args already built.
  if (!allowed) {
    auto built = build_allowed_tool_set(state.allowed_values);
    if (!built) return std::unexpected(std::move(built.error()));
    allowed = std::move(*built);
  }
  auto mode = state.permission_mode();
  if (!mode) return std::unexpected(std::move(mode.error()));
  return CliAction{CliAction::Prompt{std::move(prompt), std::move(*model), state.output_format,
                                     std::move(*allowed), *mode}};
}

}  // namespace

// Only the three exact words, after trimming, are accepted. The error message quotes the word as
// given, untrimmed.
std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view word) {
  const std::string_view trimmed = platform::trim(word);
  if (trimmed == "read-only") return PermissionMode::ReadOnly;
  if (trimmed == "workspace-write") return PermissionMode::WorkspaceWrite;
  if (trimmed == "danger-full-access") return PermissionMode::DangerFullAccess;
  return std::unexpected("unsupported permission mode '" + std::string(word) +
                         "'. Use read-only, workspace-write, or danger-full-access.");
}

// An unset or blank variable means danger-full-access. A failure to read the variable is an error,
// unlike in resolve_model.
std::expected<PermissionMode, std::string> permission_mode_from_env() {
  auto value = platform::read_env("VELK_PERMISSION_MODE");
  if (!value) return std::unexpected(value.error().message());
  if (!*value || platform::trim(**value).empty()) return PermissionMode::DangerFullAccess;
  return parse_permission_mode(**value);
}

std::string no_model_text() {
  return "No model specified.\n"
         "Pass `--model <id>` (for example `--model claude-opus-4-6`),\n"
         "or export the `VELK_MODEL` environment variable before launching VELK.\n"
         "\n"
         "未指定模型。请通过 `--model <id>` 参数传入模型名\n"
         "（例如 `--model claude-opus-4-6`），\n"
         "或在启动 VELK 前设置 `VELK_MODEL` 环境变量。";
}

// A flag value that is only whitespace counts as absent and falls back to VELK_MODEL. Both sources
// are trimmed before alias lookup.
std::expected<std::string, std::string> resolve_model(const std::optional<std::string>& option) {
  if (option && !platform::trim(*option).empty()) {
    return api::resolve_model_alias(platform::trim(*option));
  }
  auto env = platform::read_env("VELK_MODEL");
  // A read error on VELK_MODEL is treated like an unset variable and leads to the no-model text.
  if (env && *env && !platform::trim(**env).empty()) {
    return api::resolve_model_alias(platform::trim(**env));
  }
  return std::unexpected(no_model_text());
}

// Chain: working directory, then settings, then plugin manager config, then plugin tools with
// their names checked, then the user's values normalized against that registry. The first failure
// stops the chain and its message is returned.
std::expected<std::optional<AllowedToolSet>, std::string> build_allowed_tool_set(
    std::span<const std::string> values, PluginNotices notices) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto settings = runtime::load_settings(runtime::default_settings_loader(*cwd));
  if (!settings) return std::unexpected(std::move(settings.error().message));
  PluginManagerConfig config = build_plugin_manager_config(*cwd, runtime::config_home(), *settings);
  // Clearing the warn callback silences plugin loading notices; parse_cli_args asks for this on
  // help runs.
  if (notices == PluginNotices::Quiet) config.warn = nullptr;
  auto registry = tools::check_plugin_tool_names(plugins::load_plugin_tools(config));
  if (!registry) return std::unexpected(std::move(registry.error()));
  return tools::normalize_allowed_tools(*registry, values);
}

// Example: {"  ", ""} gives nullopt; {"list", "x"} gives "list x". Outer whitespace of the joined
// text is trimmed.
std::optional<std::string> join_optional_args(std::span<const std::string> words) {
  const std::string joined = join(words, " ");
  const std::string_view trimmed = platform::trim(joined);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first word is the session path. Every later word must be a slash command once leading
// whitespace is skipped.
std::expected<CliAction, std::string> parse_resume_args(std::span<const std::string> words) {
  if (words.empty()) return std::unexpected(std::string("missing session path for --resume"));
  CliAction::ResumeSession resume{fs::path(words.front()), {}};
  for (const std::string& word : words.subspan(1)) {
    const std::string_view text = platform::trim_start(word);
    if (text.empty() || text.front() != '/') {
      return std::unexpected(std::string("--resume trailing arguments must be slash commands"));
    }
    // The word is stored untrimmed; only the check ignores leading whitespace.
    resume.commands.push_back(word);
  }
  return CliAction{std::move(resume)};
}

// The directory defaults to the current one and the date to none; either can be replaced by a
// flag.
std::expected<CliAction, std::string> parse_system_prompt_args(std::span<const std::string> words) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  CliAction::PrintSystemPrompt action{std::move(*cwd), std::nullopt};
  // Options are read in pairs of flag and value. Example: {"--cwd", "/tmp", "--date"} sets cwd,
  // then fails on the missing date value.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& option = words[i];
    const bool has_value = i + 1 < words.size();
    if (option == "--cwd") {
      if (!has_value) return std::unexpected(std::string("missing value for --cwd"));
      action.cwd = words[i + 1];
    } else if (option == "--date") {
      if (!has_value) return std::unexpected(std::string("missing value for --date"));
      action.date = words[i + 1];
    } else {
      return std::unexpected("unknown system-prompt option: " + option);
    }
  }
  return CliAction{std::move(action)};
}

// Scans every word once: known flags fill ScanState, everything else goes to positional. -p stops
// the scan at once. After the scan, the first positional word picks the action.
std::expected<CliAction, std::string> parse_cli_args(std::span<const std::string> args) {
  ScanState state;
  // Read before the scan so a permission flag can override it; its error is kept and not raised
  // yet.
  state.env_mode = permission_mode_from_env();

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The value of a flag written as two words.
    auto next = [&](std::string_view flag) -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected("missing value for " + std::string(flag));
      // Advances the loop index, so the value word is consumed and never seen as a flag or
      // positional.
      return args[++i];
    };
    // Handles the "--flag=value" form; the value can be empty, as in "--model=".
    auto value_after = [&](std::string_view prefix) -> std::optional<std::string> {
      if (!word.starts_with(prefix)) return std::nullopt;
      return word.substr(prefix.size());
    };

    if (word == "--version" || word == "-V") {
      state.version = true;
    } else if (word == "--model") {
      auto value = next("--model");
      if (!value) return std::unexpected(std::move(value.error()));
      state.model = std::move(*value);
    } else if (auto value = value_after("--model=")) {
      state.model = std::move(*value);
    } else if (word == "--print") {
      // Only resets the format to text; it adds no other behaviour.
      state.output_format = OutputFormat::Text;
    } else if (word == "-p") {
      // Every word after -p becomes the prompt, flags included. Example: "-p hi --model x" sends
      // "hi --model x", using any model set earlier.
      const std::string prompt = join(args.subspan(i + 1), " ");
      if (platform::trim(prompt).empty()) {
        return std::unexpected(std::string("-p requires a prompt string"));
      }
      // Returns before --version and before the allowed set is built, so "-V -p hi" still runs the
      // prompt.
      return prompt_action(state, prompt);
    } else if (word == "--api-key") {
      auto value = next("--api-key");
      if (!value) return std::unexpected(std::move(value.error()));
      // The key goes straight into the process environment for later code to read; it is never
      // stored in ScanState.
      set_env("VELK_API_KEY", *value);
    } else if (auto value = value_after("--api-key=")) {
      set_env("VELK_API_KEY", *value);
    } else if (word == "--base-url") {
      auto value = next("--base-url");
      if (!value) return std::unexpected(std::move(value.error()));
      set_env("VELK_BASE_URL", *value);
    } else if (auto value = value_after("--base-url=")) {
      set_env("VELK_BASE_URL", *value);
    } else if (word == "--output-format") {
      auto value = next("--output-format");
      if (!value) return std::unexpected(std::move(value.error()));
      auto format = parse_output_format(*value);
      if (!format) return std::unexpected(std::move(format.error()));
      state.output_format = *format;
    } else if (auto value = value_after("--output-format=")) {
      auto format = parse_output_format(*value);
      if (!format) return std::unexpected(std::move(format.error()));
      state.output_format = *format;
    } else if (word == "--allowedTools" || word == "--allowed-tools") {
      // Both spellings take the next word; a missing value is reported under the --allowedTools
      // name.
      auto value = next("--allowedTools");
      if (!value) return std::unexpected(std::move(value.error()));
      state.allowed_values.push_back(std::move(*value));
    } else if (auto value = value_after("--allowedTools=")) {
      state.allowed_values.push_back(std::move(*value));
    } else if (auto value = value_after("--allowed-tools=")) {
      state.allowed_values.push_back(std::move(*value));
    } else if (word == "--permission-mode") {
      auto value = next("--permission-mode");
      if (!value) return std::unexpected(std::move(value.error()));
      auto mode = parse_permission_mode(*value);
      if (!mode) return std::unexpected(std::move(mode.error()));
      state.flag_mode = *mode;
    } else if (auto value = value_after("--permission-mode=")) {
      auto mode = parse_permission_mode(*value);
      if (!mode) return std::unexpected(std::move(mode.error()));
      state.flag_mode = *mode;
    } else if (word == "--dangerously-skip-permissions") {
      // Treated like --permission-mode danger-full-access; whichever of the two comes last wins.
      state.flag_mode = PermissionMode::DangerFullAccess;
    } else {
      // Unknown words, including dashed ones like "--resume" or "-h", stay in order for the
      // dispatch below.
      state.positional.push_back(word);
    }
  }

  // --version wins over every subcommand and skips settings and plugin loading.
  if (state.version) return CliAction{CliAction::Version{}};
  // Plugin warnings are silenced only when the run just prints help.
  const PluginNotices notices =
      asks_for_help(state.positional) ? PluginNotices::Quiet : PluginNotices::Told;
  // Built before dispatch, so a settings or plugin error ends every non-version run, help and
  // subcommands included.
  auto allowed = build_allowed_tool_set(state.allowed_values, notices);
  if (!allowed) return std::unexpected(std::move(allowed.error()));

  const std::vector<std::string>& positional = state.positional;
  // With no positional words, velk starts the REPL, which needs a model and a valid mode.
  if (positional.empty()) {
    auto model = resolve_model(state.model);
    if (!model) return std::unexpected(std::move(model.error()));
    auto mode = state.permission_mode();
    if (!mode) return std::unexpected(std::move(mode.error()));
    return CliAction{CliAction::Repl{std::move(*model), std::move(*allowed), *mode}};
  }

  const std::string& first = positional.front();
  const std::span<const std::string> rest = std::span(positional).subspan(1);
  // Only the first positional word is matched; the rest become that subcommand's arguments.
  if (first == "-h" || first == "--help") return CliAction{CliAction::Help{}};
  if (first == "agents") return CliAction{CliAction::Agents{join_optional_args(rest)}};
  if (first == "skills") return CliAction{CliAction::Skills{join_optional_args(rest)}};
  if (first == "login") return CliAction{CliAction::Login{}};
  if (first == "logout") return CliAction{CliAction::Logout{}};
  if (first == "init") return CliAction{CliAction::Init{}};
  if (first == "dump-manifests") return CliAction{CliAction::DumpManifests{}};
  if (first == "bootstrap-plan") return CliAction{CliAction::BootstrapPlan{}};
  if (first == "system-prompt") return parse_system_prompt_args(rest);
  // --resume is matched only as the first positional word; its path and commands come from the
  // words after it.
  if (first == "--resume") return parse_resume_args(rest);
  if (first == "prompt") {
    const std::string prompt = join(rest, " ");
    if (platform::trim(prompt).empty()) {
      return std::unexpected(std::string("prompt subcommand requires a prompt string"));
    }
    return prompt_action(state, prompt, std::move(*allowed));
  }
  // Passes the whole positional list, since the slash parser needs the command's arguments too.
  if (first.starts_with('/')) return direct_slash_action(positional);
  // Anything else is a one-shot prompt. Example: "velk summarize this repo" sends "summarize this
  // repo".
  return prompt_action(state, join(positional, " "), std::move(*allowed));
}

// Returns "Error", one indented line per message line, then a pointer to --help.
std::string render_error_report(std::string_view raw_message) {
  // Errors carry text from outside (a service's error body, a file's
  // content, a path): nothing in it may drive the terminal.
  const std::string cleaned = strip_control_chars(raw_message);
  const std::string_view message = cleaned;
  std::string out = "Error";
  std::size_t start = 0;
  bool first = true;
  // An empty message gives no Problem line at all. A trailing newline adds no empty line, because
  // start then equals the size and the loop ends.
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    // CRLF line endings lose their '\r', so "a\r\nb" shows as two clean lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += '\n';
    // Only the first line carries the "Problem" label; later lines use the indent of the same
    // width.
    out += first ? "  Problem          " : k_report_indent;
    out += line;
    first = false;
    start = end + 1;
  }
  out += "\n  Help             velk --help";
  return out;
}

std::string render_version_report() {
  return "VELK\n  Version          " + std::string(k_version) + "\n  Git SHA          " +
         std::string(k_git_sha) + "\n  Target           " + std::string(k_target) +
         "\n  Build date       " + std::string(k_build_date) +
         "\n\nSupport\n  Help             velk --help\n  REPL             /help";
}

// Sections are fixed tables. Rows with a description are padded to 38 columns; the slash command
// reference and the resume-safe list are filled in from the command registry.
std::string render_cli_help() {
  struct Row {
    std::string_view left;
    std::string_view description;
  };
  struct Section {
    std::string_view title;
    std::vector<Row> rows;
  };
  const Section sections[] = {
      {"Quick start",
       {{"velk", "Start the interactive REPL"},
        {"velk \"summarize this repo\"", "Run one prompt and exit"},
        {"velk prompt \"explain src/main.rs\"", "Explicit one-shot prompt"},
        {"velk --resume SESSION.json /status", "Inspect a saved session"}}},
      {"Interactive essentials",
       {{"/help", "Browse the full slash command map"},
        {"/status", "Inspect session + workspace state"},
        {"/model <name>", "Switch models mid-session"},
        {"/permissions <mode>", "Adjust tool access"},
        {"Tab", "Complete slash commands"},
        {"/vim", "Toggle modal editing"},
        {"Shift+Enter / Ctrl+J", "Insert a newline"}}},
      {"Commands",
       {{"velk dump-manifests", "Read upstream TS sources and print extracted counts"},
        {"velk bootstrap-plan", "Print the bootstrap phase skeleton"},
        {"velk agents", "List configured agents"},
        {"velk skills", "List installed skills"},
        {"velk system-prompt [--cwd PATH] [--date YYYY-MM-DD]", ""},
        {"velk login", "Start the OAuth login flow"},
        {"velk logout", "Clear saved OAuth credentials"},
        {"velk init", "Scaffold VELK.md + local files"}}},
      {"Flags",
       {{"--model MODEL", "Override the active model"},
        {"--api-key KEY", "API key for any OpenAI-compatible endpoint"},
        {"--base-url URL", "Base URL for any OpenAI-compatible endpoint"},
        {"--output-format FORMAT", "Non-interactive output: text or json"},
        {"--permission-mode MODE", "Set read-only, workspace-write, or danger-full-access"},
        {"--dangerously-skip-permissions", "Skip all permission checks"},
        {"--allowedTools TOOLS",
         "Restrict enabled tools (repeatable; comma-separated aliases supported)"},
        {"--version, -V", "Print version and build information"}}},
  };
  std::string out = "VELK CLI v" + std::string(k_version) +
                    "\n  Interactive coding assistant for the current workspace.\n\n";
  for (const Section& section : sections) {
    out += section.title;
    out += '\n';
    for (const Row& row : section.rows) {
      out += "  ";
      // A row with no description is printed unpadded, so a long left column isn't followed by
      // trailing spaces.
      if (row.description.empty()) {
        out += row.left;
      } else {
        out += platform::pad_right(row.left, 38);
        out += row.description;
      }
      out += '\n';
    }
    out += '\n';
  }
  out += "Slash command reference\n";
  out += commands::render_slash_command_help();
  out += "\n\nResume-safe commands: ";
  // Joined with commas, each shown with its usage text from the registry.
  const auto resume_safe = commands::resume_safe_slash_commands();
  for (std::size_t i = 0; i < resume_safe.size(); ++i) {
    if (i > 0) out += ", ";
    out += commands::slash_command_usage(*resume_safe[i]);
  }
  out +=
      "\nExamples\n"
      "  velk --model opus \"summarize this repo\"\n"
      "  velk --output-format json prompt \"explain src/main.rs\"\n"
      "  velk --allowedTools read,glob \"summarize Cargo.toml\"\n"
      "  velk --resume session.json /status /diff /export notes.txt\n"
      "  velk agents\n"
      "  velk /skills\n"
      "  velk login\n"
      "  velk init\n";
  return out;
}

namespace {

// The flag chooses the handler: true for agents, false for skills. Both run against the current
// working directory and print the report on success.
std::expected<int, CliError> print_definitions_report(const std::optional<std::string>& args,
                                                      bool agents) {
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(CliError{std::move(cwd.error())});
  auto report = agents ? commands::handle_agents_command(args, *cwd)
                       : commands::handle_skills_command(args, *cwd);
  if (!report) return std::unexpected(CliError{std::move(report.error().message)});
  print_shown(std::cout, *report);
  return 0;
}

// Reports its own failure on stderr and returns 1, so this path skips the "Error" report format.
int print_system_prompt(const CliAction::PrintSystemPrompt& action) {
  auto sections = action.date ? runtime::load_host_system_prompt(action.cwd, *action.date)
                              : runtime::load_host_system_prompt(action.cwd);
  // The message is stripped of control characters before it reaches the terminal.
  if (!sections) {
    write_err("failed to build system prompt: " + strip_control_chars(sections.error().message) +
              "\n");
    return 1;
  }
  // Instruction files and git output are the repository's text: shown
  // without the controls the model still receives.
  print_shown(std::cout, join(*sections, "\n\n"));
  return 0;
}

int dump_manifests() {
  // The source root is a build-time constant; resolve_upstream_paths turns it into the directory
  // that gets scanned.
  const fs::path root = commands::resolve_upstream_paths(fs::path(k_source_root));
  auto manifests = commands::extract_upstream_manifests(root);
  if (!manifests) {
    write_err("failed to extract manifests: " + manifests.error().message + "\n");
    return 1;
  }
  write_out("commands: " + std::to_string(manifests->commands.size()) +
            "\ntools: " + std::to_string(manifests->tools.size()) +
            "\nbootstrap phases: " + std::to_string(manifests->bootstrap.size()) + "\n");
  return 0;
}


}  // namespace

// Wraps the shared agents/skills printer and drops its status of 0, keeping only success or the
// error.
std::expected<void, CliError> print_agents_report(const std::optional<std::string>& args) {
  if (auto printed = print_definitions_report(args, true); !printed) {
    return std::unexpected(std::move(printed.error()));
  }
  return {};
}

std::expected<void, CliError> print_skills_report(const std::optional<std::string>& args) {
  if (auto printed = print_definitions_report(args, false); !printed) {
    return std::unexpected(std::move(printed.error()));
  }
  return {};
}

// Parse errors come back as CliError. Each action returns an exit status or a CliError, which
// velk_main turns into a report.
std::expected<int, CliError> run_cli(std::span<const std::string> args) {
  auto action = parse_cli_args(args);
  if (!action) return std::unexpected(CliError{std::move(action.error())});
  // Each branch is chosen at compile time by the action's type.
  return std::visit(
      [](auto& a) -> std::expected<int, CliError> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, CliAction::Help>) {
          print_cli_help();
          return 0;
        } else if constexpr (std::is_same_v<A, CliAction::Version>) {
          write_out(render_version_report() + "\n");
          return 0;
        } else if constexpr (std::is_same_v<A, CliAction::DumpManifests>) {
          return dump_manifests();
        } else if constexpr (std::is_same_v<A, CliAction::BootstrapPlan>) {
          std::string out;
          for (commands::BootstrapPhase phase : commands::bootstrap_phase_skeleton()) {
            out += "- " + std::string(commands::bootstrap_phase_name(phase)) + "\n";
          }
          write_out(out);
          return 0;
        } else if constexpr (std::is_same_v<A, CliAction::Agents>) {
          return print_definitions_report(a.args, true);
        } else if constexpr (std::is_same_v<A, CliAction::Skills>) {
          return print_definitions_report(a.args, false);
        } else if constexpr (std::is_same_v<A, CliAction::PrintSystemPrompt>) {
          return print_system_prompt(a);
        } else if constexpr (std::is_same_v<A, CliAction::Init>) {
          if (auto done = print_init_report(); !done) {
            return std::unexpected(CliError{std::move(done.error().message)});
          }
          return 0;
        } else if constexpr (std::is_same_v<A, CliAction::Login>) {
          if (auto done = run_login(); !done) {
            return std::unexpected(CliError{std::move(done.error().message)});
          }
          return 0;
        } else if constexpr (std::is_same_v<A, CliAction::Logout>) {
          if (auto done = run_logout(); !done) {
            return std::unexpected(CliError{std::move(done.error().message)});
          }
          return 0;
        } else if constexpr (std::is_same_v<A, CliAction::ResumeSession>) {
          return run_resume_mode(a.session_path, a.commands);
        } else if constexpr (std::is_same_v<A, CliAction::Repl>) {
          auto state = new_cli_state(a.model, a.allowed_tools, a.permission_mode);
          if (!state) return std::unexpected(std::move(state.error()));
          if (auto done = run_repl_loop(*state); !done) return std::unexpected(std::move(done.error()));
          return 0;
        } else {
          // The final branch must be Prompt; if an action type has no branch above, this assertion
          // stops the build.
          static_assert(std::is_same_v<A, CliAction::Prompt>);
          auto state = new_cli_state(a.model, a.allowed_tools, a.permission_mode);
          if (!state) return std::unexpected(std::move(state.error()));
          if (auto done = run_one_shot_prompt(*state, a.prompt, a.output_format); !done) {
            return std::unexpected(std::move(done.error()));
          }
          return 0;
        }
      },
      action->value);
}

// The order matters: descriptors are fixed before anything opens a file, and signals are set
// before any output is written.
int velk_main(int argc, char** argv) {
  keep_standard_descriptors_taken();
  // A closed pipe on standard output must not kill the process mid-report.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a limit on file size (ulimit -f) fails with EFBIG, which
  // the writer reports and cleans up after, instead of killing the
  // process halfway. Children still start with the default (spawning
  // resets every signal).
  std::signal(SIGXFSZ, SIG_IGN);
  // Runs before any early return, since both exits below go through finish_before_exit.
  prepare_program_exit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string word(argv[i]);
    // The reported index is the argv position, so the first user argument is 1.
    if (!platform::is_valid_utf8(word)) {
      write_err(render_error_report("command-line argument " + std::to_string(i) +
                                    " is not valid UTF-8") +
                "\n");
      return finish_before_exit(1);
    }
    args.push_back(std::move(word));
  }
  auto status = run_cli(args);
  // A run ended by a signal reports nothing more.
  leave_if_signalled();
  // Flushing here surfaces any buffered write error; either C stdio or iostream failing counts as
  // lost output.
  const bool output_lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::cout.fail();
  int code = 0;
  // Example: "velk ... | head -1" ends with exit status 141 where SIGPIPE is 13, and prints no
  // error report.
  if ((!status || output_lost) && stdout_reader_gone()) {
    // The reader of standard output went away (`velk … | head -1`): what
    // failed was showing, not the work, and the session is saved. End
    // quietly, with the status of a program ended by SIGPIPE.
    code = 128 + SIGPIPE;
  } else if (!status) {
    write_err(render_error_report(status.error().message) + "\n");
    code = 1;
  } else {
    code = *status;
    if (output_lost) {
      // A full disk or a limit on file size (ulimit -f, whose signal is
      // ignored) cut what was asked for: never a success.
      write_err(render_error_report(k_stdout_lost_text) + "\n");
      // A nonzero status from the action is kept; only a would-be success becomes 1.
      if (code == 0) code = 1;
    }
  }
  return finish_before_exit(code);
}

}  // namespace velk::cli
