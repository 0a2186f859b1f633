#include "adhoc/toolkit/layout.hpp"

#include <algorithm>

#include "adhoc/toolkit/theme.hpp"

namespace quorvel::adhoc {

namespace {

int outer_height(const Widget& w, const Measure& measure) {
  return w.pad_top + natural_size(w, measure).h + w.pad_bottom;
}

// Lays out `widgets` inside `area` (already inside the parent's inner padding).
std::vector<Box> stack(const std::vector<Widget>& widgets, Rect area, const Measure& measure);

Box place(const Widget& w, Rect rect, const Measure& measure) {
  Box box;
  box.rect = rect;
  box.content = Rect{rect.x + w.ipad_x, rect.y + w.ipad_y, std::max(0, rect.w - 2 * w.ipad_x),
                     std::max(0, rect.h - 2 * w.ipad_y)};
  if (w.kind == WidgetKind::Container) box.children = stack(w.children, box.content, measure);
  return box;
}

std::vector<Box> stack(const std::vector<Widget>& widgets, Rect area, const Measure& measure) {
  // Fill containers share what the others leave over, like the pack geometry manager's
  // expand: every widget first gets its natural height.
  int used = 0;
  int fills = 0;
  for (const auto& w : widgets) {
    used += outer_height(w, measure);
    if (w.fill) ++fills;
  }
  int spare = std::max(0, area.h - used);

  std::vector<Box> boxes;
  boxes.reserve(widgets.size());
  int y = area.y;
  for (const auto& w : widgets) {
    Size nat = natural_size(w, measure);
    int avail = std::max(0, area.w - 2 * w.margin_x);
    int width = (w.stretch || w.fill) ? avail : std::min(nat.w, avail);
    int height = nat.h;
    if (w.fill && fills > 0) {
      int share = spare / fills;
      height += share;
      spare -= share;
      --fills;
    }
    int x = area.x + w.margin_x;
    if (!w.anchor_left) x += (avail - width) / 2;
    y += w.pad_top;
    boxes.push_back(place(w, Rect{x, y, width, height}, measure));
    y += height + w.pad_bottom;
  }
  return boxes;
}

}  // namespace

Size natural_size(const Widget& w, const Measure& measure) {
  Size content;
  switch (w.kind) {
    case WidgetKind::Text:
    case WidgetKind::Button:
      // An empty label still takes one line, so later text does not move it.
      content =
          w.text.empty() ? Size{0, measure(w.font, " ", 0).h} : measure(w.font, w.text, w.wrap_px);
      break;
    case WidgetKind::Image:
      if (w.image) content = Size{w.image->width, w.image->height};
      break;
    case WidgetKind::Entry: {
      Size glyph = measure(w.font, "0", 0);
      content = Size{glyph.w * w.width_chars, glyph.h};
      break;
    }
    case WidgetKind::Container:
      for (const auto& c : w.children) {
        Size n = natural_size(c, measure);
        content.w = std::max(content.w, n.w + 2 * c.margin_x);
        content.h += c.pad_top + n.h + c.pad_bottom;
      }
      break;
    case WidgetKind::Rule:
      break;
  }
  Size s{content.w + 2 * w.ipad_x, content.h + 2 * w.ipad_y};
  if (w.height > 0) s.h = w.height;
  return s;
}

std::vector<Box> layout(const Screen& screen, int width, int height, const Measure& measure) {
  return stack(screen.widgets, Rect{0, 0, width, height}, measure);
}

Screen append_screen(const Screen& base, const Screen& appended) {
  Screen out = base;
  Widget frame;
  frame.kind = WidgetKind::Container;
  frame.bg = appended.bg;
  frame.fill = true;
  frame.children = appended.widgets;
  out.widgets.push_back(std::move(frame));
  return out;
}

namespace {
void flatten_into(const std::vector<Widget>& widgets, const std::vector<Box>& boxes, int depth,
                  std::vector<Placed>& out) {
  for (std::size_t i = 0; i < widgets.size() && i < boxes.size(); ++i) {
    out.push_back(Placed{&widgets[i], &boxes[i], depth});
    flatten_into(widgets[i].children, boxes[i].children, depth + 1, out);
  }
}
}  // namespace

std::vector<Placed> flatten(const Screen& screen, const std::vector<Box>& boxes) {
  std::vector<Placed> out;
  flatten_into(screen.widgets, boxes, 0, out);
  return out;
}

}  // namespace quorvel::adhoc
