// Input synthesis port. Adapters: SendInput (Windows), XTest (X11).
#pragma once

#include <memory>
#include <string>

namespace quorvel::session {

// Called on the session thread, one action at a time, no pause after any call.
// An unknown button or key name throws std::invalid_argument; a failed injection throws
// std::runtime_error.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Absolute position in virtual-desktop pixels.
  virtual void move_to(int x, int y) = 0;
  // button: "left", "right", "middle".
  virtual void button_down(const std::string& button) = 0;
  virtual void button_up(const std::string& button) = 0;
  // count 1: single click, 2: double click.
  virtual void click(const std::string& button, int count) = 0;
  // Wheel steps; positive scrolls up (away from the user).
  virtual void scroll(int steps) = 0;
  // Synthesiser key names: "enter", "backspace", "delete", "tab", "esc", "up", "down",
  // "left", "right", "home", "end", "pageup", "pagedown", "insert", "ctrl", "alt", "shift",
  // "win", "capslock", "space", "f1".."f24", or a single character ("a", "!", "é").
  virtual void key_down(const std::string& key) = 0;
  virtual void key_up(const std::string& key) = 0;
  // Types one Unicode character whatever the keyboard layout.
  virtual void type_char(char32_t ch) = 0;

  // The platform's adapter, or nullptr when input synthesis is unavailable.
  static std::unique_ptr<InputInjector> Create();
};

}  // namespace quorvel::session
