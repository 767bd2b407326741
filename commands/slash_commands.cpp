/*
 * Holds the fixed 28-row command catalogue, parses a typed line into one SlashCommand variant, and
 * builds help text from the catalogue. parse_slash_command strips the leading slashes, splits the
 * rest on white space and picks the variant from the first word. Positional commands take words by
 * index, while free-text commands take the trimmed rest of the original line through
 * slash_command_remainder. Help is built by walking the categories in enum order and, within each,
 * the rows in table order, so reordering either one reorders the output. All data is constant and
 * nothing keeps state.
 */
#include "commands/slash_commands.h"

#include <array>

#include "platform/utf8.h"

namespace velk::commands {
namespace {

using C = SlashCommandCategory;

// Static storage keeps the span held by the plugin row valid for the whole program.
constexpr std::string_view k_plugin_aliases[] = {"plugins", "marketplace"};

// Builds a row without aliases. Its parameter order differs from the struct's field order: summary
// comes last here but third in SlashCommandSpec.
constexpr SlashCommandSpec spec(std::string_view name, std::optional<std::string_view> hint,
                                C category, bool resume, std::string_view summary) {
  return SlashCommandSpec{name, {}, summary, hint, category, resume};
}

constexpr auto k_none = std::nullopt;

// The array size must equal the number of rows listed. The plugin row is written out in full
// because spec() cannot attach aliases.
const std::array<SlashCommandSpec, 28> k_specs = {
    spec("help", k_none, C::CoreFlow, true, "Show available slash commands"),
    spec("status", k_none, C::CoreFlow, true, "Show current session status"),
    spec("compact", k_none, C::CoreFlow, true, "Compact local session history"),
    spec("model", "[model]", C::CoreFlow, false, "Show or switch the active model"),
    spec("permissions", "[read-only|workspace-write|danger-full-access]", C::CoreFlow, false,
         "Show or switch the active permission mode"),
    spec("clear", "[--confirm]", C::SessionsOutput, true, "Start a fresh local session"),
    spec("cost", k_none, C::CoreFlow, true, "Show cumulative token usage for this session"),
    spec("resume", "<session-path>", C::SessionsOutput, false, "Load a saved session into the REPL"),
    spec("config", "[env|hooks|model|plugins]", C::WorkspaceMemory, true,
         "Inspect VELK config files or merged sections"),
    spec("memory", k_none, C::WorkspaceMemory, true, "Inspect loaded VELK instruction memory files"),
    spec("init", k_none, C::WorkspaceMemory, true, "Create a starter VELK.md for this repo"),
    spec("diff", k_none, C::WorkspaceMemory, true, "Show git diff for current workspace changes"),
    spec("version", k_none, C::WorkspaceMemory, true, "Show CLI version and build information"),
    spec("bughunter", "[scope]", C::AutomationDiscovery, false, "Inspect the codebase for likely bugs"),
    spec("branch", "[list|create <name>|switch <name>]", C::GitGithub, false,
         "List, create, or switch git branches"),
    spec("worktree", "[list|add <path> [branch]|remove <path>|prune]", C::GitGithub, false,
         "List, add, remove, or prune git worktrees"),
    spec("commit", k_none, C::GitGithub, false, "Generate a commit message and create a git commit"),
    spec("commit-push-pr", "[context]", C::GitGithub, false,
         "Commit workspace changes, push the branch, and open a PR"),
    spec("pr", "[context]", C::GitGithub, false, "Draft or create a pull request from the conversation"),
    spec("issue", "[context]", C::GitGithub, false, "Draft or create a GitHub issue from the conversation"),
    spec("ultraplan", "[task]", C::AutomationDiscovery, false,
         "Run a deep planning prompt with multi-step reasoning"),
    spec("teleport", "<symbol-or-path>", C::WorkspaceMemory, false,
         "Jump to a file or symbol by searching the workspace"),
    spec("debug-tool-call", k_none, C::AutomationDiscovery, false,
         "Replay the last tool call with debug details"),
    spec("export", "[file]", C::SessionsOutput, true, "Export the current conversation to a file"),
    spec("session", "[list|switch <session-id>]", C::SessionsOutput, false,
         "List or switch managed local sessions"),
    SlashCommandSpec{"plugin", k_plugin_aliases, "Manage VELK plugins",
                     "[list|install <path>|enable <name>|disable <name>|uninstall <id>|update <id>]",
                     C::AutomationDiscovery, false},
    spec("agents", k_none, C::AutomationDiscovery, true, "List configured agents"),
    spec("skills", k_none, C::AutomationDiscovery, true, "List available skills"),
};

// An index past the end gives an absent value, not an empty string; for example, "/model" has one
// word, so arg(1) is absent.
std::optional<std::string> word_at(const std::vector<std::string_view>& words, std::size_t index) {
  if (index >= words.size()) return std::nullopt;
  return std::string(words[index]);
}

}  // namespace

std::string_view slash_command_category_name(SlashCommandCategory category) {
  switch (category) {
    case C::CoreFlow: return "Core flow";
    case C::WorkspaceMemory: return "Workspace & memory";
    case C::SessionsOutput: return "Sessions & output";
    case C::GitGithub: return "Git & GitHub";
    case C::AutomationDiscovery: return "Automation & discovery";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::span<const SlashCommandSpec> slash_command_specs() { return k_specs; }

// Example: "  /pr  fix  the bug " trims to "/pr  fix  the bug", and the rest is "fix  the bug"
// with its inner double spaces kept. The prefix test is a plain starts_with, so it does not check
// for a word boundary after the name.
std::optional<std::string> slash_command_remainder(std::string_view line, std::string_view name) {
  const std::string_view trimmed = platform::trim(line);
  const std::string prefix = "/" + std::string(name);
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = platform::trim(trimmed.substr(prefix.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<SlashCommand> parse_slash_command(std::string_view line) {
  std::string_view trimmed = platform::trim(line);
  // A line made only of slashes passes this check and ends up as Unrecognized with an empty name.
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::string_view body = trimmed;
  while (!body.empty() && body.front() == '/') body.remove_prefix(1);
  const std::vector<std::string_view> words = platform::split_white_space(body);
  using S = SlashCommand;
  if (words.empty()) return S{S::Unrecognized{}};
  const std::string_view word = words[0];
  auto arg = [&](std::size_t i) { return word_at(words, i); };
  // Free-text commands reread the original line so inner spacing survives; the split words would
  // lose it.
  auto rest = [&] { return slash_command_remainder(line, word); };

  if (word == "help") return S{S::Help{}};
  if (word == "status") return S{S::Status{}};
  if (word == "compact") return S{S::Compact{}};
  if (word == "commit") return S{S::Commit{}};
  if (word == "debug-tool-call") return S{S::DebugToolCall{}};
  if (word == "cost") return S{S::Cost{}};
  if (word == "memory") return S{S::Memory{}};
  if (word == "init") return S{S::Init{}};
  if (word == "diff") return S{S::Diff{}};
  if (word == "version") return S{S::Version{}};
  if (word == "model") return S{S::Model{arg(1)}};
  if (word == "permissions") return S{S::Permissions{arg(1)}};
  if (word == "resume") return S{S::Resume{arg(1)}};
  if (word == "config") return S{S::Config{arg(1)}};
  if (word == "export") return S{S::Export{arg(1)}};
  // confirm is true only when the second word is exactly "--confirm"; any later words are ignored.
  if (word == "clear") return S{S::Clear{words.size() > 1 && words[1] == "--confirm"}};
  if (word == "branch") return S{S::Branch{arg(1), arg(2)}};
  if (word == "session") return S{S::Session{arg(1), arg(2)}};
  if (word == "worktree") return S{S::Worktree{arg(1), arg(2), arg(3)}};
  // Three spellings map to one variant. The action is word 1, and every later word is rejoined
  // with single spaces, so "/plugins install my  dir" gives the target "my dir".
  if (word == "plugin" || word == "plugins" || word == "marketplace") {
    std::optional<std::string> target;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (!target) {
        target.emplace(words[i]);
      } else {
        *target += ' ';
        *target += words[i];
      }
    }
    return S{S::Plugins{arg(1), std::move(target)}};
  }
  if (word == "bughunter") return S{S::Bughunter{rest()}};
  if (word == "commit-push-pr") return S{S::CommitPushPr{rest()}};
  if (word == "pr") return S{S::Pr{rest()}};
  if (word == "issue") return S{S::Issue{rest()}};
  if (word == "ultraplan") return S{S::Ultraplan{rest()}};
  if (word == "teleport") return S{S::Teleport{rest()}};
  if (word == "agents") return S{S::Agents{rest()}};
  if (word == "skills") return S{S::Skills{rest()}};
  // The unknown word is kept so the caller can name it; it is empty only when the line held
  // nothing but slashes.
  return S{S::Unrecognized{std::string(word)}};
}

// For example, "/model [model]", or just "/help" when there is no hint.
std::string slash_command_usage(const SlashCommandSpec& spec) {
  std::string usage = "/" + std::string(spec.name);
  if (spec.argument_hint) {
    usage += ' ';
    usage += *spec.argument_hint;
  }
  return usage;
}

std::string render_slash_command_line(const SlashCommandSpec& spec) {
  std::string aliases;
  if (!spec.aliases.empty()) {
    aliases = " (aliases: ";
    for (std::size_t i = 0; i < spec.aliases.size(); ++i) {
      if (i > 0) aliases += ", ";
      aliases += '/';
      aliases += spec.aliases[i];
    }
    aliases += ')';
  }
  std::string line = "  " + slash_command_usage(spec);
  // Pad to 46 columns; a longer usage text is followed directly by the space.
  const std::size_t width = platform::count_scalars(line) - 2;
  if (width < 46) line.append(46 - width, ' ');
  line += ' ';
  line += spec.summary;
  line += aliases;
  // This marker matches the "[resume]" legend printed in the help header.
  if (spec.resume_supported) line += " [resume]";
  return line;
}

std::string render_slash_command_help() {
  std::string out =
      "Slash commands\n"
      "  Tab completes commands inside the REPL.\n"
      "  [resume] = also available via velk --resume SESSION.json";
  // Walks the enum by integer value from zero to AutomationDiscovery, which depends on the
  // enumerators being contiguous and on that one staying last; a category added after it would be
  // skipped.
  for (int c = 0; c <= static_cast<int>(C::AutomationDiscovery); ++c) {
    const auto category = static_cast<C>(c);
    // A blank line separates category blocks, and the output ends without a trailing newline.
    out += "\n\n";
    out += slash_command_category_name(category);
    for (const SlashCommandSpec& row : k_specs) {
      if (row.category != category) continue;
      out += '\n';
      out += render_slash_command_line(row);
    }
  }
  return out;
}

// The pointers refer into k_specs, which has static storage, so they stay valid after the call
// returns.
std::vector<const SlashCommandSpec*> resume_safe_slash_commands() {
  std::vector<const SlashCommandSpec*> rows;
  for (const SlashCommandSpec& row : k_specs) {
    if (row.resume_supported) rows.push_back(&row);
  }
  return rows;
}

}  // namespace velk::commands
