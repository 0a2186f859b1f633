// Trimming white space from both ends of a text.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r). Bytes of
// UTF-8 sequences are never white space, so multi-byte characters stay whole.
inline std::string strip(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace quorvel::text
