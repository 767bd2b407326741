#pragma once
// Text shaping shared by the web tools: a page's visible text as one line,
// the few entities it decodes, and the cuts of the answer previews. Lengths
// and cuts count Unicode scalar values; white space is the Unicode
// White_Space set.

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::tools {

// The text outside tags ("<" to ">"), runs of white space written as one
// space, then decode_html_entities, then collapse_whitespace. Script and
// style contents are text like any other; tags write nothing, so "a<br>b"
// becomes "ab".
[[nodiscard]] std::string html_to_text(std::string_view html);

// &amp; &lt; &gt; &quot; &#39; &nbsp; (as a plain space), each replaced over
// the whole text in that order, so "&amp;lt;" ends as "<". No other entity.
[[nodiscard]] std::string decode_html_entities(std::string_view text);

// The words of `text` joined by single spaces.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);

// `text` when it has at most `limit` characters; else its first `limit`
// characters without trailing white space, and "…".
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace velk::tools
