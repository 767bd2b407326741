// The NotebookEdit tool: replaces, inserts or deletes one cell of a Jupyter
// notebook and writes the notebook back whole. The notebook is handled as a
// general JSON document: members the tool does not own are carried through.

#include "tools/notebook_edit.h"

#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/json_write.h"
#include "platform/path.h"
#include "platform/pretty_json.h"
#include "runtime/file_ops.h"
#include "runtime/tool_output_json.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

using platform::json::Value;

// The tool's result record: the edit as applied, plus both the full file text read and the full
// text written.
struct NotebookEditOutput {
  std::string new_source;
  std::optional<std::string> cell_id;
  std::optional<NotebookCellType> cell_type;
  std::string language;
  std::string edit_mode;
  std::optional<std::string> error;
  std::string notebook_path;
  std::string original_file;
  std::string updated_file;

  // The JSON member names and which members are optional; `record_to_pretty_text` writes the
  // record through this list.
  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = NotebookEditOutput;
    return json::record(
        "struct NotebookEditOutput", json::required("new_source", &R::new_source),
        json::optional("cell_id", &R::cell_id), json::optional("cell_type", &R::cell_type),
        json::required("language", &R::language), json::required("edit_mode", &R::edit_mode),
        json::optional("error", &R::error), json::required("notebook_path", &R::notebook_path),
        json::required("original_file", &R::original_file),
        json::required("updated_file", &R::updated_file));
  }
};

// The text after the file name's last dot; a name whose only dot is its
// first character has none.
bool has_notebook_extension(const std::filesystem::path& path) {
  // Example: "a.ipynb" passes; ".ipynb" fails (dot at 0); "a.IPYNB" and "a.ipynb.bak" fail, since
  // the comparison is exact and uses the last dot.
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "ipynb";
}

// metadata.kernelspec.language when it is a text, else "python".
std::string notebook_language(const Value& notebook) {
  // Each level falls back to "python" when it is missing or has the wrong JSON type.
  if (!notebook.is_object()) return "python";
  const auto metadata = notebook.find("metadata");
  if (metadata == notebook.end() || !metadata->is_object()) return "python";
  const auto kernelspec = metadata->find("kernelspec");
  if (kernelspec == metadata->end() || !kernelspec->is_object()) return "python";
  const auto language = kernelspec->find("language");
  if (language == kernelspec->end() || !language->is_string()) return "python";
  return language->get<std::string>();
}

// Only a string id counts, so a cell with a numeric id can never be found by `cell_id`.
std::optional<std::string> text_id(const Value& cell) {
  if (!cell.is_object()) return std::nullopt;
  const auto id = cell.find("id");
  if (id == cell.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_markdown_cell(const Value& cell) {
  if (!cell.is_object()) return false;
  const auto type = cell.find("cell_type");
  return type != cell.end() && type->is_string() &&
         type->get_ref<const std::string&>() == "markdown";
}

// Sets the cell's source and type; a code cell gets the members it needs, a
// markdown cell loses them. Everything else in the cell stays.
std::expected<void, std::string> replace_cell(Value& cell, NotebookCellType type,
                                              std::string_view source) {
  // A null slot becomes an empty object; any other non-object cell is refused rather than
  // overwritten.
  if (cell.is_null()) cell = Value::object();
  if (!cell.is_object()) return std::unexpected("Cell is not a JSON object");
  cell["source"] = split_notebook_source(source);
  cell["cell_type"] = std::string(notebook_cell_type_text(type));
  if (type == NotebookCellType::Code) {
    // An existing outputs array is kept as it is, and a non-array value is replaced by []. An
    // execution_count that is present is kept whatever its value.
    if (const auto outputs = cell.find("outputs"); outputs == cell.end() || !outputs->is_array()) {
      cell["outputs"] = Value::array();
    }
    if (!cell.contains("execution_count")) cell["execution_count"] = nullptr;
  } else {
    // Changing a cell to markdown removes the members only code cells carry.
    cell.erase("outputs");
    cell.erase("execution_count");
  }
  return {};
}

}  // namespace

std::expected<std::size_t, std::string> find_notebook_cell(
    const Value& cells, const std::optional<std::string>& cell_id, NotebookEditMode mode) {
  // With no cells, only Insert can go on; Replace and Delete have nothing to act on.
  if (cells.empty() && mode != NotebookEditMode::Insert) {
    return std::unexpected("Notebook has no cells to edit");
  }
  // Without an id the last cell is chosen (3 cells gives 2); an empty list gives 0, which only
  // Insert reaches.
  if (!cell_id) return cells.empty() ? 0 : cells.size() - 1;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // If ids repeat, the first cell with the id wins.
    if (text_id(cells[i]) == *cell_id) return i;
  }
  return std::unexpected("Cell id not found: " + *cell_id);
}

// Example: with 3 cells, one of them "cell-4", the loop tries "cell-4", finds it taken, and
// returns "cell-5". It always ends, because the cells are finite and only so many ids can be
// taken.
std::string new_cell_id(const Value& cells) {
  // Counting up from the cell count keeps ids short, and skipping the ids
  // in use keeps every later cell_id lookup pointing at one cell.
  for (std::size_t n = cells.size() + 1;; ++n) {
    std::string id = "cell-" + std::to_string(n);
    bool taken = false;
    for (const Value& cell : cells) {
      if (text_id(cell) == id) {
        taken = true;
        break;
      }
    }
    if (!taken) return id;
  }
}

// Every new cell gets empty metadata; only code cells get [] outputs and a null execution_count.
Value build_notebook_cell(std::string id, NotebookCellType type, std::string_view source) {
  Value cell = Value::object();
  cell["cell_type"] = std::string(notebook_cell_type_text(type));
  cell["id"] = std::move(id);
  cell["metadata"] = Value::object();
  cell["source"] = split_notebook_source(source);
  if (type == NotebookCellType::Code) {
    cell["outputs"] = Value::array();
    cell["execution_count"] = nullptr;
  }
  return cell;
}

ToolResult run_notebook_edit(NotebookEditInput input, const runtime::WriteScope& writes) {
  const std::filesystem::path path(input.notebook_path);
  // The name is checked before the file is opened, so a wrong extension never reads anything.
  if (!has_notebook_extension(path)) {
    return std::unexpected("File must be a Jupyter notebook (.ipynb file).");
  }
  // In workspace-write mode the notebook is read and written where its
  // path resolves, from its folder beneath the workspace.
  auto file = writes.workspace
                  ? runtime::WriteTarget::confined(input.notebook_path, *writes.workspace, false)
                  : runtime::WriteTarget(path);
  // The confined target can fail on its own, before any read, when the path cannot be placed in
  // the workspace.
  if (!file) return std::unexpected(std::move(file.error().message));
  auto original = file->read();
  if (!original) return std::unexpected(std::move(original.error().message));
  // Invalid UTF-8 is reported with the file's path rather than as a JSON parse error.
  if (auto utf8 = platform::check_utf8(*original, file->path()); !utf8) {
    return std::unexpected(std::move(utf8.error().message));
  }
  auto notebook = platform::json::parse_value(*original);
  if (!notebook) return std::unexpected(notebook.error().to_string());
  // The language is read before the cells check and falls back to "python".
  std::string language = notebook_language(*notebook);
  if (!notebook->is_object() || !notebook->contains("cells") || !(*notebook)["cells"].is_array()) {
    return std::unexpected("Notebook cells array not found");
  }
  Value& cells = (*notebook)["cells"];

  const NotebookEditMode mode = input.edit_mode.value_or(NotebookEditMode::Replace);
  std::optional<std::size_t> target;
  // An Insert without `cell_id` skips the lookup, so `target` stays empty and the cell is added at
  // the end.
  if (input.cell_id || mode != NotebookEditMode::Insert) {
    auto found = find_notebook_cell(cells, input.cell_id, mode);
    if (!found) return std::unexpected(std::move(found.error()));
    target = *found;
  }

  std::optional<NotebookCellType> cell_type;
  if (mode == NotebookEditMode::Insert) {
    // Insert defaults to a code cell. Replace without a type keeps a markdown cell markdown and
    // makes anything else code. Delete leaves `cell_type` empty.
    cell_type = input.cell_type.value_or(NotebookCellType::Code);
  } else if (mode == NotebookEditMode::Replace) {
    cell_type = input.cell_type;
    if (!cell_type) {
      const bool markdown = *target < cells.size() && is_markdown_cell(cells[*target]);
      cell_type = markdown ? NotebookCellType::Markdown : NotebookCellType::Code;
    }
  }
  // Delete ignores `new_source`; for Delete the output then shows an empty `new_source`.
  if (mode != NotebookEditMode::Delete && !input.new_source) {
    return std::unexpected("new_source is required for insert and replace edits");
  }
  const std::string new_source = input.new_source.value_or("");

  std::optional<std::string> cell_id;
  switch (mode) {
    case NotebookEditMode::Replace: {
      // `find_notebook_cell` returns 0 for an empty list only in Insert mode, so this is a last
      // guard on the index.
      if (*target >= cells.size()) return std::unexpected("Cell index out of range");
      Value& cell = cells[*target];
      if (auto replaced = replace_cell(cell, *cell_type, new_source); !replaced) {
        return std::unexpected(std::move(replaced.error()));
      }
      // The id reported is the cell's own string id, and it is empty when the cell has none.
      cell_id = text_id(cell);
      break;
    }
    case NotebookEditMode::Insert: {
      std::string id = new_cell_id(cells);
      cell_id = id;
      // Example: inserting after the cell at index 1 puts the new cell at 2, and the later cells
      // move down.
      const std::size_t at = target ? *target + 1 : cells.size();
      cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at),
                   build_notebook_cell(std::move(id), *cell_type, new_source));
      break;
    }
    case NotebookEditMode::Delete:
      // The id is read before `erase` removes the cell.
      cell_id = text_id(cells[*target]);
      cells.erase(*target);
      break;
  }

  // The whole notebook is written again from the parsed value, so the file's own spacing and
  // member layout are not kept.
  std::string updated = platform::json_to_pretty_text(*notebook);
  // The notebook is the user's file: keep its mode, owner, links.
  if (auto written = file->write(updated, std::nullopt); !written) {
    return std::unexpected(std::move(written.error().message));
  }
  // The notebook is already on disk here, so if memory runs out while building the output, the
  // error says the write happened and the edit is not made twice.
  try {
    return platform::json::record_to_pretty_text(
        NotebookEditOutput{new_source, std::move(cell_id), cell_type, std::move(language),
                           std::string(notebook_edit_mode_text(mode)), std::nullopt,
                           platform::path_display(path), std::move(*original), std::move(updated)});
  } catch (const std::bad_alloc&) {
    // The error starts with the shown path, so the caller can tell which notebook was written.
    return std::unexpected(platform::path_display(path) + ": " +
                           runtime::done_without_result("the notebook was written"));
  }
}

}  // namespace velk::tools
