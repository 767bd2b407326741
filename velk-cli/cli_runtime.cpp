#include "velk-cli/cli_runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "api/client.h"
#include "api/models.h"
#include "api/oauth.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "plugins/discovery.h"
#include "runtime/prompt.h"
#include "runtime/settings.h"
#include "tools/registry.h"
#include "velk-cli/api_client.h"
#include "velk-cli/permission_prompt.h"
#include "velk-cli/plugin_tools.h"
#include "velk-cli/program_exit.h"
#include "velk-cli/progress.h"
#include "velk-cli/render.h"
#include "velk-cli/spinner.h"
#include "velk-cli/terminal_text.h"
#include "velk-cli/tool_executor.h"
#include "velk-cli/turn_output.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

// What a Ctrl-C in a turn stops when no tool runs.
constexpr std::string_view k_request_subject = "the model request";

std::expected<fs::path, CliError> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(CliError{ec.message()});
  return cwd;
}

std::expected<void, CliError> spinner_error(std::error_code ec) {
  if (ec) return std::unexpected(CliError{std::string(k_stdout_lost_text)});
  return {};
}

}  // namespace

std::expected<void, CliError> save_cli_session(CliState& state) {
  // An unchanged session is not written again: a long one would be
  // rewritten and synced for nothing.
  if (state.saved && state.saved->revision == state.runtime->revision() &&
      state.saved->path == state.session.path) {
    return {};
  }
  const runtime::Session& session = state.runtime->session();
  auto saved = runtime::save_session_over(session, state.session.path, state.session.stamp);
  if (!saved) return std::unexpected(CliError{std::move(saved.error().message)});
  if (*saved) {
    state.session.stamp = **saved;
  } else {
    // Another velk (say, one that resumed this session too) saved its turns
    // there: they stay, and this conversation goes on in a file of its own.
    auto moved = new_session_file(session);
    if (!moved) return std::unexpected(std::move(moved.error()));
    std::cout.flush();
    print_shown(std::cerr, "Session file " + platform::path_display(state.session.path) +
                               " was changed by another process since this run last read or saved "
                               "it; it is left as it is, and this conversation is now saved in " +
                               platform::path_display(moved->path));
    state.session = std::move(*moved);
  }
  mark_cli_session_saved(state);
  return {};
}

void mark_cli_session_saved(CliState& state) {
  state.saved = CliState::SavedAs{state.runtime->revision(), state.session.path};
}

std::expected<fs::path, CliError> sessions_dir() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  fs::path dir = *cwd / ".velk" / "sessions";
  if (auto made = platform::create_directories(dir.parent_path()); !made) {
    return std::unexpected(CliError{std::move(made.error().message)});
  }
  // Sessions hold whole conversations: the folder velk makes for them is
  // the owner's alone; one that exists keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(CliError{platform::io_error_from_errno(errno, dir).message});
  }
  return dir;
}

std::expected<SessionHandle, CliError> new_session_file(const runtime::Session& initial) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()));
  auto dir = sessions_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The file is made as its name is chosen: two runs begun in one
  // millisecond (xargs -P, a quick /clear) never share it, the later one
  // takes the next free millisecond.
  auto made = runtime::save_new_session(initial, *dir, [millis](std::uint64_t later) {
    return "session-" + std::to_string(millis + later) + ".json";
  });
  if (!made) return std::unexpected(CliError{std::move(made.error().message)});
  auto& [name, stamp] = *made;
  fs::path path = *dir / name;
  name.resize(name.size() - std::string_view(".json").size());
  return SessionHandle{std::move(name), std::move(path), stamp};
}

std::expected<SessionHandle, CliError> resolve_session_reference(std::string_view reference) {
  if (auto ok = platform::check_no_nul(reference); !ok) {
    return std::unexpected(CliError{std::move(ok.error().message)});
  }
  fs::path path{std::string(reference)};
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    auto dir = sessions_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    path = *dir / (std::string(reference) + ".json");
    if (!fs::exists(path, ec)) {
      return std::unexpected(CliError{"session not found: " + std::string(reference)});
    }
  }
  std::string stem = path.stem().string();
  std::string id = platform::is_valid_utf8(stem) ? std::move(stem) : std::string(reference);
  return SessionHandle{std::move(id), std::move(path)};
}

std::expected<std::unique_ptr<runtime::ConversationRuntime>, CliError> build_cli_runtime(
    runtime::Session session, std::string model, std::vector<std::string> system_prompt,
    bool enable_tools, bool emit_output, std::optional<AllowedToolSet> allowed_tools,
    PermissionMode permission_mode, std::shared_ptr<InternalPromptProgressReporter> progress) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  const fs::path home = runtime::config_home();
  auto settings = runtime::load_settings(runtime::SettingsLoader{*cwd, home});
  if (!settings) return std::unexpected(CliError{std::move(settings.error().message)});
  const PluginManagerConfig plugin_config = build_plugin_manager_config(*cwd, home, *settings);
  auto registry = tools::check_plugin_tool_names(plugins::load_plugin_tools(plugin_config));
  if (!registry) return std::unexpected(CliError{std::move(registry.error())});
  runtime::HookRunner hooks{settings->hooks.pre_tool_use, settings->hooks.post_tool_use};

  // Only the Anthropic provider looks at saved credentials (and may refresh
  // an expired token); the others read their own variables.
  auto provider = [&]() -> std::expected<api::ProviderClient, api::ApiError> {
    if (api::detect_provider_kind(model) != api::ProviderKind::Anthropic) {
      return api::provider_client_from_model(model);
    }
    auto auth = api::resolve_startup_auth(api::load_runtime_oauth_config);
    if (!auth) return std::unexpected(std::move(auth.error()));
    return api::provider_client_from_model_with_auth(model, std::move(*auth));
  }();
  if (!provider) return std::unexpected(CliError{api::format_api_error(provider.error())});

  CliApiClientOptions options;
  options.enable_tools = enable_tools;
  options.emit_output = emit_output;
  options.progress_reporter = std::move(progress);
  auto api_client = std::make_unique<CliApiClient>(make_model_service(std::move(*provider)), model,
                                                   allowed_tools, *registry, std::move(options));
  auto executor = std::make_unique<CliToolExecutor>(std::move(allowed_tools), *registry, emit_output);
  // "Edit files inside the workspace": the tools that write keep to it.
  if (permission_mode == PermissionMode::WorkspaceWrite) executor->set_write_scope({*cwd});
  runtime::PermissionPolicy policy(permission_mode);
  for (const tools::ToolPermissionSpec& spec : tools::tool_permission_specs(*registry, std::nullopt)) {
    policy.with_tool_requirement(spec.name, spec.required_permission);
  }
  return std::make_unique<runtime::ConversationRuntime>(runtime::new_conversation_runtime(
      std::move(session), std::move(api_client), std::move(executor), std::move(policy),
      std::move(system_prompt), std::move(hooks)));
}

std::expected<CliState, CliError> new_cli_state(std::string model,
                                                std::optional<AllowedToolSet> allowed_tools,
                                                PermissionMode permission_mode) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // The first request needs libcurl; it opens while the run gets ready.
  auto http_preload = std::make_unique<platform::HttpPreload>();
  auto prompt = runtime::load_host_system_prompt(*cwd);
  if (!prompt) return std::unexpected(CliError{std::move(prompt.error().message)});
  auto built = build_cli_runtime(runtime::Session{}, model, *prompt, true, true, allowed_tools,
                                 permission_mode, nullptr);
  if (!built) return std::unexpected(std::move(built.error()));
  // Made holding the empty session, so a file exists before the first
  // prompt; only once the runtime is built, so a run that cannot start
  // leaves none.
  auto handle = new_session_file();
  if (!handle) return std::unexpected(std::move(handle.error()));
  CliState state{std::move(model),      std::move(allowed_tools), permission_mode,
                 std::move(*prompt),    std::move(*built),        std::move(*handle),
                 std::move(http_preload), std::nullopt};
  mark_cli_session_saved(state);
  return state;
}

std::expected<void, CliError> run_repl_turn(CliState& state, std::string_view input) {
  // A termination signal lets the turn end and be saved.
  MainThreadWork work;
  Spinner spinner;
  if (auto drawn = spinner_error(spinner_tick(spinner, "💭 Thinking...", load_terminal_renderer().colors, std::cout));
      !drawn) {
    return drawn;
  }
  CliPermissionPrompter prompter(state.permission_mode);
  // Only the session is kept: the turn's messages need no second copy.
  state.runtime->set_turn_messages_in_result(false);
  auto result = [&] {
    platform::InterruptForwarding forward_ctrl_c(platform::InterruptNotice::Announce,
                                                 k_request_subject);
    return state.runtime->run_turn(input, &prompter);
  }();
  if (!result) {
    // The prompt and any tool results already produced are kept.
    if (auto saved = save_cli_session(state); !saved) {
      std::cerr << render_error_report(saved.error().message) << "\n" << std::flush;
    }
    // A turn cut short because velk is leaving (a second Ctrl-C, SIGTERM)
    // did not fail: nothing is said.
    if (!leaving_on_signal()) {
      if (auto failed = spinner_error(spinner_fail(spinner, "❌ Request failed", load_terminal_renderer().colors, std::cout));
          !failed) {
        return failed;
      }
    }
    return std::unexpected(CliError{std::move(result.error().message), result.error().prompt_returned});
  }
  // The answer is saved whether or not the end of the turn could be shown.
  auto done = spinner_error(spinner_finish(spinner, "✨ Done", load_terminal_renderer().colors, std::cout));
  if (done) std::cout << "\n" << std::flush;
  if (auto saved = save_cli_session(state); !saved) return saved;
  return done;
}

std::expected<void, CliError> run_one_shot_prompt(CliState& state, std::string_view input,
                                                  OutputFormat format) {
  if (format == OutputFormat::Text) return run_repl_turn(state, input);
  MainThreadWork work;
  auto fresh = build_cli_runtime(state.runtime->session(), state.model, state.system_prompt, true, false,
                                 state.allowed_tools, state.permission_mode, nullptr);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // The question of an escalation goes to standard error so standard output
  // stays one JSON object.
  CliPermissionPrompter prompter = CliPermissionPrompter::for_json_output(state.permission_mode);
  // The object is written from the session's messages: a long answer or
  // tool output is held once.
  (*fresh)->set_turn_messages_in_result(false);
  // As in the text form: Ctrl-C reaches the running tool's process group,
  // which the terminal's own Ctrl-C never does.
  auto result = [&] {
    platform::InterruptForwarding forward_ctrl_c(platform::InterruptNotice::Announce,
                                                 k_request_subject);
    return (*fresh)->run_turn(input, &prompter);
  }();
  if (!result) return std::unexpected(CliError{std::move(result.error().message)});
  state.runtime = std::move(*fresh);
  if (auto saved = save_cli_session(state); !saved) return std::unexpected(std::move(saved.error()));
  const std::vector<runtime::ConversationMessage>& messages = state.runtime->session().messages;
  write_one_shot_json(std::cout, *result,
                      std::span(messages).subspan(std::min(result->first_message + 1, messages.size())),
                      state.model);
  std::cout << "\n" << std::flush;
  return {};
}

std::expected<std::string, CliError> run_internal_prompt(const CliState& state, std::string_view prompt,
                                                        bool enable_tools,
                                                        std::shared_ptr<InternalPromptProgressReporter> progress) {
  auto fresh = build_cli_runtime(state.runtime->session(), state.model, state.system_prompt, enable_tools, false,
                                 state.allowed_tools, state.permission_mode, std::move(progress));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  CliPermissionPrompter prompter(state.permission_mode);
  auto result = [&] {
    platform::InterruptForwarding forward_ctrl_c(platform::InterruptNotice::Announce,
                                                 k_request_subject);
    return (*fresh)->run_turn(prompt, &prompter);
  }();
  // A prompt that memory could not send: the command did nothing, and
  // waits in the input as a prompt would.
  if (!result)
    return std::unexpected(
        CliError{std::move(result.error().message), result.error().prompt_returned});
  return std::string(platform::trim(final_assistant_text(result->assistant_messages)));
}

}  // namespace velk::cli
