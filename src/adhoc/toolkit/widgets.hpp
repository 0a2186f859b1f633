// A screen is data: a list of widget descriptions that a WindowToolkit renders at the
// rectangles layout() computes. Building screens this way keeps AdhocApp free of any
// platform code and lets tests read back exactly what would be drawn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/toolkit/theme.hpp"

namespace quorvel::adhoc {

// 8-bit RGBA, rows top to bottom, no padding between rows.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

enum class WidgetKind {
  Text,       // label showing text
  Image,      // label showing an image
  Entry,      // one-line text entry
  Button,     // flat push button
  Container,  // holds children, stacked top to bottom like a screen
  Rule,       // solid bar of `height` px in `bg`
};

// How the lines of a multi-line text sit relative to each other. The text block itself
// is centred in the widget's content box.
enum class Justify { Center, Left };

// What a screen reader is told when a text is shown or changed: its screen's main text
// (Change), or something the customer must hear at once (Alert, for an error). Not
// "None": X11 headers define that.
enum class Announce { Silent, Change, Alert };

struct Widget {
  WidgetKind kind = WidgetKind::Text;
  // Non-empty for widgets addressed later (set_text, entry text, focus).
  std::string id;

  std::string text;                        // Text, Button, Entry (initial text)
  std::shared_ptr<const RgbaImage> image;  // Image
  Font font;
  Rgb fg = FG_WHITE;
  Rgb bg = BG_DARK;
  std::optional<Rgb> active_bg;  // Button: while pressed or hovered; unset = toolkit's default

  // Outside the widget.
  int pad_top = 0;
  int pad_bottom = 0;
  int margin_x = 0;  // left and right
  // Inside the widget, around its content.
  int ipad_x = 0;
  int ipad_y = 0;

  bool stretch = false;      // take the full width between the side margins
  bool anchor_left = false;  // at the left side margin instead of centred
  bool fill = false;         // Container: stretch and take the height left over by siblings
  int height = 0;            // fixed height in px (Rule); 0 = natural

  int wrap_px = 0;  // Text: wrap lines at this width; 0 = no wrapping
  Justify justify = Justify::Center;
  Announce announce = Announce::Silent;  // Text
  bool hand_cursor = false;

  // Entry
  int width_chars = 0;                                      // natural width in "0" glyphs
  bool focus = false;                                       // takes the keyboard focus when shown
  std::function<bool(const std::string& new_text)> filter;  // every edit; false refuses it
  std::function<void()> on_return;
  // Digits in any script are taken as 0-9, and a pasted text loses the spaces, dashes and
  // dots a number is grouped with, before the filter sees the edit.
  bool digits = false;

  // Button
  std::function<void()> on_click;
  // Return runs it while no other button or entry has the keyboard focus.
  bool default_action = false;

  // Container
  std::vector<Widget> children;
};

struct Screen {
  Rgb bg = BG_DARK;
  std::vector<Widget> widgets;
};

}  // namespace quorvel::adhoc
