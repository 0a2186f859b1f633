// The command-line parser fed arbitrary argument lists: arguments are the input split at
// NUL bytes. The PIN found must be the value of the last "--pin" form in the list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/command_line.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);

  const std::optional<std::string> pin = quorvel::adhoc::parse_pin(args);

  // Where the last PIN-giving occurrence is, scanning from the end.
  std::optional<std::string> want;
  for (std::size_t k = args.size(); k-- > 0 && !want;) {
    const std::string& a = args[k];
    if (a == "--pin" && k + 1 < args.size())
      want = args[k + 1];
    else if (a.rfind("--pin=", 0) == 0)
      want = a.substr(6);
  }
  quorvel::fuzz::check(pin == want, "parse_pin disagrees with the last --pin occurrence");
  return 0;
}
