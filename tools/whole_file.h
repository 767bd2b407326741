#pragma once
// How the tools replace a file they rewrite whole (the todo store, settings
// files, notebooks): the new text goes to a temporary file beside the old
// one and is renamed over it, so a crash or a full disk never leaves half a
// file. A symbolic link to an existing file is followed, so the link stays
// and its target gets the new text; a dangling link is replaced by the file.
// An existing file keeps its mode.

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/file.h"

namespace velk::tools {

[[nodiscard]] std::expected<void, platform::IoError> replace_whole_file(
    const std::filesystem::path& path, std::string_view text);

}  // namespace velk::tools
