/*
 * Checks the definition readers: TOML string fields, skill front matter, and the argument handling
 * of the skills and agents commands.
 */
#include "commands/definitions.h"

#include <gtest/gtest.h>

namespace velk::commands {
namespace {

TEST(DefinitionFields, TomlStringFieldsNeedABlankAndQuotes) {
  // The commented line and the empty value do not stop the search; the result is 'yes'.
  EXPECT_EQ(read_toml_string_field("# name = \"no\"\nname = \"\"\r\nname = \"yes\"\n", "name"), "yes");
  EXPECT_FALSE(read_toml_string_field("name= \"x\"\n", "name"));
  // A trailing comment after the closing quote makes the field unreadable.
  EXPECT_FALSE(read_toml_string_field("name = \"x\" # note\n", "name"));
  EXPECT_EQ(read_toml_string_field("  name =   \"a \\\" b\"  ", "name"), "a \\\" b");
}

TEST(DefinitionFields, FrontMatterNeedsItsOpeningLine) {
  const auto front = parse_skill_front_matter("---\nname: 'quoted'\ndescription:\ndescription: \"d\"\n");
  EXPECT_EQ(front.name, "quoted");
  EXPECT_EQ(front.description, "d");
  EXPECT_FALSE(parse_skill_front_matter("# title\n---\nname: x\n---\n").name);
  // The second '---' closes the block before the name line.
  EXPECT_FALSE(parse_skill_front_matter("---\n---\nname: late\n").name);
  EXPECT_EQ(trim_front_matter_value("'a\""), "'a\"");
}

TEST(DefinitionUsage, ArgumentsSelectReportOrUsage) {
  EXPECT_EQ(handle_skills_command("--help", "/nonexistent"),
            "Skills\n  Usage            /skills\n  Direct CLI       velk skills\n"
            "  Sources          .codex/skills, .velk/skills, $VELK_BUNDLED_SKILLS, legacy /commands");
  // An unexpected argument is echoed with its case kept.
  EXPECT_TRUE(handle_agents_command("LIST", "/nonexistent")->ends_with("\n  Unexpected       LIST"));
}

}  // namespace
}  // namespace velk::commands
