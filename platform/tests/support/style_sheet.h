#pragma once
// A style sheet of the shape real ones have (custom properties, selectors
// with pseudo-classes, media queries, functions, comments), `lines` lines
// long, each line with its "\n". The grammar of style sheets is the costliest
// one to highlight per line, which makes it the one a work bound must fit.

#include <cctype>
#include <string>
#include <vector>

namespace velk::test {

inline std::vector<std::string> style_sheet_lines(std::size_t lines) {
  static const char* const k_rule[] = {
      "/* Section N: the page's colours, shared by the themes below. */\n",
      ":root {\n",
      "  --main-background-color: #ffffff;\n",
      "  --main-color: rgba(0, 0, 0, 0.87);\n",
      "  --link-color: hsl(210deg 80% 40%);\n",
      "  --code-block-padding: calc(var(--gap-N) * 2 + 1px);\n",
      "}\n",
      "html, body > main .content-N:not(.hidden)::before {\n",
      "  font-family: \"Source Serif 4\", NanumBarunGothic, serif;\n",
      "  margin: 0 auto 1.5em;\n",
      "  background: linear-gradient(to right, var(--main-background-color) 0%, transparent 100%);\n",
      "  transition: opacity 0.2s ease-in-out, transform 150ms cubic-bezier(0.4, 0, 0.2, 1);\n",
      "}\n",
      "a[href^=\"https://\"]:hover, a.external-N:focus-visible {\n",
      "  color: var(--link-color, #3873ad) !important;\n",
      "  text-decoration: underline dotted 1px;\n",
      "}\n",
      "@media (max-width: 700px) and (prefers-color-scheme: dark) {\n",
      "  .sidebar-N > ul li:nth-child(2n + 1) { display: none; width: 100%; }\n",
      "  #search-N input[type=\"search\"] { border: 1px solid #e0e0e0; border-radius: 4px; }\n",
      "}\n",
      "@keyframes fade-N { from { opacity: 0; } to { opacity: 1; } }\n",
      ".icon-N { background-image: url(\"data:image/svg+xml;utf8,<svg/>\"); z-index: 100; }\n",
      "\n",
  };
  std::vector<std::string> out;
  for (std::size_t n = 0; out.size() < lines; ++n) {
    for (const char* line : k_rule) {
      if (out.size() == lines) break;
      std::string text = line;
      for (auto at = text.find('N'); at != std::string::npos; at = text.find('N', at)) {
        // Only the placeholders: a capital N alone or after "-".
        const bool placeholder = (at == 0 || text[at - 1] == '-' || text[at - 1] == ' ') &&
                                 (at + 1 == text.size() || !std::isalpha(static_cast<unsigned char>(text[at + 1])));
        if (!placeholder) {
          ++at;
          continue;
        }
        const std::string number = std::to_string(n);
        text.replace(at, 1, number);
        at += number.size();
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace velk::test
