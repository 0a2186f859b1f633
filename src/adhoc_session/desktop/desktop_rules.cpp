#include <cctype>

#include "adhoc_session/desktop/desktop_source.hpp"

namespace quorvel::session::desktop_rules {
namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool is_secure_desktop_name(std::string_view name) {
  return same_ignoring_case(name, "Winlogon") || same_ignoring_case(name, "Screen-saver");
}

bool session_flags_locked(long flags, bool windows7_or_older) {
  constexpr long lock = 0, unlock = 1;  // WTS_SESSIONSTATE_LOCK, WTS_SESSIONSTATE_UNLOCK
  return flags == (windows7_or_older ? unlock : lock);
}

}  // namespace quorvel::session::desktop_rules
