/*
 * Locates a checkout of the upstream source tree and reads three of its files as plain text, line
 * by line, with no parsing of their language. find_upstream_root picks the root;
 * extract_upstream_manifests reads the commands, tools and entry files and passes each to its
 * extractor. The extractors share parse_import_names, feature_line_name and first_identifier, and
 * their results go through dedup, which keeps the first copy of an item in input order.
 */
#include "commands/upstream-manifests/upstream_manifests.h"

#include <algorithm>
#include <system_error>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::commands {
namespace fs = std::filesystem;

namespace {

// Paths are relative to the checkout root; the commands file alone decides whether a folder is
// one.
constexpr std::string_view k_commands_file = "src/commands.ts";
constexpr std::string_view k_tools_file = "src/tools.ts";
constexpr std::string_view k_entry_file = "src/entrypoints/cli.tsx";
// Folder name looked for inside the start and its ancestors.
constexpr std::string_view k_checkout_name = "tarn-code";

// A phase is added when either marker occurs anywhere in the entry text.
struct PhaseMarkers {
  BootstrapPhase phase;
  std::string_view first;
  std::string_view second;  // empty: one marker only
};

// Phases 2 to 11 and the text whose presence in the entry point adds each.
constexpr PhaseMarkers k_markers[] = {
    {BootstrapPhase::FastPathVersion, "--version", ""},
    {BootstrapPhase::StartupProfiler, "startupProfiler", ""},
    {BootstrapPhase::SystemPromptFastPath, "--dump-system-prompt", ""},
    {BootstrapPhase::ChromeMcpFastPath, "--tarn-in-chrome-mcp", ""},
    {BootstrapPhase::DaemonWorkerFastPath, "--daemon-worker", ""},
    {BootstrapPhase::BridgeFastPath, "remote-control", ""},
    {BootstrapPhase::DaemonFastPath, "args[0] === 'daemon'", ""},
    {BootstrapPhase::BackgroundSessionFastPath, "args[0] === 'ps'", "args.includes('--bg')"},
    {BootstrapPhase::TemplateFastPath,
     "args[0] === 'new' || args[0] === 'list' || args[0] === 'reply'", ""},
    {BootstrapPhase::EnvironmentRunnerFastPath, "environment-runner", ""},
};

// ASCII letters, digits, '-' and '_', so flag text such as '--x_1' is one identifier.
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Trimmed lines split at "\n", each without a final "\r".
template <typename Visit>
void for_each_trimmed_line(std::string_view text, Visit visit) {
  for (std::string_view line : platform::split_lines(text)) visit(platform::trim(line));
}

// Keeps the first of equal items, by operator==, in input order.
template <typename T>
std::vector<T> dedup(std::vector<T> items) {
  std::vector<T> out;
  for (T& item : items) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  // The error-code overload makes a missing or unreadable path read as false instead of throwing.
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string_view bootstrap_phase_name(BootstrapPhase phase) {
  switch (phase) {
    case BootstrapPhase::CliEntry: return "CliEntry";
    case BootstrapPhase::FastPathVersion: return "FastPathVersion";
    case BootstrapPhase::StartupProfiler: return "StartupProfiler";
    case BootstrapPhase::SystemPromptFastPath: return "SystemPromptFastPath";
    case BootstrapPhase::ChromeMcpFastPath: return "ChromeMcpFastPath";
    case BootstrapPhase::DaemonWorkerFastPath: return "DaemonWorkerFastPath";
    case BootstrapPhase::BridgeFastPath: return "BridgeFastPath";
    case BootstrapPhase::DaemonFastPath: return "DaemonFastPath";
    case BootstrapPhase::BackgroundSessionFastPath: return "BackgroundSessionFastPath";
    case BootstrapPhase::TemplateFastPath: return "TemplateFastPath";
    case BootstrapPhase::EnvironmentRunnerFastPath: return "EnvironmentRunnerFastPath";
    case BootstrapPhase::MainRuntime: return "MainRuntime";
  }
  return "";
}

fs::path resolve_upstream_paths(const fs::path& source_root) {
  std::error_code ec;
  // Falls back to the path as given when it cannot be made canonical.
  fs::path root = fs::canonical(source_root, ec);
  if (ec) root = source_root;
  std::optional<fs::path> parent = platform::lexical_parent(root);
  // The search starts at the parent of the source root, or at '..' when there is none.
  fs::path start = parent && !parent->empty() ? *parent : fs::path("..");
  return find_upstream_root(start);
}

fs::path find_upstream_root(const fs::path& start) {
  // Candidate order: start, the variable, the checkout folder in start and up to three ancestors,
  // then two fixed subfolders of start.
  std::vector<fs::path> candidates{start};
  // Used only when read_env yields a set value.
  if (auto upstream = platform::read_env("TARN_CODE_UPSTREAM"); upstream && *upstream) {
    candidates.emplace_back(**upstream);
  }
  fs::path dir = start;
  for (int level = 0; level < 4; ++level) {
    candidates.push_back(dir / k_checkout_name);
    std::optional<fs::path> parent = platform::lexical_parent(dir);
    // Stops early at the top of the path, where no different parent exists.
    if (!parent || parent->empty() || *parent == dir) break;
    dir = *parent;
  }
  candidates.push_back(start / "reference-source" / k_checkout_name);
  candidates.push_back(start / "vendor" / k_checkout_name);
  candidates = dedup(std::move(candidates));
  for (const fs::path& candidate : candidates) {
    if (regular_file_at(candidate / k_commands_file)) return candidate;
  }
  // With no candidate holding the commands file, start itself is returned.
  return start;
}

std::expected<UpstreamManifests, platform::IoError> extract_upstream_manifests(const fs::path& root) {
  // The first file that cannot be read ends the call with its error; nothing is extracted until
  // all three are read.
  auto commands = platform::read_utf8_file(root / k_commands_file);
  if (!commands) return std::unexpected(std::move(commands.error()));
  auto tools = platform::read_utf8_file(root / k_tools_file);
  if (!tools) return std::unexpected(std::move(tools.error()));
  auto entry = platform::read_utf8_file(root / k_entry_file);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return UpstreamManifests{extract_upstream_commands(*commands), extract_upstream_tools(*tools),
                           extract_bootstrap_plan(*entry)};
}

std::vector<UpstreamCommand> extract_upstream_commands(std::string_view text) {
  std::vector<UpstreamCommand> out;
  // Set by the list's opening line; while set, lines name internal commands until one starts with
  // ']'.
  bool internal_list = false;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (line.starts_with("export const INTERNAL_ONLY_COMMANDS = [")) {
      internal_list = true;
      return;
    }
    if (internal_list) {
      if (line.starts_with(']')) {
        internal_list = false;
      } else if (auto name = first_identifier(line)) {
        out.push_back({std::move(*name), CommandSource::InternalOnly});
      }
      return;
    }
    // No return here, so an import line can also count as feature-gated below.
    if (line.starts_with("import ")) {
      for (std::string& name : parse_import_names(line)) {
        out.push_back({std::move(name), CommandSource::Import});
      }
    }
    if (contains(line, "feature('") && contains(line, "./commands/")) {
      if (auto name = feature_line_name(line)) out.push_back({std::move(*name), CommandSource::FeatureGated});
    }
  });
  // The same name with different sources is kept once per source.
  return dedup(std::move(out));
}

std::vector<UpstreamTool> extract_upstream_tools(std::string_view text) {
  std::vector<UpstreamTool> out;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (line.starts_with("import ") && contains(line, "./tools/")) {
      for (std::string& name : parse_import_names(line)) {
        if (name.ends_with("Tool")) out.push_back({std::move(name), ToolSource::Import});
      }
    }
    if (contains(line, "feature('") && contains(line, "Tool")) {
      auto name = feature_line_name(line);
      // Feature lines also accept names ending in 'Tools'.
      if (name && (name->ends_with("Tool") || name->ends_with("Tools"))) {
        out.push_back({std::move(*name), ToolSource::FeatureGated});
      }
    }
  });
  return dedup(std::move(out));
}

std::vector<BootstrapPhase> extract_bootstrap_plan(std::string_view text) {
  // CliEntry first, MainRuntime last, and markers in table order whatever their order in the text.
  std::vector<BootstrapPhase> phases{BootstrapPhase::CliEntry};
  for (const PhaseMarkers& marker : k_markers) {
    if (contains(text, marker.first) || (!marker.second.empty() && contains(text, marker.second))) {
      phases.push_back(marker.phase);
    }
  }
  phases.push_back(BootstrapPhase::MainRuntime);
  return dedup_phases(phases);
}

std::vector<BootstrapPhase> bootstrap_phase_skeleton() {
  std::vector<BootstrapPhase> phases;
  // Every integer from 0 to MainRuntime's value, cast to a phase.
  for (int p = 0; p <= static_cast<int>(BootstrapPhase::MainRuntime); ++p) {
    phases.push_back(static_cast<BootstrapPhase>(p));
  }
  return dedup_phases(phases);
}

std::vector<BootstrapPhase> dedup_phases(const std::vector<BootstrapPhase>& phases) {
  return dedup(phases);
}

std::vector<std::string> parse_import_names(std::string_view line) {
  std::string_view rest = line.substr(std::string_view("import ").size());
  // Cuts at ' from ', so the module path never yields a name.
  if (std::size_t from = rest.find(" from "); from != std::string_view::npos) rest = rest.substr(0, from);
  rest = platform::trim(rest);
  std::vector<std::string> names;
  // Braced list: braces stripped, entries split at commas, and each entry's first word kept, so 'c
  // as d' gives 'c'.
  if (rest.starts_with('{')) {
    while (!rest.empty() && (rest.front() == '{' || rest.front() == '}')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '{' || rest.back() == '}')) rest.remove_suffix(1);
    std::size_t start = 0;
    // The <= lets the text after the last comma be read; the empty piece after a trailing comma
    // yields nothing.
    while (start <= rest.size()) {
      std::size_t comma = rest.find(',', start);
      if (comma == std::string_view::npos) comma = rest.size();
      if (auto word = first_word(platform::trim(rest.substr(start, comma - start)))) {
        names.push_back(std::move(*word));
      }
      start = comma + 1;
    }
    return names;
  }
  // Default import: the text before any comma, e.g. 'Default' from 'Default, { x }'.
  const std::string_view name = platform::trim(rest.substr(0, rest.find(',')));
  if (!name.empty()) names.emplace_back(name);
  return names;
}

std::optional<std::string> feature_line_name(std::string_view line) {
  // Text before the first '=', or the whole line without one; 'BazTools = ...' gives 'BazTools'.
  return first_identifier(platform::trim(line.substr(0, line.find('='))));
}

std::optional<std::string> first_identifier(std::string_view text) {
  auto begin = std::find_if(text.begin(), text.end(), is_identifier_char);
  // No identifier character at all, as in ' ()', gives nothing.
  if (begin == text.end()) return std::nullopt;
  auto end = std::find_if_not(begin, text.end(), is_identifier_char);
  return std::string(begin, end);
}

std::optional<std::string> first_word(std::string_view text) {
  const std::vector<std::string_view> words = platform::split_white_space(text);
  if (words.empty()) return std::nullopt;
  return std::string(words.front());
}

}  // namespace velk::commands
