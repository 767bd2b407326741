/*
 * Exercises the Skill tool through execute_tool. Each test plants SKILL.md files under a fresh
 * temporary HOME, calls the tool with a JSON input, and checks either the parsed record it returns
 * or its error text. The fixture canonicalises the temporary directory so that expected paths
 * compare equal to the paths the tool reports. It also clears two environment variables, so only
 * roots that a test creates are searched. The tests cover name normalisation, the order of search
 * roots, keeping names inside the roots, the exact output layout, and how a description is found
 * in the file's text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SkillTool : public ::testing::Test {
 protected:
  // Canonicalised so that paths built from root_ match the tool's reported paths even if the
  // temporary directory sits behind a symlink.
  SkillTool() : root_(fs::canonical(dir_.path())) {
    env_.set("HOME", home().string());
    env_.unset("VURAD_AVIV");
    env_.unset("VELK_BUNDLED_SKILLS");
  }

  fs::path home() const { return root_ / "home"; }

  // Writes DIR/SKILL.md and returns its path.
  static fs::path skill(const fs::path& dir, std::string_view text) {
    fs::create_directories(dir);
    // The temporary stream is flushed and closed at the end of this full expression, so the file
    // is complete before the tool reads it.
    std::ofstream(dir / "SKILL.md") << text;
    return dir / "SKILL.md";
  }

  // Keeps the tool's error text unchanged, or parses its output so tests can check single fields.
  static std::expected<json, std::string> load(json input) {
    auto out = execute_tool("Skill", input);
    if (!out) return std::unexpected(out.error());
    return json::parse(*out);
  }

  // Declared before root_, whose initialiser reads it; members are initialised in declaration
  // order, so moving this below root_ would read an unconstructed TempDir.
  platform::TempDir dir_;
  fs::path root_;
  testing::ScopedEnv env_;
};

// Leading slashes, dollar signs, surrounding whitespace and letter case are all stripped or
// ignored when the name is matched, while the record's skill field echoes the input.
TEST_F(SkillTool, NamesFindTheSkillWhateverTheirPrefixAndCase) {
  const fs::path file = skill(home() / ".velk" / "skills" / "review", "# Review\nCheck it.\n");
  for (std::string name :
       {"review", "/review", "$review", "/$review", "//$$review", " REVIEW ", "Review"}) {
    auto out = load({{"skill", name}});
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error();
    EXPECT_EQ((*out)["skill"], name);  // as given
    EXPECT_EQ((*out)["prompt"], "# Review\nCheck it.\n");
  }
  // The exact name's path is the direct one; another case comes from the listing.
  EXPECT_EQ((*load({{"skill", "review"}}))["path"], file.string());
  // Found through the listing rather than the direct path, yet the reported path keeps the
  // lowercase directory name that is on disk.
  EXPECT_EQ((*load({{"skill", "REVIEW"}}))["path"], file.string());
  // "$/" keeps its slash: the dollar signs go after the slashes.
  EXPECT_FALSE(load({{"skill", "$revie"}}).has_value());
}

// Compared as exact text: key order, two-space indentation, and args and description present
// because both are given. The prompt keeps the whole file, front matter included.
TEST_F(SkillTool, OutputRecord) {
  const fs::path file =
      skill(home() / ".agents" / "skills" / "deploy", "---\ndescription: Ship it\n---\nSteps");
  auto out = execute_tool("Skill", json{{"skill", "deploy"}, {"args", "--fast"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, R"({
  "skill": "deploy",
  "path": ")" + file.string() +
                      R"(",
  "args": "--fast",
  "description": "Ship it",
  "prompt": "---\ndescription: Ship it\n---\nSteps"
})");
}

// The first root is the skills subdirectory of VURAD_AVIV, while VELK_BUNDLED_SKILLS is itself a
// root, with no skills suffix.
TEST_F(SkillTool, RootsAreSearchedInOrder) {
  env_.set("VURAD_AVIV", (root_ / "codex").string());
  env_.set("VELK_BUNDLED_SKILLS", (root_ / "bundled").string());
  const fs::path roots[] = {
      root_ / "codex" / "skills",    root_ / "bundled",
      home() / ".agents" / "skills", home() / ".config" / "opencode" / "skills",
      home() / ".codex" / "skills",  home() / ".velk" / "skills",
  };
  // Planted from the last root to the first: each time the new, earlier
  // root wins.
  for (auto it = std::rbegin(roots); it != std::rend(roots); ++it) {
    // After the later roots are planted, this newest copy in an earlier root must be the one
    // found; for example, once .velk and then .codex are planted, the .codex copy wins.
    const fs::path file = skill(*it / "lint", it->string());
    auto out = load({{"skill", "lint"}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)["path"], file.string());
  }
  // Nested names reach into a root's subdirectories.
  const fs::path nested = skill(home() / ".velk" / "skills" / "team" / "review", "nested");
  // A slash inside the name stays a path separator, so team/review finds the SKILL.md two levels
  // down.
  EXPECT_EQ((*load({{"skill", "team/review"}}))["path"], nested.string());
}

TEST_F(SkillTool, WhatIsNotASkill) {
  // A directory without SKILL.md is not a skill, so asking for empty reports it as unknown.
  fs::create_directories(home() / ".velk" / "skills" / "empty");  // no SKILL.md
  struct Case {
    std::string name;
    std::string error;
  };
  // Errors name the skill after its prefix is stripped, so /$nothing is reported as nothing. A
  // name that is empty after slashes, dollar signs and whitespace are removed gets its own
  // message.
  const Case cases[] = {
      {"empty", "unknown skill: empty"},    {"/$nothing", "unknown skill: nothing"},
      {"/", "skill must not be empty"},     {"$", "skill must not be empty"},
      {"  \t ", "skill must not be empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(load({{"skill", c.name}}).error(), c.error) << c.name;

  // With HOME unset the home-based roots drop out, and a SKILL.md elsewhere in the temporary tree
  // is not found in their place.
  env_.unset("HOME");
  skill(root_ / "x" / "review", "x");
  EXPECT_EQ(load({{"skill", "review"}}).error(), "unknown skill: review");
}

// Joined to a root as given, ".." or an absolute path would load any
// SKILL.md on the disk.
TEST_F(SkillTool, NamesStayInsideTheRoots) {
  // Real files are planted above the roots, so any escape through .. or an absolute path would
  // find something to load.
  fs::create_directories(home() / ".velk" / "skills");
  skill(root_ / "outside", "secret");
  skill(home() / ".velk" / "outside", "secret");
  // Leading slashes are stripped before dollar signs, so /$/ becomes / and $$/ plus the path
  // without its first slash becomes the absolute path again.
  const std::string absolute = (root_ / "outside").string();
  for (const std::string& name : std::vector<std::string>{
           "../outside", "../../outside", "team/../../outside", "..", "$" + absolute,
           "/$" + absolute, "$$/" + absolute.substr(1), "/$/"}) {
    auto out = load({{"skill", name}});
    ASSERT_FALSE(out.has_value()) << name;
    EXPECT_TRUE(
        out.error().starts_with("skill name must not contain \"..\" or be an absolute path"))
        << out.error();
  }
  // Dots inside a name are fine.
  skill(home() / ".velk" / "skills" / "v1..2", "dots");
  // A .. inside a single component is accepted; v1..2 loads as an ordinary name.
  EXPECT_EQ((*load({{"skill", "v1..2"}}))["prompt"], "dots");
}

TEST_F(SkillTool, Description) {
  struct Case {
    std::string_view text;
    json description;
  };
  // A description line counts anywhere in the text, not only in the front matter. An empty value
  // is passed over for a later one, which is trimmed of spaces and the trailing \r. The key must
  // start its line and be lowercase, needs no space after the colon, and with no match the field
  // is null.
  const Case cases[] = {
      {"---\ndescription:\n---\nbody\ndescription:   Later one  \r\nmore", "Later one"},
      {" description: indented\n", nullptr},
      {"Description: capital\n", nullptr},
      {"description:x", "x"},
      {"no front matter at all", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    skill(home() / ".velk" / "skills" / "d", c.text);
    auto out = load({{"skill", "d"}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)["description"], c.description) << c.text;
    EXPECT_EQ((*out)["prompt"], c.text);
    // args is null whenever the input has none.
    EXPECT_EQ((*out)["args"], nullptr);
  }
}

}  // namespace
}  // namespace velk::tools
