// Browser key names (the viewer's KeyboardEvent.key values) to the synthesiser's key names.
#pragma once

#include <string>

namespace quorvel::session {

// Named keys by table ("Escape" -> "esc", "F5" -> "f5", " " -> "space"); any other single
// character lower-cased ("A" -> "a", "Ä" -> "ä", "!" stays); longer names unchanged.
std::string _map_key(const std::string& key);

}  // namespace quorvel::session
