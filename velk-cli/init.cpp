/*
 * Sets up a folder for velk: makes `.velk/`, writes `.velk.json` with settings, makes sure
 * `.gitignore` holds the lines velk needs, and writes `VELK.md` from a template built by looking
 * for marker files in the folder. init_workspace runs these steps in a fixed order and records
 * each as an artifact with a status (created, updated or skipped). The first failure stops it and
 * is returned, and the steps already done are left as they are. run_init runs it in the current
 * folder, render_init_report turns the report into aligned lines, and print_init_report prints
 * them.
 */
#include "velk-cli/init.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "platform/path.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {
namespace fs = std::filesystem;
using platform::IoError;

namespace {

// Written only where nothing stands at `.velk.json`; an existing file is never read or changed.
constexpr std::string_view k_settings_content =
    "{\n  \"permissions\": {\n    \"defaultMode\": \"dontAsk\"\n  }\n}\n";

// A line counts as present only when it equals one of these as a whole, after a CR before its LF
// is dropped; each missing one is appended in this order.
constexpr std::string_view k_gitignore_lines[] = {
    "# VELK local artifacts", ".velk/settings.local.json", ".velk/sessions/"};

bool is_file(const fs::path& path) {
  std::error_code ec;
  // With the error_code overload, any failure counts as "not a file" instead of throwing.
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  // Any failure, such as no permission, counts as "not a folder".
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Whether anything stands at `path` (links followed).
bool metadata_readable(const fs::path& path) {
  // Any failure of stat, a link that leads nowhere included, counts as nothing there.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Cuts `text` at each '\n'. A final '\n' gives no empty last line, and empty text gives no lines:
// "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> split_gitignore(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A CR is dropped only before a '\n'. A last line with no newline keeps it, so "a\r" stays
    // "a\r".
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Returns Created when nothing stood there, Skipped when every managed line was present (nothing
// is written), and Updated when lines were appended.
std::expected<InitStatus, IoError> update_gitignore(const fs::path& path) {
  if (!metadata_readable(path)) {
    std::string content;
    for (std::string_view line : k_gitignore_lines) {
      content += line;
      content += '\n';
    }
    if (auto written = platform::write_file_atomic(path, content); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return InitStatus::Created;
  }
  // A file that cannot be read this way stops init with its error, and nothing is written.
  auto text = platform::read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string_view> lines = split_gitignore(*text);
  bool appended = false;
  for (std::string_view managed : k_gitignore_lines) {
    bool present = false;
    // Each managed line is looked for in the file's lines and in those appended before it.
    for (std::string_view line : lines) present = present || line == managed;
    if (!present) {
      lines.push_back(managed);
      appended = true;
    }
  }
  if (!appended) return InitStatus::Skipped;
  // The whole file is written again with a '\n' after every line, so "a\r\nb" plus one missing
  // entry becomes "a\nb\n" followed by the entry and '\n'.
  std::string content;
  for (std::string_view line : lines) {
    content += line;
    content += '\n';
  }
  if (auto written = platform::write_file_atomic_through_links(path, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return InitStatus::Updated;
}

}  // namespace

std::string_view init_status_word(InitStatus status) {
  switch (status) {
    case InitStatus::Created: return "created";
    case InitStatus::Updated: return "updated";
    case InitStatus::Skipped: return "skipped (already exists)";
  }
  // Reached only for a value outside the enumerators listed above.
  return "";
}

std::expected<InitStatus, IoError> write_file_if_missing(const fs::path& path,
                                                         std::string_view content) {
  // Anything at `path` (a file, a folder or a link) means Skipped; what it holds is not compared
  // with `content`.
  if (metadata_readable(path)) return InitStatus::Skipped;
  if (auto written = platform::write_file_atomic(path, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return InitStatus::Created;
}

std::expected<InitReport, IoError> init_workspace(const fs::path& cwd) {
  // The artifacts follow the order of the steps below, and the report lists them in that order.
  InitReport report{cwd, {}};
  const fs::path velk_dir = cwd / ".velk";
  if (is_dir(velk_dir)) {
    report.artifacts.push_back({".velk/", InitStatus::Skipped});
  } else {
    if (auto made = platform::create_directories(velk_dir); !made) {
      return std::unexpected(std::move(made.error()));
    }
    report.artifacts.push_back({".velk/", InitStatus::Created});
  }
  auto settings = write_file_if_missing(cwd / ".velk.json", k_settings_content);
  if (!settings) return std::unexpected(std::move(settings.error()));
  report.artifacts.push_back({".velk.json", *settings});
  auto gitignore = update_gitignore(cwd / ".gitignore");
  if (!gitignore) return std::unexpected(std::move(gitignore.error()));
  report.artifacts.push_back({".gitignore", *gitignore});
  // The template is built before the check for an existing `VELK.md`, and `package.json` is read
  // even when the result goes unused.
  auto guide = write_file_if_missing(cwd / "VELK.md", render_instruction_template(cwd));
  if (!guide) return std::unexpected(std::move(guide.error()));
  report.artifacts.push_back({"VELK.md", *guide});
  return report;
}

std::string render_init_report(const InitReport& report) {
  std::string out = "Init\n  Project          " + platform::path_display(report.project_root);
  for (const InitArtifact& artifact : report.artifacts) {
    std::string name(artifact.name);
    // Pads names to 16 columns, so with the following space each status starts at column 17, as
    // after "Project". For example ".velk/" (6 characters) gets 10 spaces.
    if (name.size() < 16) name.append(16 - name.size(), ' ');
    out += "\n  " + name + " " + std::string(init_status_word(artifact.status));
  }
  out += "\n  Next step        Review and tailor the generated guidance";
  return out;
}

std::string render_instruction_template(const fs::path& cwd) {
  // A `rust/Cargo.toml` takes the verification line over a root `Cargo.toml` when both exist.
  const bool rust_workspace = is_file(cwd / "rust" / "Cargo.toml");
  const bool root_cargo = is_file(cwd / "Cargo.toml");
  const bool python = is_file(cwd / "pyproject.toml") || is_file(cwd / "requirements.txt") ||
                      is_file(cwd / "setup.py");
  const bool pyproject = is_file(cwd / "pyproject.toml");
  const bool package_json = is_file(cwd / "package.json");
  std::string package_text;
  if (auto text = platform::read_utf8_file(cwd / "package.json")) {
    // Lowercased, so the marker checks ignore case. A package.json that cannot be read leaves the
    // text empty, and then every marker is false.
    package_text = platform::ascii_lower(*text);
  }
  auto package_has = [&](std::string_view needle) {
    // A plain substring search over the whole text: "typescript" matches anywhere, for instance
    // inside a longer package name, while the quoted markers need the quotes around them.
    return package_text.find(needle) != std::string::npos;
  };
  const bool typescript = is_file(cwd / "tsconfig.json") || package_has("typescript");
  const bool next = package_has("\"next\"");
  const bool react = package_has("\"react\"");
  const bool vite = package_has("\"vite\"");
  const bool nestjs = package_has("@nestjs");
  const bool src_dir = is_dir(cwd / "src");
  const bool tests_dir = is_dir(cwd / "tests");
  const bool rust_dir = is_dir(cwd / "rust");

  std::vector<std::string> lines{
      "# VELK.md",
      "",
      "This file provides guidance to VELK (" + std::string(k_repository_url) +
          ") when working with code in this repository.",
      "",
      "## Detected stack",
  };
  std::vector<std::string_view> languages;
  if (rust_workspace || root_cargo) languages.push_back("Rust");
  if (python) languages.push_back("Python");
  // TypeScript takes the place of the JavaScript/Node.js entry. A package.json that mentions
  // typescript lists only "TypeScript".
  if (typescript) {
    languages.push_back("TypeScript");
  } else if (package_json) {
    languages.push_back("JavaScript/Node.js");
  }
  lines.push_back(languages.empty()
                      ? "- No specific language markers were detected yet; document the primary "
                        "language and verification commands once the project structure settles."
                      : "- Languages: " + platform::join(languages, ", ") + ".");
  std::vector<std::string_view> frameworks;
  if (next) frameworks.push_back("Next.js");
  if (react) frameworks.push_back("React");
  if (vite) frameworks.push_back("Vite");
  if (nestjs) frameworks.push_back("NestJS");
  lines.push_back(frameworks.empty()
                      ? "- Frameworks: none detected from the supported starter markers."
                      : "- Frameworks/tooling markers: " + platform::join(frameworks, ", ") + ".");
  lines.emplace_back();

  // An empty body adds nothing, not even the heading. Otherwise the heading, the body and one
  // blank line are added.
  auto section = [&](std::string_view title, const std::vector<std::string>& body) {
    if (body.empty()) return;
    lines.emplace_back(title);
    lines.insert(lines.end(), body.begin(), body.end());
    lines.emplace_back();
  };

  std::vector<std::string> verification;
  if (rust_workspace) {
    verification.push_back(
        "- Run Rust verification from `rust/`: `cargo fmt`, `cargo clippy --workspace "
        "--all-targets -- -D warnings`, `cargo test --workspace`");
  } else if (root_cargo) {
    verification.push_back(
        "- Run Rust verification from the repo root: `cargo fmt`, `cargo clippy --workspace "
        "--all-targets -- -D warnings`, `cargo test --workspace`");
  }
  if (python) {
    verification.push_back(
        pyproject ? "- Run the Python project checks declared in `pyproject.toml` (for example: "
                    "`pytest`, `ruff check`, and `mypy` when configured)."
                  : "- Run the repo's Python test/lint commands before shipping changes.");
  }
  if (package_json) {
    verification.push_back(
        "- Run the JavaScript/TypeScript checks from `package.json` before shipping changes "
        "(`npm test`, `npm run lint`, `npm run build`, or the repo equivalent).");
  }
  if (src_dir && tests_dir) {
    verification.push_back(
        "- `src/` and `tests/` are both present; update both surfaces together when behavior "
        "changes.");
  }
  section("## Verification", verification);

  std::vector<std::string> shape;
  if (rust_dir) shape.push_back("- `rust/` contains the Rust workspace and active CLI/runtime implementation.");
  if (src_dir) {
    shape.push_back(
        "- `src/` contains source files that should stay consistent with generated guidance and "
        "tests.");
  }
  if (tests_dir) {
    shape.push_back(
        "- `tests/` contains validation surfaces that should be reviewed alongside code changes.");
  }
  section("## Repository shape", shape);

  std::vector<std::string> notes;
  // When both are detected, only the Next.js note is given and the React one is left out.
  if (next) {
    notes.push_back(
        "- Next.js detected: preserve routing/data-fetching conventions and verify production "
        "builds after changing app structure.");
  } else if (react) {
    notes.push_back(
        "- React detected: keep component behavior covered with focused tests and avoid "
        "unnecessary prop/API churn.");
  }
  if (vite) {
    notes.push_back(
        "- Vite detected: validate the production bundle after changing build-sensitive "
        "configuration or imports.");
  }
  if (nestjs) {
    notes.push_back(
        "- NestJS detected: keep module/provider boundaries explicit and verify "
        "controller/service wiring after refactors.");
  }
  section("## Framework notes", notes);

  lines.emplace_back("## Working agreement");
  lines.emplace_back(
      "- Prefer small, reviewable changes and keep generated bootstrap files aligned with actual "
      "repo workflows.");
  lines.emplace_back(
      "- Keep shared defaults in `.velk.json`; reserve `.velk/settings.local.json` for "
      "machine-local overrides.");
  lines.emplace_back(
      "- Do not overwrite existing `VELK.md` content automatically; update it intentionally when "
      "repo workflows change.");
  lines.emplace_back();

  // Joined with '\n' and no newline after the last line. The last line is empty, so the text ends
  // in exactly one '\n'.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::expected<std::string, IoError> run_init() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // A current folder that cannot be found is reported against ".".
  if (ec) return std::unexpected(platform::io_error_from_errno(ec.value(), "."));
  auto report = init_workspace(cwd);
  if (!report) return std::unexpected(std::move(report.error()));
  return render_init_report(*report);
}

std::expected<void, IoError> print_init_report() {
  auto text = run_init();
  if (!text) return std::unexpected(std::move(text.error()));
  // The report names the workspace folder.
  print_shown(std::cout, *text);
  return {};
}

}  // namespace velk::cli
