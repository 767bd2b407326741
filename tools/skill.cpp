// The Skill tool: finds a skill (a directory holding SKILL.md) by name in
// the user-level skill roots and returns the file's text as the prompt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/json_write.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;

struct SkillOutput {
  std::string skill;
  std::string path;
  std::optional<std::string> args;
  std::optional<std::string> description;
  std::string prompt;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = SkillOutput;
    return json::record("struct SkillOutput", json::required("skill", &R::skill),
                        json::required("path", &R::path), json::optional("args", &R::args),
                        json::optional("description", &R::description),
                        json::required("prompt", &R::prompt));
  }
};

constexpr std::string_view k_description_key = "description:";

std::optional<std::string> env_text(std::string_view name) {
  auto value = platform::read_env(name);
  if (!value) return std::nullopt;  // not valid Unicode
  return *value;
}

// The roots in search order; a root whose variable is unset is left out.
std::vector<fs::path> skill_roots() {
  std::vector<fs::path> roots;
  if (auto codex = env_text("VURAD_AVIV")) roots.push_back(fs::path(*codex) / "skills");
  if (auto bundled = env_text("VELK_BUNDLED_SKILLS")) roots.emplace_back(*bundled);
  if (auto home = env_text("HOME")) {
    const fs::path h(*home);
    roots.push_back(h / ".agents" / "skills");
    roots.push_back(h / ".config" / "opencode" / "skills");
    roots.push_back(h / ".codex" / "skills");
    roots.push_back(h / ".velk" / "skills");
  }
  return roots;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A name that stays below every root: no ".." component, not absolute.
bool stays_below_roots(std::string_view name) {
  if (name.starts_with('/')) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    if (name.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::optional<fs::path> find_skill_file(const std::string& name) {
  for (const fs::path& root : skill_roots()) {
    fs::path direct = root / name / "SKILL.md";
    if (path_exists(direct)) return direct;
    std::error_code ec;
    fs::directory_iterator entries(root, ec);
    if (ec) continue;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      fs::path candidate = it->path() / "SKILL.md";
      const std::string entry_name = platform::decode_utf8_lossy(it->path().filename().native());
      if (platform::ascii_iequals(entry_name, name) && path_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// The first "description:" line with text after it, trimmed.
std::optional<std::string> skill_description(std::string_view text) {
  for (std::string_view line : platform::split_lines(text)) {
    if (!line.starts_with(k_description_key)) continue;
    const std::string_view rest = platform::trim(line.substr(k_description_key.size()));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace

ToolResult run_skill(SkillInput input) {
  std::string_view name = platform::trim(input.skill);
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.starts_with('$')) name.remove_prefix(1);
  if (name.empty()) return std::unexpected("skill must not be empty");
  const std::string wanted(name);
  // Joined to the roots as given, a ".." or absolute name would read any
  // SKILL.md on the disk.
  if (!stays_below_roots(wanted)) {
    return std::unexpected("skill name must not contain \"..\" or be an absolute path: " + wanted);
  }
  auto path = find_skill_file(wanted);
  if (!path) return std::unexpected("unknown skill: " + wanted);
  auto text = platform::read_utf8_file(*path);
  if (!text) return std::unexpected(std::move(text.error().message));
  std::optional<std::string> description = skill_description(*text);
  return platform::json::record_to_pretty_text(
      SkillOutput{std::move(input.skill), platform::path_display(*path), std::move(input.args),
                  std::move(description), std::move(*text)});
}

}  // namespace velk::tools
