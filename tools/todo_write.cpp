// The TodoWrite tool: replaces the persisted task list with the model's list
// and reports the previous one. The list lives in one JSON file per working
// directory (or VELK_TODO_STORE); a list whose tasks are all completed clears
// it.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/json_write.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "runtime/tool_output_json.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

struct TodoWriteOutput {
  std::vector<TodoItem> old_todos;
  std::vector<TodoItem> new_todos;
  std::optional<bool> verification_nudge_needed;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = TodoWriteOutput;
    return json::record("struct TodoWriteOutput", json::required("oldTodos", &R::old_todos),
                        json::required("newTodos", &R::new_todos),
                        json::optional("verificationNudgeNeeded", &R::verification_nudge_needed));
  }
};

// The conversation and its sub-agents share one store; calls within this
// process take turns over the read and the write.
std::mutex g_store_mutex;

std::expected<std::filesystem::path, std::string> todo_store_path() {
  // An empty value names no file: it counts as unset.
  if (auto value = platform::read_env("VELK_TODO_STORE"); value && *value && !(*value)->empty()) {
    return std::filesystem::path(**value);
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  return cwd / ".velk-todos.json";
}

std::expected<std::vector<TodoItem>, std::string> read_todo_store(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<TodoItem>{};
  auto text = platform::read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error().message));
  return parse_stored_todo_list(*text);
}

std::expected<void, std::string> write_todo_store(const std::filesystem::path& path,
                                                  const std::vector<TodoItem>& todos) {
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = platform::create_directories(parent); !made) {
      return std::unexpected(std::move(made.error().message));
    }
  }
  if (auto written = platform::write_file_atomic_through_links(
          path, platform::json::record_to_pretty_text(todos));
      !written) {
    return std::unexpected(std::move(written.error().message));
  }
  return {};
}

bool all_completed(const std::vector<TodoItem>& todos) {
  return std::ranges::all_of(todos,
                             [](const TodoItem& t) { return t.status == TodoStatus::Completed; });
}

// A finished list of three or more tasks with none about verifying the work.
bool verification_nudge_needed(const std::vector<TodoItem>& todos) {
  return all_completed(todos) && todos.size() >= 3 &&
         std::ranges::none_of(todos, [](const TodoItem& t) {
           return platform::unicode_lower(t.content).find("verif") != std::string::npos;
         });
}

}  // namespace

ToolResult run_todo_write(TodoWriteInput input) {
  const std::vector<TodoItem>& todos = input.todos;
  if (todos.empty()) return std::unexpected("todos must not be empty");
  for (const TodoItem& t : todos) {
    if (platform::trim(t.content).empty()) return std::unexpected("todo content must not be empty");
  }
  for (const TodoItem& t : todos) {
    if (platform::trim(t.active_form).empty()) {
      return std::unexpected("todo activeForm must not be empty");
    }
  }
  auto path = todo_store_path();
  if (!path) return std::unexpected(std::move(path.error()));

  std::vector<TodoItem> old_todos;
  {
    const std::lock_guard lock(g_store_mutex);
    auto stored = read_todo_store(*path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    old_todos = std::move(*stored);
    const bool clear = all_completed(todos);
    if (auto written = write_todo_store(*path, clear ? std::vector<TodoItem>{} : todos); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  std::optional<bool> nudge;
  if (verification_nudge_needed(todos)) nudge = true;
  try {
    return platform::json::record_to_pretty_text(
        TodoWriteOutput{std::move(old_todos), std::move(input.todos), nudge});
  } catch (const std::bad_alloc&) {
    return std::unexpected(runtime::done_without_result("the todo list was saved"));
  }
}

}  // namespace velk::tools
