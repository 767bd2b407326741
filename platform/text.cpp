#include "platform/text.h"

namespace velk::platform {

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string join(std::initializer_list<std::string> parts, std::string_view separator) {
  return join(std::span<const std::string>(parts.begin(), parts.size()), separator);
}

}  // namespace velk::platform
