/*
 * Tests the NotebookEdit tool from end to end. Each test writes a notebook into a temporary
 * directory and runs the tool, either through execute_tool with JSON input or through
 * run_notebook_edit with a NotebookEditInput. It then checks both the rewritten file and the JSON
 * result. The fixture's notebook(), read() and ids() helpers create the file, read it back and
 * list the cell ids, so every case starts from a fresh copy of its text. The cases cover replace,
 * insert and delete, new cell ids, the reported language and the failure paths, where the file
 * must stay byte-for-byte unchanged.
 */
#include "tools/notebook_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/tests/temp_dir.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Already in the form the tool writes (keys sorted, two-space indent, no
// final newline), with members the tool knows nothing about.
constexpr std::string_view k_notebook = R"({
  "cells": [
    {
      "attachments": {
        "image.png": {
          "image/png": "iVBORw0KGgo="
        }
      },
      "cell_type": "markdown",
      "id": "intro",
      "metadata": {
        "tags": [
          "début"
        ]
      },
      "source": [
        "# Title\n",
        "text"
      ]
    },
    {
      "cell_type": "code",
      "execution_count": 7,
      "id": "calc",
      "metadata": {
        "scrolled": false
      },
      "outputs": [
        {
          "data": {
            "text/plain": [
              "0.5"
            ]
          },
          "execution_count": 7,
          "metadata": {},
          "output_type": "execute_result"
        }
      ],
      "source": [
        "x = 1 / 2"
      ]
    },
    {
      "cell_type": "raw",
      "id": "notes",
      "metadata": {},
      "source": []
    }
  ],
  "metadata": {
    "kernelspec": {
      "display_name": "Julia 1.10",
      "language": "julia",
      "name": "julia-1.10"
    },
    "x-custom": {
      "ratio": 0.25,
      "weight": -3
    }
  },
  "nbformat": 4,
  "nbformat_minor": 5
})";

// Holds one TempDir per test, so every notebook a test writes lives under dir_.path().
class NotebookEditTool : public ::testing::Test {
 protected:
  // Truncates on open, so calling it again with the same name resets the file; loops rely on this
  // to undo the previous case's edit.
  std::string notebook(std::string_view text = k_notebook, std::string name = "nb.ipynb") {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::trunc) << text;
    return path.string();
  }
  // A failed read gives "<missing>", so comparing it with real content makes the expectation fail
  // instead of throwing.
  static std::string read(const std::string& path) {
    return platform::read_file(path).value_or("<missing>");
  }
  // Lists the id of each cell in file order; a cell with no id member shows as "?".
  static std::vector<std::string> ids(const std::string& path) {
    std::vector<std::string> out;
    const json notebook = json::parse(read(path));
    for (const json& cell : notebook["cells"]) out.push_back(cell.value("id", "?"));
    return out;
  }

  platform::TempDir dir_;
};

// Replacing a cell with its own source changes no byte of the file.
TEST_F(NotebookEditTool, UnknownMembersSurviveByteForByte) {
  const std::string path = notebook();
  auto out =
      execute_tool("NotebookEdit",
                   json{{"notebook_path", path}, {"cell_id", "calc"}, {"new_source", "x = 1 / 2"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  // The file is compared as text, so attachments, the non-ASCII tag, x-custom metadata and the
  // formatting must all come out identical.
  EXPECT_EQ(read(path), k_notebook);
  const json parsed = json::parse(*out);
  EXPECT_EQ(parsed["original_file"], k_notebook);
  EXPECT_EQ(parsed["updated_file"], k_notebook);
  // The result's leading members keep this fixed, unsorted order. language comes from the
  // kernelspec's language member, and edit_mode is reported as "replace" even though the input
  // gave none.
  EXPECT_TRUE(out->starts_with(R"({
  "new_source": "x = 1 / 2",
  "cell_id": "calc",
  "cell_type": "code",
  "language": "julia",
  "edit_mode": "replace",
  "error": null,
  "notebook_path": ")" + path + "\",\n"))
      << *out;
}

TEST_F(NotebookEditTool, ReplaceInsertDelete) {
  // cell is compared with the file's cell at index only when it is not null; cell_id and cell_type
  // are the values the result must report (cell_type is null for deletes).
  struct Case {
    json input;  // without notebook_path
    std::vector<std::string> ids_after;
    std::size_t index;  // the cell to compare with `cell`
    json cell;
    json cell_id;
    json cell_type;
  };
  // The markdown cell's attachments, expected unchanged in every case that replaces that cell.
  const json intro_attachments = {{"image.png", {{"image/png", "iVBORw0KGgo="}}}};
  // Source strings are split after each newline with no empty tail: "a\nb\n" becomes ["a\n",
  // "b\n"], "line\nmore" becomes ["line\n", "more"], and "" becomes [""] rather than an empty
  // array. With three cells none of which is named cell-N, an inserted cell gets the id cell-4.
  const Case cases[] = {
      // Without a cell_id a replace takes the last cell; a raw cell becomes code.
      {{{"new_source", "a\nb\n"}},
       {"intro", "calc", "notes"},
       2,
       {{"cell_type", "code"},
        {"id", "notes"},
        {"metadata", json::object()},
        {"source", {"a\n", "b\n"}},
        {"outputs", json::array()},
        {"execution_count", nullptr}},
       "notes",
       "code"},
      // Code to markdown drops the outputs and the execution count.
      {{{"cell_id", "calc"}, {"new_source", "# Now prose"}, {"cell_type", "markdown"}},
       {"intro", "calc", "notes"},
       1,
       {{"cell_type", "markdown"},
        {"id", "calc"},
        {"metadata", {{"scrolled", false}}},
        {"source", {"# Now prose"}}},
       "calc",
       "markdown"},
      // Markdown to code gains them; the attachments stay.
      {{{"cell_id", "intro"}, {"new_source", "print(1)"}, {"cell_type", "code"}},
       {"intro", "calc", "notes"},
       0,
       {{"attachments", intro_attachments},
        {"cell_type", "code"},
        {"id", "intro"},
        {"metadata", {{"tags", {"début"}}}},
        {"source", {"print(1)"}},
        {"outputs", json::array()},
        {"execution_count", nullptr}},
       "intro",
       "code"},
      // Without a cell_type a replace keeps the cell's.
      {{{"cell_id", "intro"}, {"new_source", "line\nmore"}, {"edit_mode", "replace"}},
       {"intro", "calc", "notes"},
       0,
       {{"attachments", intro_attachments},
        {"cell_type", "markdown"},
        {"id", "intro"},
        {"metadata", {{"tags", {"début"}}}},
        {"source", {"line\n", "more"}}},
       "intro",
       "markdown"},
      // Insert without a cell_id appends a code cell.
      {{{"new_source", ""}, {"edit_mode", "insert"}},
       {"intro", "calc", "notes", "cell-4"},
       3,
       {{"cell_type", "code"},
        {"id", "cell-4"},
        {"metadata", json::object()},
        {"source", {""}},
        {"outputs", json::array()},
        {"execution_count", nullptr}},
       "cell-4",
       "code"},
      // Insert after the named cell.
      {{{"cell_id", "intro"},
        {"new_source", "## Part"},
        {"edit_mode", "insert"},
        {"cell_type", "markdown"}},
       {"intro", "cell-4", "calc", "notes"},
       1,
       {{"cell_type", "markdown"},
        {"id", "cell-4"},
        {"metadata", json::object()},
        {"source", {"## Part"}}},
       "cell-4",
       "markdown"},
      // Delete without a cell_id removes the last cell.
      {{{"edit_mode", "delete"}}, {"intro", "calc"}, 1, nullptr, "notes", nullptr},
      {{{"edit_mode", "delete"}, {"cell_id", "intro"}, {"new_source", "kept"}},
       {"calc", "notes"},
       0,
       nullptr,
       "intro",
       nullptr},
  };
  // Each case rewrites nb.ipynb from k_notebook, so the edits never accumulate.
  for (const Case& c : cases) {
    const std::string path = notebook();
    json input = c.input;
    // The path depends on the fixture's directory, so it is added here rather than in the table.
    input["notebook_path"] = path;
    auto out = execute_tool("NotebookEdit", input);
    ASSERT_TRUE(out.has_value()) << c.input << ": " << out.error();
    const json parsed = json::parse(*out);
    EXPECT_EQ(ids(path), c.ids_after) << c.input;
    if (!c.cell.is_null()) {
      EXPECT_EQ(json::parse(read(path))["cells"][c.index], c.cell) << c.input;
    }
    EXPECT_EQ(parsed["cell_id"], c.cell_id) << c.input;
    EXPECT_EQ(parsed["cell_type"], c.cell_type) << c.input;
    // new_source is echoed exactly as given, even for the delete that ignores "kept", and is ""
    // when absent.
    EXPECT_EQ(parsed["new_source"], c.input.value("new_source", "")) << c.input;
    EXPECT_EQ(parsed["edit_mode"], c.input.value("edit_mode", "replace"));
    // original_file is the text from before the edit, and updated_file must equal what was written
    // to disk.
    EXPECT_EQ(parsed["original_file"], k_notebook);
    EXPECT_EQ(parsed["updated_file"], read(path));
    // Everything outside the cells is untouched.
    EXPECT_EQ(json::parse(read(path))["metadata"], json::parse(k_notebook)["metadata"]);
  }
}

// A new cell never takes an id that a cell still holds, so a later
// cell_id finds exactly one cell.
TEST_F(NotebookEditTool, NewCellIdsAreUnique) {
  // Bare cells with no metadata show that the edit needs only the cells array.
  const std::string path =
      notebook(R"({"cells": [{"id": "cell-1"}, {"id": "cell-2"}, {"id": "cell-3"}]})");
  // Inputs are positional: path, cell_id, new_source, cell_type, edit_mode.
  ASSERT_TRUE(
      run_notebook_edit({path, "cell-2", std::nullopt, std::nullopt, NotebookEditMode::Delete}));
  auto inserted =
      run_notebook_edit({path, std::nullopt, "new", std::nullopt, NotebookEditMode::Insert});
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  // cell-2 is free again after the delete, yet the new id is cell-4, so a cell-N id freed by a
  // delete is not handed out again here.
  EXPECT_EQ(json::parse(*inserted)["cell_id"], "cell-4");
  EXPECT_EQ(ids(path), (std::vector<std::string>{"cell-1", "cell-3", "cell-4"}));
  // An absent edit_mode means replace; cell-3 is now at index 1, and the two checks below show
  // that only that cell changed.
  ASSERT_TRUE(run_notebook_edit({path, "cell-3", "changed", std::nullopt, std::nullopt}));
  EXPECT_EQ(json::parse(read(path))["cells"][1]["source"], json({"changed"}));
  EXPECT_EQ(json::parse(read(path))["cells"][2]["source"], json({"new"}));

  // The numeric id 4 does not occupy "cell-4"; after the first insert takes cell-4, the second one
  // gets cell-5.
  const std::string two = notebook(R"({"cells": [{"id": "cell-3"}, {"id": 4}]})", "two.ipynb");
  for (const char* expected : {"cell-4", "cell-5"}) {
    auto out = run_notebook_edit({two, std::nullopt, "x", std::nullopt, NotebookEditMode::Insert});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(json::parse(*out)["cell_id"], expected);
  }
  // An empty cells array starts numbering at cell-1.
  EXPECT_EQ(new_cell_id(json::array()), "cell-1");
}

TEST_F(NotebookEditTool, EmptyNotebookTakesAnInsertOnly) {
  const std::string path = notebook(R"({"cells": [], "metadata": {}})");
  // A replace, whether defaulted or not, needs an existing cell; an insert that names a cell_id
  // must still find it.
  EXPECT_EQ(run_notebook_edit({path, std::nullopt, "x", std::nullopt, std::nullopt}).error(),
            "Notebook has no cells to edit");
  EXPECT_EQ(run_notebook_edit({path, "a", "x", std::nullopt, NotebookEditMode::Insert}).error(),
            "Cell id not found: a");
  auto out = run_notebook_edit({path, std::nullopt, "x", std::nullopt, NotebookEditMode::Insert});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(ids(path), std::vector<std::string>{"cell-1"});
  // With no kernelspec in the metadata, the language falls back to "python".
  EXPECT_EQ(json::parse(*out)["language"], "python");
}

TEST_F(NotebookEditTool, Language) {
  struct Case {
    std::string_view metadata;
    std::string_view language;
  };
  // Only a string at metadata.kernelspec.language counts. kernelspec.name, a non-string language,
  // a non-object kernelspec and language_info all leave the default "python".
  const Case cases[] = {
      {R"({})", "python"},
      {R"({"kernelspec": {"name": "ir"}})", "python"},
      {R"({"kernelspec": {"language": 3}})", "python"},
      {R"({"kernelspec": "R", "language_info": {"name": "R"}})", "python"},
      {R"({"kernelspec": {"language": "R"}})", "R"},
  };
  for (const Case& c : cases) {
    // Splices the case's metadata object into a one-cell notebook.
    const std::string path =
        notebook(R"({"cells": [{"id": "a"}], "metadata": )" + std::string(c.metadata) + "}");
    auto out = run_notebook_edit({path, std::nullopt, "x", std::nullopt, std::nullopt});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(json::parse(*out)["language"], c.language) << c.metadata;
  }
}

TEST_F(NotebookEditTool, FailuresLeaveTheFileAlone) {
  struct Case {
    std::string_view name;
    std::string_view text;    // written to the file before the call; empty: no file
    NotebookEditInput input;  // notebook_path filled in from `name`
    std::string error;
  };
  const fs::path dir = dir_.path();
  const std::string extension_error = "File must be a Jupyter notebook (.ipynb file).";
  using enum NotebookEditMode;
  // The extension check is case-sensitive, needs at least one character before ".ipynb" and must
  // end the name. Cell ids match exactly, so "CALC" misses "calc". Delete is the only mode that
  // does not need new_source.
  const Case cases[] = {
      {"upper.IPYNB", k_notebook, {}, extension_error},
      {"data.json", k_notebook, {}, extension_error},
      {".ipynb", k_notebook, {}, extension_error},
      {"nb.ipynb.bak", k_notebook, {}, extension_error},
      {"missing.ipynb", "", {}, (dir / "missing.ipynb").string() + ": No such file or directory"},
      {"bad.ipynb", "{\"cells\": [", {}, "EOF while parsing a list at line 1 column 11"},
      {"list.ipynb", "[]", {}, "Notebook cells array not found"},
      {"nocells.ipynb", "{\"metadata\": {}}", {}, "Notebook cells array not found"},
      {"object.ipynb", "{\"cells\": {}}", {}, "Notebook cells array not found"},
      {"nb.ipynb", k_notebook, {"", "nope", "x", std::nullopt, Delete}, "Cell id not found: nope"},
      {"nb.ipynb", k_notebook, {"", "CALC", "x", std::nullopt, Insert}, "Cell id not found: CALC"},
      {"nb.ipynb",
       k_notebook,
       {"", "calc", std::nullopt, std::nullopt, Replace},
       "new_source is required for insert and replace edits"},
      {"nb.ipynb",
       k_notebook,
       {"", std::nullopt, std::nullopt, std::nullopt, Insert},
       "new_source is required for insert and replace edits"},
      {"number.ipynb",
       R"({"cells": [7]})",
       {"", std::nullopt, "x", std::nullopt, Replace},
       "Cell is not a JSON object"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    // An empty text writes no file, so missing.ipynb stays absent; the nb.ipynb cases each rewrite
    // the same file.
    if (!c.text.empty()) std::ofstream(path, std::ios::trunc) << c.text;
    NotebookEditInput input = c.input;
    input.notebook_path = path.string();
    // Only the default {} inputs have neither field set; giving them a source makes those cases
    // fail for the file's reason, while the cases that set edit_mode keep new_source empty on
    // purpose.
    if (!input.new_source && !input.edit_mode) input.new_source = "x";
    auto out = run_notebook_edit(input);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
    // With no file written there is nothing to compare.
    if (!c.text.empty()) {
      EXPECT_EQ(read(path.string()), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace velk::tools
