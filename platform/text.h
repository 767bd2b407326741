#pragma once
// Small text helpers shared across subsystems.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

// The parts with `separator` between each two.
[[nodiscard]] std::string join(std::span<const std::string> parts, std::string_view separator);
[[nodiscard]] std::string join(std::initializer_list<std::string> parts,
                               std::string_view separator);
[[nodiscard]] std::string join(std::span<const std::string_view> parts, std::string_view separator);

// The pieces between "\n", each without a final "\r"; a final "\n" leaves
// an empty last piece.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// The number of "\n" in `text`, sixteen bytes at a time.
[[nodiscard]] std::size_t count_newlines(std::string_view text);

// Where the text after the `n`th "\n" at or after `from` begins; npos
// when the text holds fewer.
[[nodiscard]] std::size_t after_newlines(std::string_view text, std::size_t from, std::size_t n);

// The records of `text` each ended by a NUL byte (git's -z output); a last
// record without one counts too.
[[nodiscard]] std::vector<std::string_view> split_nul_terminated(std::string_view text);

// `text` padded with spaces to `width` characters (Unicode scalars) on the
// right, or on the left; a longer text is kept whole.
[[nodiscard]] std::string pad_right(std::string_view text, std::size_t width);
[[nodiscard]] std::string pad_left(std::string_view text, std::size_t width);

// A size in bytes as people read it: "10 MiB", "64 KiB", or "1000 bytes"
// when it is no whole number of either.
[[nodiscard]] std::string format_byte_size(std::size_t bytes);

}  // namespace velk::platform
