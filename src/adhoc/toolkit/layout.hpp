// The one layout of the support window. Widgets are stacked top to bottom in order;
// each is centred at its natural width unless it stretches or is anchored left.
// pad_top/pad_bottom are space above/below, margin_x is space left and right outside
// the widget, ipad_x/ipad_y is space inside it around its content. A fill container
// stretches and takes the height its siblings leave over. All units are pixels at
// 96 DPI; renderers that scale for DPI multiply the results.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adhoc/toolkit/widgets.hpp"

namespace quorvel::adhoc {

struct Size {
  int w = 0;
  int h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Pixel size of `text` in `font` (lines split at '\n', and wrapped at wrap_px when it
// is > 0), without any padding. Supplied by the toolkit.
using Measure = std::function<Size(const Font& font, const std::string& text, int wrap_px)>;

// Where one widget goes, in window coordinates; children mirror Widget::children.
struct Box {
  Rect rect;     // the widget's own area (its background)
  Rect content;  // rect minus inner padding: where text or image is drawn
  std::vector<Box> children;
};

// Natural size of a widget including its inner padding.
Size natural_size(const Widget& widget, const Measure& measure);

// One Box per screen widget, in order. The screen itself fills (0, 0, width, height).
std::vector<Box> layout(const Screen& screen, int width, int height, const Measure& measure);

// A screen shown below what `base` already holds, without clearing it: `base`'s widgets
// followed by a fill container in `appended.bg` holding `appended`'s widgets.
Screen append_screen(const Screen& base, const Screen& appended);

// Depth-first, parents before children: the drawing order.
struct Placed {
  const Widget* widget;
  const Box* box;
  int depth;
};
std::vector<Placed> flatten(const Screen& screen, const std::vector<Box>& boxes);

}  // namespace quorvel::adhoc
