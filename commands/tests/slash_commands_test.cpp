/*
 * Tests slash command parsing, the help text and the did-you-mean suggestions.
 */
#include "commands/slash_commands.h"

#include <gtest/gtest.h>

#include "commands/suggestions.h"

namespace velk::commands {
namespace {

using S = SlashCommand;

// The parsed variant by value; fails the test when the line parses otherwise.
template <typename T>
T as(std::string_view line) {
  const std::optional<SlashCommand> command = parse_slash_command(line);
  EXPECT_TRUE(command && command->get<T>()) << line;
  // A mismatch still returns a default value so the test continues.
  if (!command || !command->get<T>()) return T{};
  return *command->get<T>();
}

TEST(SlashCommandParser, ReadsCommandWordsAndArguments) {
  EXPECT_FALSE(parse_slash_command(""));
  EXPECT_FALSE(parse_slash_command("status"));
  as<S::Status>("  /status \t");
  // Blanks around the line and after the slash are allowed.
  as<S::Status>("/ status");
  // An unknown word, even an empty one, gives Unrecognized with its case kept.
  EXPECT_EQ(as<S::Unrecognized>("///").name, "");
  EXPECT_EQ(as<S::Unrecognized>("/PR").name, "PR");
  EXPECT_EQ(as<S::Unrecognized>("/exit").name, "exit");

  // A doubled slash still parses; the flag is case-sensitive.
  EXPECT_TRUE(as<S::Clear>("//clear --confirm").confirm);
  EXPECT_FALSE(as<S::Clear>("/clear --Confirm").confirm);
  EXPECT_FALSE(as<S::Model>("/model").model);
  // Words after the mode are dropped.
  EXPECT_EQ(as<S::Permissions>("/permissions read-only extra").mode,
            "read-only");

  const auto worktree = as<S::Worktree>("/worktree add ../wt feature");
  EXPECT_EQ(worktree.action, "add");
  EXPECT_EQ(worktree.path, "../wt");
  EXPECT_EQ(worktree.branch, "feature");
  EXPECT_FALSE(as<S::Worktree>("/worktree").action);

  const auto plugins = as<S::Plugins>("/plugins install  my   plugin");
  EXPECT_EQ(plugins.action, "install");
  // The target joins the remaining words with single spaces.
  EXPECT_EQ(plugins.target, "my plugin");
  // The alias parses to the same Plugins variant, with neither field set.
  const auto market = as<S::Plugins>("/marketplace");
  EXPECT_FALSE(market.action);
  EXPECT_FALSE(market.target);

  EXPECT_FALSE(as<S::Issue>("/issue   ").context);
  // Context keeps its inner spacing and loses only the outer blanks.
  EXPECT_EQ(as<S::Issue>(" /issue  crash  on   start ").context,
            "crash  on   start");
  EXPECT_EQ(as<S::Skills>("/skills a b").args, "a b");
}

TEST(SlashCommandHelp, ListsEveryRowUnderItsCategory) {
  const std::string help = render_slash_command_help();
  // Exactly 41 lines with no trailing newline.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n') + 1, 41);
  EXPECT_FALSE(help.ends_with('\n'));
  EXPECT_TRUE(help.starts_with(
      "Slash commands\n  Tab completes commands inside the REPL.\n"
      "  [resume] = also available via velk --resume SESSION.json\n\nCore flow\n"
      "  /help                                          Show available slash commands [resume]\n"));
  // The command column is 46 wide plus a space before the description.
  EXPECT_EQ(render_slash_command_line(slash_command_specs()[6]),
            "  /cost" + std::string(41, ' ') + " Show cumulative token usage for this session [resume]");
  const std::string plugin = render_slash_command_line(slash_command_specs()[25]);
  // A usage wider than the column is followed by a single space.
  EXPECT_EQ(plugin.substr(2, 86),
            "/plugin [list|install <path>|enable <name>|disable <name>|uninstall <id>|update <id>] ");
  EXPECT_TRUE(plugin.ends_with("Manage VELK plugins (aliases: /plugins, /marketplace)"));
  EXPECT_EQ(resume_safe_slash_commands().size(), 13u);
}

TEST(SlashCommandSuggestions, RankByMatchKindLengthAndText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(suggest_slash_commands("stat", 3), V{"/status"});
  // 'session' is one edit away (score 4), 'version' two (score 5).
  EXPECT_EQ(suggest_slash_commands("/sesion", 3),
            (V{"/session [list|switch <session-id>]", "/version"}));
  EXPECT_EQ(suggest_slash_commands("co", 3),
            (V{"/cost", "/commit", "/config [env|hooks|model|plugins]"}));
  EXPECT_EQ(suggest_slash_commands("market", 3).front().substr(0, 8), "/plugin ");
  // 'export' contains 'x' (score 2); 'pr' is two edits from 'x' (score 5).
  EXPECT_EQ(suggest_slash_commands("x", 3), (V{"/export [file]", "/pr [context]"}));
  EXPECT_EQ(suggest_slash_commands("PLUG", 1).front().substr(0, 8), "/plugin ");
  EXPECT_EQ(suggest_slash_commands("diff", 3).front(), "/diff");
  // Two substitutions still count as a near match.
  EXPECT_EQ(suggest_slash_commands("hlep", 3).front(), "/help");
  EXPECT_TRUE(suggest_slash_commands("//", 3).empty());
  EXPECT_TRUE(suggest_slash_commands("  ", 3).empty());
  EXPECT_TRUE(suggest_slash_commands("status", 0).empty());
  EXPECT_TRUE(suggest_slash_commands("qqqqqq", 3).empty());
  // Distance counts scalar values, so 'héllo' is five.
  EXPECT_EQ(edit_distance("", "héllo"), 5u);
  EXPECT_EQ(edit_distance("héllo", "hallo"), 1u);
}

}  // namespace
}  // namespace velk::commands
