/*
 * Checks the layout arithmetic to the pixel, with no display. A fake text measure makes sizes easy
 * to work out by hand, and a small helper lays out a list of widgets in a 420 x 340 window unless
 * a test gives another size. The boxes come back in widget order, a container's children nested in
 * its own box, with coordinates relative to the window at every depth. The last tests append one
 * screen to another, flatten the result and check the theme colours as hex.
 */
#include "adhoc/toolkit/layout.hpp"

#include <gtest/gtest.h>

namespace quorvel::adhoc {
namespace {

// 10 px per character, line height twice the point size; wraps by whole characters.
Size fixed_measure(const Font& font, const std::string& text, int wrap_px) {
  int lines = 1, widest = 0, cur = 0;
  for (char c : text) {
    if (c == '\n') {
      ++lines;
      cur = 0;
      continue;
    }
    // The test comes before the character is added, so a line may fill the wrap width exactly: at
    // 380 px the 39th character starts a new line. A wrap_px of 0 turns wrapping off.
    if (wrap_px > 0 && cur + 10 > wrap_px) {
      ++lines;
      cur = 0;
    }
    cur += 10;
    widest = std::max(widest, cur);
  }
  return Size{widest, lines * font.size_pt * 2};
}

Widget label(const std::string& text, int size = 10) {
  Widget w;
  w.kind = WidgetKind::Text;
  w.text = text;
  w.font = ui_font(size);
  return w;
}

std::vector<Box> lay(const std::vector<Widget>& widgets, int w = 420, int h = 340) {
  return layout(Screen{BG_DARK, widgets}, w, h, fixed_measure);
}

TEST(Layout, StacksTopToBottomCentredAtNaturalSizeWithPadding) {
  Widget a = label("abcd");  // 40 x 20
  a.pad_top = 20;
  a.pad_bottom = 2;
  Widget b = label("abcdefghij", 9);  // 100 x 18
  Widget c = label("xy");             // 20 x 20, padding 12 both ways
  c.pad_top = c.pad_bottom = 12;
  Widget d = label("z");
  auto boxes = lay({a, b, c, d});
  ASSERT_EQ(boxes.size(), 4u);
  // x is (420 - 40) / 2 = 190. The next widget starts at 20 + 20 + 2 = 42, and the third at 42 +
  // 18 + 12 = 72.
  EXPECT_EQ(boxes[0].rect, (Rect{190, 20, 40, 20}));
  EXPECT_EQ(boxes[1].rect, (Rect{160, 42, 100, 18}));
  EXPECT_EQ(boxes[2].rect, (Rect{200, 72, 20, 20}));
  EXPECT_EQ(boxes[3].rect, (Rect{205, 104, 10, 20}));  // 72 + 20 + 12 below
}

TEST(Layout, StretchAnchorAndSideMargins) {
  struct Case {
    const char* name;
    bool stretch, anchor_left;
    int margin;
    Rect expected;
  };
  // A margin counts on both sides, so a centred widget stays at 190 while a stretched one gets 420
  // - 2 * 40 = 340 px.
  const Case cases[] = {
      {"centred", false, false, 0, {190, 0, 40, 20}},
      {"centred, margins do not move it", false, false, 40, {190, 0, 40, 20}},
      {"stretched between margins", true, false, 40, {40, 0, 340, 20}},
      {"anchored left at the margin", false, true, 16, {16, 0, 40, 20}},
      {"anchored left without margin", false, true, 0, {0, 0, 40, 20}},
  };
  for (const auto& c : cases) {
    Widget w = label("abcd");
    w.stretch = c.stretch;
    w.anchor_left = c.anchor_left;
    w.margin_x = c.margin;
    EXPECT_EQ(lay({w})[0].rect, c.expected) << c.name;
  }
}

TEST(Layout, OddSpareWidthRoundsDown) {
  EXPECT_EQ(lay({label("abc")}, 421)[0].rect.x, 195);  // (421 - 30) / 2 = 195.5
}

TEST(Layout, InnerPaddingGrowsTheWidgetAndInsetsItsContent) {
  Widget button = label("Connect");  // 70 x 20
  button.kind = WidgetKind::Button;
  button.ipad_x = 20;
  button.ipad_y = 8;
  auto box = lay({button})[0];
  // The outer size is 70 + 2 * 20 by 20 + 2 * 8, and that outer width is what gets centred: (420 -
  // 110) / 2 = 155.
  EXPECT_EQ(box.rect, (Rect{155, 0, 110, 36}));
  EXPECT_EQ(box.content, (Rect{175, 8, 70, 20}));
}

TEST(Layout, ContainerWithInnerPaddingCentresItsChild) {
  // A code box: stretched, side margins 30, inner padding 24 x 12, padding 10.
  Widget box;
  box.kind = WidgetKind::Container;
  box.stretch = true;
  box.margin_x = 30;
  box.ipad_x = 24;
  box.ipad_y = 12;
  box.pad_top = box.pad_bottom = 10;
  box.children.push_back(label("123456", 48));  // 60 x 96
  Widget after = label("a");
  auto boxes = lay({box, after});
  // The width is 420 - 2 * 30 = 360 and the height 96 + 2 * 12 = 120. The content is inset by the
  // inner padding, so it starts at 30 + 24 = 54 and 10 + 12 = 22.
  EXPECT_EQ(boxes[0].rect, (Rect{30, 10, 360, 120}));
  EXPECT_EQ(boxes[0].content, (Rect{54, 22, 312, 96}));
  ASSERT_EQ(boxes[0].children.size(), 1u);
  EXPECT_EQ(boxes[0].children[0].rect, (Rect{54 + (312 - 60) / 2, 22, 60, 96}));
  EXPECT_EQ(boxes[1].rect.y, 140);  // 10 + 120 + 10 below
}

TEST(Layout, FillContainerTakesTheRestAndAnchorsInsideIt) {
  // The panel: a banner across the top, then a body that fills the rest.
  Widget banner;
  banner.kind = WidgetKind::Container;
  banner.stretch = true;
  banner.ipad_y = 8;
  banner.children.push_back(label("Remote", 10));  // 60 x 20
  Widget body;
  body.kind = WidgetKind::Container;
  body.fill = true;
  body.ipad_x = 16;
  body.ipad_y = 8;
  Widget left = label("can see", 9);  // 70 x 18
  left.anchor_left = true;
  Widget button = label("End", 10);
  button.kind = WidgetKind::Button;
  button.stretch = true;
  button.ipad_y = 8;
  body.children = {left, button};
  auto boxes = lay({banner, body}, 320, 170);
  EXPECT_EQ(boxes[0].rect, (Rect{0, 0, 320, 36}));
  EXPECT_EQ(boxes[0].children[0].rect, (Rect{130, 8, 60, 20}));
  // The banner takes 20 + 2 * 8 = 36 px, which leaves 170 - 36 = 134. The children start at 36 + 8
  // = 44, and the stretched button gets 320 - 2 * 16 = 288 px.
  EXPECT_EQ(boxes[1].rect, (Rect{0, 36, 320, 134}));
  EXPECT_EQ(boxes[1].children[0].rect, (Rect{16, 44, 70, 18}));
  EXPECT_EQ(boxes[1].children[1].rect, (Rect{16, 62, 288, 36}));
}

TEST(Layout, FillLeavesRoomForLaterSiblings) {
  Widget body;
  body.kind = WidgetKind::Container;
  body.fill = true;
  Widget footer = label("f");  // 10 x 20
  footer.pad_top = 5;
  auto boxes = lay({body, footer}, 100, 100);
  // The footer needs 5 + 20 px, so the filling body gets 100 - 25 = 75 although it comes first.
  EXPECT_EQ(boxes[0].rect, (Rect{0, 0, 100, 75}));
  EXPECT_EQ(boxes[1].rect, (Rect{45, 80, 10, 20}));
}

TEST(Layout, WrappedTextIsMeasuredAtItsWrapWidth) {
  Widget msg = label(std::string(50, 'x'), 8);  // 500 px unwrapped
  msg.wrap_px = 380;
  msg.margin_x = 20;
  auto box = lay({msg})[0];
  EXPECT_EQ(box.rect, (Rect{20, 0, 380, 32}));  // two lines of 16
}

TEST(Layout, WiderThanTheWindowIsClippedToTheSpaceBetweenMargins) {
  Widget w = label(std::string(60, 'x'));
  w.margin_x = 10;
  // The text measures 600 px and does not wrap, so its box is cut to 420 - 2 * 10 = 400 and stays
  // one line high.
  EXPECT_EQ(lay({w})[0].rect, (Rect{10, 0, 400, 20}));
}

TEST(Layout, EmptyLabelKeepsOneLineOfHeight) {
  Widget empty = label("", 9);
  Widget next = label("a");
  auto boxes = lay({empty, next});
  EXPECT_EQ(boxes[0].rect.h, 18);
  EXPECT_EQ(boxes[0].rect.w, 0);
  EXPECT_EQ(boxes[1].rect.y, 18);
}

TEST(Layout, EntryAndRuleSizes) {
  Widget entry;
  entry.kind = WidgetKind::Entry;
  entry.font = mono_font(28, true);
  entry.width_chars = 8;
  entry.ipad_y = 10;
  Widget rule;
  rule.kind = WidgetKind::Rule;
  rule.height = 1;
  rule.stretch = true;
  rule.margin_x = 24;
  rule.pad_top = rule.pad_bottom = 12;
  auto boxes = lay({entry, rule});
  // An entry's width comes from width_chars, here 8 * 10 px, although its text is empty. Its
  // height is 56 + 2 * 10 = 76, so the rule starts at 76 + 12 = 88.
  EXPECT_EQ(boxes[0].rect, (Rect{170, 0, 80, 76}));
  EXPECT_EQ(boxes[1].rect, (Rect{24, 88, 372, 1}));
}

TEST(Layout, AppendedScreenGoesBelowWhatIsShown) {
  Screen base{BG_DARK, {label("half")}};
  Screen extra{BG_MID, {label("err")}};
  // The added screen becomes one container with its own background that fills what is left, here
  // 340 - 20 = 320 px.
  Screen both = append_screen(base, extra);
  ASSERT_EQ(both.widgets.size(), 2u);
  EXPECT_EQ(both.widgets[1].kind, WidgetKind::Container);
  EXPECT_EQ(both.widgets[1].bg, BG_MID);
  auto boxes = layout(both, 420, 340, fixed_measure);
  EXPECT_EQ(boxes[1].rect, (Rect{0, 20, 420, 320}));
  EXPECT_EQ(boxes[1].children[0].rect, (Rect{195, 20, 30, 20}));

  auto placed = flatten(both, boxes);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[2].widget->text, "err");
  EXPECT_EQ(placed[2].depth, 1);
  // A placed entry points into the box tree instead of copying from it, so the boxes must outlive
  // the flattened list.
  EXPECT_EQ(placed[2].box, boxes[1].children.data());
}

TEST(Theme, ColoursAsHex) {
  // Each channel takes two lowercase digits, with a leading zero kept, as in the 0d here.
  EXPECT_EQ(to_hex(BRAND_BLUE), "#0d6efd");
  EXPECT_EQ(to_hex(BG_DARK), "#1a1a2e");
  EXPECT_EQ(to_hex(BG_MID), "#0f3460");
  EXPECT_EQ(to_hex(FG_LIGHT), "#adb5bd");
  EXPECT_EQ(to_hex(FG_WHITE), "#ffffff");
  EXPECT_EQ(to_hex(DANGER_RED), "#dc3545");
  EXPECT_EQ(to_hex(WAIT_AMBER), "#ffc107");
  EXPECT_EQ(to_hex(MUTED_GREY), "#495057");
  EXPECT_EQ(to_hex(BTN_SECONDARY), "#2d2d44");
}

}  // namespace
}  // namespace quorvel::adhoc
