// Browser key names (the viewer's KeyboardEvent.key values) to the synthesiser's key names,
// and from there to the keys of the input vocabulary.
#pragma once

#include <string>
#include <vector>

#include "adhoc_session/desktop/input_keys.hpp"

namespace quorvel::session {

// Named keys by table ("Escape" -> "esc", "F5" -> "f5", " " -> "space"); any other single
// character lower-cased ("A" -> "a", "Ä" -> "ä", "!" stays); longer names unchanged.
std::string _map_key(const std::string& key);

// The key a viewer's key name presses: _map_key, then the vocabulary, which also knows the
// browser's names the table passes through ("NumLock", "F13"). Throws std::invalid_argument
// naming the key when it is none.
Key viewer_key(const std::string& key);

// A viewer's button name as a button; throws std::invalid_argument naming it when unknown.
MouseButton viewer_button(const std::string& button);

// The one log line for the characters a "type_text" left out (at most 8 listed), with the
// injector's reason when it gave one.
std::string skipped_typing(const std::vector<char32_t>& skipped, const std::string& reason);

// Text from the viewer made safe for one log line: control characters and malformed bytes
// escaped, at most `limit` characters kept.
std::string shown_in_log(const std::string& text, std::size_t limit = 40);

}  // namespace quorvel::session
