/*
 * Sends a /plugins action word to the plugin manager and formats each outcome as a "Plugins"
 * report made of padded label lines. handle_plugins_command routes the word to install,
 * set_enabled, update or uninstall. A missing target or an unknown word becomes a usage report
 * with reload_runtime false, while each successful change returns true. Install and update list
 * the plugins again after the change to fill in name, version and status. Text from manifests or
 * from the user passes through shown before it is printed.
 */
#include "commands/plugins_command.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"
#include "platform/utf8.h"
#include "plugins/name.h"

namespace velk::commands {

namespace {

using plugins::PluginError;
using plugins::PluginSummary;
using Result = std::expected<PluginsCommandResult, PluginError>;

// Names and versions come from manifests, the target from the user's
// line: neither may act on the terminal.
std::string shown(std::string_view text) { return platform::strip_control_chars(text); }

std::string status_word(bool enabled) { return enabled ? "enabled" : "disabled"; }

// Wrong usage is an ordinary result rather than an error, and it never asks for a runtime reload.
Result usage(std::string text) { return PluginsCommandResult{std::move(text), false}; }

// Linear scan by exact id. The returned pointer points into list, so it is only usable while that
// vector is alive.
const PluginSummary* find_id(const std::vector<PluginSummary>& list, std::string_view id) {
  const auto found =
      std::ranges::find_if(list, [&](const PluginSummary& s) { return s.metadata.id == id; });
  return found == list.end() ? nullptr : &*found;
}

Result install(const std::string& source, plugins::PluginManagerConfig& config) {
  auto outcome = plugins::install_plugin(config, source);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The install outcome carries only the id, so the plugins are listed again to find the name,
  // version and enabled state after the change.
  const std::vector<PluginSummary> list = plugins::list_plugins(config);
  const PluginSummary* summary = find_id(list, outcome->plugin_id);
  // Without a listed summary the name falls back to the id, the version to "unknown" and the
  // status to "disabled", because summary && enabled is then false.
  return PluginsCommandResult{
      "Plugins\n  Result           installed " + shown(outcome->plugin_id) +
          "\n  Name             " + shown(summary ? summary->metadata.name : outcome->plugin_id) +
          "\n  Version          " + (summary ? shown(summary->metadata.version) : "unknown") +
          "\n  Status           " + status_word(summary && summary->enabled),
      true};
}

Result set_enabled(const std::string& name, bool enable, plugins::PluginManagerConfig& config) {
  // The target is resolved first, so enable and disable accept a name or an id. Absence, ambiguity
  // or a load error stops here before anything changes.
  auto summary = resolve_plugin_by_name(config, name);
  if (!summary) return std::unexpected(std::move(summary.error()));
  const std::string& id = summary->metadata.id;
  // The manager is called with the resolved id, not with the text the user typed.
  auto done = enable ? plugins::enable_plugin(config, id) : plugins::disable_plugin(config, id);
  if (!done) return std::unexpected(std::move(done.error()));
  const std::string word = status_word(enable);
  // Name and version come from the summary read before the change. The status word comes from the
  // request rather than from a fresh listing.
  return PluginsCommandResult{"Plugins\n  Result           " + word + " " + shown(id) +
                                  "\n  Name             " + shown(summary->metadata.name) +
                                  "\n  Version          " + shown(summary->metadata.version) +
                                  "\n  Status           " + word,
                              true};
}

Result update(const std::string& id, plugins::PluginManagerConfig& config) {
  auto outcome = plugins::update_plugin(config, id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const std::vector<PluginSummary> list = plugins::list_plugins(config);
  const PluginSummary* summary = find_id(list, outcome->plugin_id);
  // Unlike install, a plugin missing from the new listing reports its status as "unknown", not
  // "disabled".
  return PluginsCommandResult{
      "Plugins\n  Result           updated " + shown(outcome->plugin_id) + "\n  Name             " +
          shown(summary ? summary->metadata.name : outcome->plugin_id) + "\n  Old version      " +
          shown(outcome->old_version) + "\n  New version      " + shown(outcome->new_version) +
          "\n  Status           " + (summary ? status_word(summary->enabled) : "unknown"),
      true};
}

}  // namespace

std::string render_plugins_list(const std::vector<PluginSummary>& plugins) {
  std::vector<std::string> lines{"Plugins"};
  if (plugins.empty()) lines.emplace_back("  No plugins installed.");
  for (const PluginSummary& plugin : plugins) {
    const plugins::PluginMetadata& m = plugin.metadata;
    // A loaded plugin gets its name padded to 20, then " v", then its version padded to 10, then
    // its status; for example, the name "fmt" is followed by 17 spaces.
    if (!plugin.load_error) {
      lines.push_back("  " + platform::pad_right(shown(m.name), 20) + " v" +
                      platform::pad_right(shown(m.version), 10) + " " +
                      status_word(plugin.enabled));
      continue;
    }
    // Known by its record or manifest, or else only by its folder.
    std::string line = m.id.empty()
                           ? "  " + shown(m.source)
                           : "  " + platform::pad_right(plugins::shown_plugin_name(m.name), 20) +
                                 " v" + platform::pad_right(shown(m.version), 10);
    // A load error message may contain newlines; any that remain are turned into spaces so each
    // plugin stays on one report line.
    std::string why = shown(plugin.load_error->message());
    std::ranges::replace(why, '\n', ' ');
    lines.push_back(line + " cannot load: " + why);
  }
  return platform::join(lines, "\n");
}

std::expected<PluginSummary, PluginError> resolve_plugin_by_name(
    const plugins::PluginManagerConfig& config, std::string_view name) {
  std::vector<PluginSummary> matches;
  const std::string canonical = plugins::canonical_plugin_name(name);
  // Entries with an empty id are known only by their folder and cannot be targeted, so they are
  // skipped.
  for (PluginSummary& summary : plugins::list_plugins(config)) {
    const plugins::PluginMetadata& m = summary.metadata;
    if (m.id.empty()) continue;
    // As typed, composed or not (NFC), or as listed: an older velk may
    // have installed a name that hides characters, shown escaped.
    if (m.id == name || m.name == name || plugins::canonical_plugin_name(m.id) == canonical ||
        plugins::canonical_plugin_name(m.name) == canonical ||
        plugins::shown_plugin_id(m.id) == name || plugins::shown_plugin_name(m.name) == name) {
      // Every match is collected rather than stopping at the first, so two plugins that answer to
      // the same name can be reported as ambiguous.
      matches.push_back(std::move(summary));
    }
  }
  // No match gives a not-discoverable error; more than one gives an error that asks for the full
  // plugin id.
  if (matches.empty()) return std::unexpected(plugins::not_discoverable(name));
  if (matches.size() > 1) {
    return std::unexpected(PluginError::invalid_manifest("plugin name `" + std::string(name) +
                                                         "` is ambiguous; use the full plugin id"));
  }
  const PluginSummary& match = matches.front();
  // A single match that failed to load is still an error, so callers only ever receive plugins
  // that loaded.
  if (match.load_error) {
    return std::unexpected(plugins::cannot_load(match.metadata.id, *match.load_error));
  }
  return std::move(matches.front());
}

std::expected<PluginsCommandResult, PluginError> handle_plugins_command(
    const std::optional<std::string>& action, const std::optional<std::string>& target,
    plugins::PluginManagerConfig& config) {
  // No action, or "list", only reads the plugins, so the runtime is not reloaded.
  if (!action || *action == "list") {
    return PluginsCommandResult{render_plugins_list(plugins::list_plugins(config)), false};
  }
  const std::string& word = *action;
  if (word == "install") {
    if (!target) return usage("Usage: /plugins install <path>");
    return install(*target, config);
  }
  if (word == "enable" || word == "disable") {
    if (!target) return usage("Usage: /plugins " + word + " <name>");
    return set_enabled(*target, word == "enable", config);
  }
  if (word == "uninstall") {
    if (!target) return usage("Usage: /plugins uninstall <plugin-id>");
    // Uninstall passes the target straight to the manager without resolving it by name, so it must
    // be the plugin id.
    if (auto done = plugins::uninstall_plugin(config, *target); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return PluginsCommandResult{"Plugins\n  Result           uninstalled " + shown(*target), true};
  }
  if (word == "update") {
    if (!target) return usage("Usage: /plugins update <plugin-id>");
    return update(*target, config);
  }
  return usage("Unknown /plugins action '" + word +
               "'. Use list, install, enable, disable, uninstall, or update.");
}

}  // namespace velk::commands
