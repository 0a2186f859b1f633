// Input synthesis port. Adapters: SendInput (Windows), XTest (X11).
#pragma once

#include <memory>

#include "adhoc_session/desktop/input_keys.hpp"

namespace quorvel::session {

// Called on the session thread, one action at a time, no pause after any call. Buttons and
// keys arrive parsed (input_keys.hpp), so every value is one the adapter can press; a
// character the adapter cannot produce throws std::invalid_argument, a failed injection
// std::runtime_error.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Absolute position in virtual-desktop pixels.
  virtual void move_to(int x, int y) = 0;
  virtual void button_down(MouseButton button) = 0;
  virtual void button_up(MouseButton button) = 0;
  // count 1: single click, 2: double click.
  virtual void click(MouseButton button, int count) = 0;
  // Wheel steps; positive scrolls up (away from the user).
  virtual void scroll(int steps) = 0;
  // A character key is the key that gives that character on the customer's current layout
  // (with Shift added around the press when needed), or the character itself when the
  // layout has no key for it. While Ctrl, Alt or Win is held, ASCII letters and digits are
  // the keys that carry them on a Latin layout, so shortcuts work on any layout.
  virtual void key_down(Key key) = 0;
  virtual void key_up(Key key) = 0;
  // Types one Unicode character whatever the keyboard layout.
  virtual void type_char(char32_t ch) = 0;

  // The platform's adapter; throws PortUnavailable when input synthesis is unavailable.
  static std::unique_ptr<InputInjector> Create();
};

}  // namespace quorvel::session
