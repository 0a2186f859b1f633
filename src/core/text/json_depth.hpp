// How deeply a JSON text nests, read without building it. A value nested thousands of
// levels deep is small on the wire but every recursive walk of its tree (writing it out,
// copying it, comparing it) takes one stack frame per level: outside JSON is measured with
// this before it is parsed, and a text that nests deeper than its reader allows is treated
// as malformed.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::text {

// Deep enough for every document the portal, the relay or a local tool sends.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when no array or object in `json` is nested deeper than max_depth levels (a bare
// scalar is depth 0, "[]" depth 1). Brackets inside strings do not count. Says nothing about
// whether the text is valid JSON: the parser decides that afterwards.
inline bool json_depth_within(std::string_view json, std::size_t max_depth = kMaxJsonDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is, cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace quorvel::text
