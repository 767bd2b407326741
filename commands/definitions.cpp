/*
 * Finds agent and skill definitions on disk and renders the /agents and /skills reports. Root
 * discovery walks from the working directory up to the filesystem root, then adds the user-level
 * folders and, for skills, a bundled folder, keeping only existing directories; that order is the
 * precedence. Loading reads each root in turn, takes names from TOML fields or Markdown front
 * matter with file names as fallback, and marks any name an earlier root already gave as shadowed.
 * The handlers classify the argument first and touch the filesystem only for a report; any listing
 * or read error fails the whole command.
 */
#include "commands/definitions.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::commands {
namespace fs = std::filesystem;
using platform::IoError;

namespace {

// Report order of the groups; render_report prints only definitions whose source is in this list.
constexpr DefinitionSource k_all_sources[] = {
    DefinitionSource::ProjectCodex, DefinitionSource::ProjectVelk, DefinitionSource::UserCodexHome,
    DefinitionSource::UserCodex,    DefinitionSource::UserVelk,    DefinitionSource::Bundled,
};

// A variable that is set and valid text; anything else counts as unset.
std::optional<fs::path> env_dir(std::string_view name) {
  auto value = platform::read_env(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(**value);
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home);
}

// The working directory and each of its ancestors up to the root.
std::vector<fs::path> self_and_ancestors(const fs::path& cwd) {
  std::vector<fs::path> dirs;
  fs::path dir = cwd;
  // Nearest first, so a project folder beats its parents. The walk stops on no parent, an empty
  // one or one equal to the directory itself, the last being how a root that is its own parent
  // ends it.
  while (true) {
    dirs.push_back(dir);
    std::optional<fs::path> parent = platform::lexical_parent(dir);
    if (!parent || parent->empty() || *parent == dir) break;
    dir = *parent;
  }
  return dirs;
}

// Directory entries in the order the system lists them.
std::expected<std::vector<fs::directory_entry>, IoError> list_dir(const fs::path& dir) {
  // Any error, on opening or while stepping, drops the entries read so far and reports the
  // directory.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(platform::io_error_from_errno(ec.value(), dir));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(platform::io_error_from_errno(ec.value(), dir));
    entries.push_back(*it);
  }
  // An increment that fails can end the iteration, leaving the loop by its condition before the
  // check inside it; this catches that case.
  if (ec) return std::unexpected(platform::io_error_from_errno(ec.value(), dir));
  return entries;
}

// The error_code overload: a missing or unreadable path gives false instead of throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string lossy(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

// Sorts one root's definitions by name, then marks those whose name (ASCII
// lower case) an earlier root already gave.
template <typename Definition>
void append_root_definitions(std::vector<Definition> found, std::vector<Definition>& out,
                             std::vector<std::pair<std::string, DefinitionSource>>& seen) {
  // Byte order, so "Deploy" sorts before "deploy"; as both lower to "deploy", the second is
  // shadowed by its own root's source. Roots themselves keep discovery order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Definition& a, const Definition& b) { return a.name < b.name; });
  for (Definition& definition : found) {
    const std::string key = platform::ascii_lower(definition.name);
    // A linear search of every earlier key; the pair keeps the source of the root that first gave
    // the name.
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == key; });
    if (it != seen.end()) {
      definition.shadowed_by = it->second;
    } else {
      seen.emplace_back(key, definition.source);
    }
    out.push_back(std::move(definition));
  }
}

// Present fields joined with a middle dot: name "review" with description "Checks diffs" and
// nothing else gives "review · Checks diffs".
std::string agent_details(const AgentDefinition& agent) {
  std::vector<std::string_view> parts{agent.name};
  if (agent.description) parts.push_back(*agent.description);
  if (agent.model) parts.push_back(*agent.model);
  if (agent.model_reasoning_effort) parts.push_back(*agent.model_reasoning_effort);
  return platform::join(parts, " \u00b7 ");
}

std::string skill_details(const SkillDefinition& skill) {
  std::vector<std::string_view> parts{skill.name};
  if (skill.description) parts.push_back(*skill.description);
  if (skill.origin == SkillOrigin::LegacyCommand) parts.push_back("legacy /commands");
  return platform::join(parts, " \u00b7 ");
}

template <typename Definition, typename Details>
std::string render_report(const std::vector<Definition>& definitions, std::string_view title,
                          std::string_view count_word, std::string_view empty_text,
                          Details details) {
  // No definitions at all: only the empty text, without title or count.
  if (definitions.empty()) return std::string(empty_text);
  // Shadowed entries are listed but not counted.
  const auto active = std::count_if(definitions.begin(), definitions.end(),
                                    [](const Definition& d) { return !d.shadowed_by; });
  std::string out = std::string(title) + "\n  " + std::to_string(active) + " " +
                    std::string(count_word) + "\n\n";
  // Groups by source in k_all_sources order, printing a header only for a source with entries;
  // roots sharing a source, such as .velk folders at two levels, fall under one header in root
  // order.
  for (DefinitionSource source : k_all_sources) {
    bool any = false;
    for (const Definition& definition : definitions) {
      if (definition.source != source) continue;
      if (!any) {
        out += definition_source_label(source);
        out += ":\n";
      }
      any = true;
      out += "  ";
      if (definition.shadowed_by) {
        out += "(shadowed by ";
        out += definition_source_label(*definition.shadowed_by);
        out += ") ";
      }
      out += details(definition);
      out += '\n';
    }
    if (any) out += '\n';
  }
  // Drops the blank line after the last group.
  out.resize(platform::trim_end(out).size());
  return out;
}

enum class ArgumentAction { Report, Usage };

// The argument is trimmed first: none, blank or "list" asks for the report; "help", "-h" or
// "--help" for plain usage; any other text for usage that names it, so "/agents foo" shows
// "Unexpected foo".
std::pair<ArgumentAction, std::optional<std::string>> classify_argument(
    std::optional<std::string_view> argument) {
  const std::string_view text = argument ? platform::trim(*argument) : std::string_view{};
  if (text.empty() || text == "list") return {ArgumentAction::Report, std::nullopt};
  if (text == "help" || text == "-h" || text == "--help") return {ArgumentAction::Usage, std::nullopt};
  return {ArgumentAction::Usage, std::string(text)};
}

std::string usage_block(std::string_view title, std::string_view command,
                        std::string_view sources, std::optional<std::string_view> unexpected) {
  std::string out = std::string(title) + "\n  Usage            /" + std::string(command) +
                    "\n  Direct CLI       velk " + std::string(command) +
                    "\n  Sources          " + std::string(sources);
  if (unexpected) out += "\n  Unexpected       " + std::string(*unexpected);
  return out;
}

}  // namespace

std::string_view definition_source_label(DefinitionSource source) {
  switch (source) {
    case DefinitionSource::ProjectCodex: return "Project (.codex)";
    case DefinitionSource::ProjectVelk: return "Project (.velk)";
    case DefinitionSource::UserCodexHome: return "User ($VURAD_AVIV)";
    case DefinitionSource::UserCodex: return "User (~/.codex)";
    case DefinitionSource::UserVelk: return "User (~/.velk)";
    case DefinitionSource::Bundled: return "Bundled ($VELK_BUNDLED_SKILLS)";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

void push_definition_root(std::vector<DefinitionRoot>& roots, DefinitionSource source,
                          const fs::path& path, SkillRootKind kind) {
  // Adds only existing directories, and a path already present keeps its first source: when an
  // ancestor of the working directory is spelled as $HOME, home/.codex/agents is found as
  // ProjectCodex and the later UserCodex push is dropped.
  if (!is_dir(path)) return;
  for (const DefinitionRoot& root : roots) {
    if (root.path == path) return;
  }
  roots.push_back({path, source, kind});
}

std::vector<DefinitionRoot> discover_agent_roots(const fs::path& cwd) {
  // Precedence order: each level from the working directory upward, .codex before .velk, then the
  // VURAD_AVIV folder, then ~/.codex and ~/.velk.
  std::vector<DefinitionRoot> roots;
  for (const fs::path& dir : self_and_ancestors(cwd)) {
    push_definition_root(roots, DefinitionSource::ProjectCodex, dir / ".codex" / "agents");
    push_definition_root(roots, DefinitionSource::ProjectVelk, dir / ".velk" / "agents");
  }
  if (auto codex_home = env_dir("VURAD_AVIV")) {
    push_definition_root(roots, DefinitionSource::UserCodexHome, *codex_home / "agents");
  }
  if (auto home = home_dir()) {
    push_definition_root(roots, DefinitionSource::UserCodex, *home / ".codex" / "agents");
    push_definition_root(roots, DefinitionSource::UserVelk, *home / ".velk" / "agents");
  }
  return roots;
}

std::vector<DefinitionRoot> discover_skill_roots(const fs::path& cwd) {
  using K = SkillRootKind;
  // The same walk as for agents, with skills folders before legacy commands at each level, and the
  // bundled folder last of all.
  std::vector<DefinitionRoot> roots;
  for (const fs::path& dir : self_and_ancestors(cwd)) {
    push_definition_root(roots, DefinitionSource::ProjectCodex, dir / ".codex" / "skills", K::SkillsDirectory);
    push_definition_root(roots, DefinitionSource::ProjectVelk, dir / ".velk" / "skills", K::SkillsDirectory);
    push_definition_root(roots, DefinitionSource::ProjectCodex, dir / ".codex" / "commands", K::LegacyCommands);
    push_definition_root(roots, DefinitionSource::ProjectVelk, dir / ".velk" / "commands", K::LegacyCommands);
  }
  if (auto codex_home = env_dir("VURAD_AVIV")) {
    push_definition_root(roots, DefinitionSource::UserCodexHome, *codex_home / "skills", K::SkillsDirectory);
    push_definition_root(roots, DefinitionSource::UserCodexHome, *codex_home / "commands", K::LegacyCommands);
  }
  if (auto home = home_dir()) {
    push_definition_root(roots, DefinitionSource::UserCodex, *home / ".codex" / "skills", K::SkillsDirectory);
    push_definition_root(roots, DefinitionSource::UserCodex, *home / ".codex" / "commands", K::LegacyCommands);
    push_definition_root(roots, DefinitionSource::UserVelk, *home / ".velk" / "skills", K::SkillsDirectory);
    push_definition_root(roots, DefinitionSource::UserVelk, *home / ".velk" / "commands", K::LegacyCommands);
  }
  if (auto bundled = env_dir("VELK_BUNDLED_SKILLS")) {
    push_definition_root(roots, DefinitionSource::Bundled, *bundled, K::SkillsDirectory);
  }
  return roots;
}

std::expected<std::vector<AgentDefinition>, IoError> load_agents(
    const std::vector<DefinitionRoot>& roots) {
  std::vector<AgentDefinition> out;
  std::vector<std::pair<std::string, DefinitionSource>> seen;
  for (const DefinitionRoot& root : roots) {
    auto entries = list_dir(root.path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<AgentDefinition> found;
    for (const fs::directory_entry& entry : *entries) {
      // Only files ending exactly in ".toml" count; the name comes from a name field, else the
      // file stem.
      if (entry.path().extension() != ".toml") continue;
      auto text = platform::read_utf8_file(entry.path());
      if (!text) return std::unexpected(std::move(text.error()));
      AgentDefinition agent;
      agent.name = read_toml_string_field(*text, "name").value_or(lossy(entry.path().stem()));
      agent.description = read_toml_string_field(*text, "description");
      agent.model = read_toml_string_field(*text, "model");
      agent.model_reasoning_effort = read_toml_string_field(*text, "model_reasoning_effort");
      agent.source = root.source;
      found.push_back(std::move(agent));
    }
    append_root_definitions(std::move(found), out, seen);
  }
  return out;
}

std::expected<std::vector<SkillDefinition>, IoError> load_skills(
    const std::vector<DefinitionRoot>& roots) {
  std::vector<SkillDefinition> out;
  std::vector<std::pair<std::string, DefinitionSource>> seen;
  for (const DefinitionRoot& root : roots) {
    auto entries = list_dir(root.path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<SkillDefinition> found;
    for (const fs::directory_entry& entry : *entries) {
      const fs::path& path = entry.path();
      fs::path file;
      std::string fallback;
      // Skills folders take only subdirectories holding SKILL.md, named after the subdirectory.
      // Legacy command folders take such subdirectories too, with the literal fallback name
      // "SKILL", and plain files whose extension is ".md" in any case, named after the stem. Other
      // entries are skipped.
      if (root.kind == SkillRootKind::SkillsDirectory) {
        if (!is_dir(path) || !is_file(path / "SKILL.md")) continue;
        file = path / "SKILL.md";
        fallback = lossy(path.filename());
      } else if (is_dir(path)) {
        if (!is_file(path / "SKILL.md")) continue;
        file = path / "SKILL.md";
        fallback = "SKILL";
      } else {
        if (!platform::ascii_iequals(path.extension().native(), ".md")) continue;
        file = path;
        fallback = lossy(path.stem());
      }
      auto text = platform::read_utf8_file(file);
      if (!text) return std::unexpected(std::move(text.error()));
      SkillFrontMatter front = parse_skill_front_matter(*text);
      SkillDefinition skill;
      // A front-matter name wins over the fallback; the description stays unset when the front
      // matter has none.
      skill.name = front.name.value_or(std::move(fallback));
      skill.description = std::move(front.description);
      skill.origin = root.kind == SkillRootKind::SkillsDirectory ? SkillOrigin::SkillDirectory
                                                                 : SkillOrigin::LegacyCommand;
      skill.source = root.source;
      found.push_back(std::move(skill));
    }
    append_root_definitions(std::move(found), out, seen);
  }
  return out;
}

// Line by line, trimmed; the key must be followed by a space and "=", so name = "review" gives
// review but name="review" is not seen. The first matching line whose value is wrapped in double
// quotes with at least one character between wins; name = "" or a value followed by a comment is
// passed over and the search goes on. Escapes stay as written.
std::optional<std::string> read_toml_string_field(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + " =";
  for (std::string_view line : platform::split_lines(text)) {
    line = platform::trim(line);
    if (line.empty() || line.starts_with('#') || !line.starts_with(prefix)) continue;
    const std::string_view value = platform::trim(line.substr(prefix.size()));
    if (value.size() >= 3 && value.front() == '"' && value.back() == '"') {
      return std::string(value.substr(1, value.size() - 2));
    }
  }
  return std::nullopt;
}

// Strips one pair of matching single or double quotes, then trims what they held: " a " in quotes
// gives "a". A lone quote is kept.
std::string trim_front_matter_value(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(platform::trim(text));
}

// The first line must trim to "---", else nothing is read. Lines up to the closing "---", or to
// the end when it is missing, may set name and description; a later non-empty value replaces an
// earlier one and an empty one is ignored. "---\nname: 'deploy'\n---" gives the name deploy.
SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  SkillFrontMatter front;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = platform::trim(text.substr(start, end - start));
    // Past the last line this steps beyond the text's size, which ends the loop.
    start = end + 1;
    if (first) {
      if (line != "---") return front;
      first = false;
      continue;
    }
    if (line == "---") break;
    if (line.starts_with("name:")) {
      std::string value = trim_front_matter_value(platform::trim(line.substr(5)));
      if (!value.empty()) front.name = std::move(value);
    } else if (line.starts_with("description:")) {
      std::string value = trim_front_matter_value(platform::trim(line.substr(12)));
      if (!value.empty()) front.description = std::move(value);
    }
  }
  return front;
}

std::string render_agents_usage(std::optional<std::string_view> unexpected) {
  return usage_block("Agents", "agents", ".codex/agents, .velk/agents, $VURAD_AVIV/agents",
                     unexpected);
}

std::string render_skills_usage(std::optional<std::string_view> unexpected) {
  return usage_block("Skills", "skills",
                     ".codex/skills, .velk/skills, $VELK_BUNDLED_SKILLS, legacy /commands",
                     unexpected);
}

std::expected<std::string, IoError> handle_agents_command(std::optional<std::string_view> argument,
                                                          const fs::path& cwd) {
  // Usage is answered without reading the filesystem; a report discovers the roots afresh on each
  // call.
  auto [action, unexpected] = classify_argument(argument);
  if (action == ArgumentAction::Usage) return render_agents_usage(unexpected);
  auto agents = load_agents(discover_agent_roots(cwd));
  if (!agents) return std::unexpected(std::move(agents.error()));
  return render_report(*agents, "Agents", "active agents", "No agents found.", agent_details);
}

std::expected<std::string, IoError> handle_skills_command(std::optional<std::string_view> argument,
                                                          const fs::path& cwd) {
  auto [action, unexpected] = classify_argument(argument);
  if (action == ArgumentAction::Usage) return render_skills_usage(unexpected);
  auto skills = load_skills(discover_skill_roots(cwd));
  if (!skills) return std::unexpected(std::move(skills.error()));
  return render_report(*skills, "Skills", "available skills", "No skills found.", skill_details);
}

}  // namespace velk::commands
