#pragma once
// The cell lookup and cell building of the NotebookEdit tool.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "tools/tool_inputs.h"

namespace velk::tools {

// The index of the cell to edit: the first whose "id" is the text `cell_id`,
// or without one the last cell (0 for an empty list, which only an insert
// accepts).
[[nodiscard]] std::expected<std::size_t, std::string> find_notebook_cell(
    const platform::json::Value& cells, const std::optional<std::string>& cell_id,
    NotebookEditMode mode);

// "cell-N" for the first N from the cell count plus one that no cell's id
// holds.
[[nodiscard]] std::string new_cell_id(const platform::json::Value& cells);

// A new cell: cell_type, id, empty metadata, the source as lines, and for a
// code cell empty outputs and a null execution_count.
[[nodiscard]] platform::json::Value build_notebook_cell(std::string id, NotebookCellType type,
                                                        std::string_view source);

}  // namespace velk::tools
