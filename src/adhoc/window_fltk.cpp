// WindowToolkit on FLTK 1.3 (Xft) for Linux. One canvas widget paints the backgrounds,
// labels, images and rules at layout()'s rectangles; entries and buttons are real FLTK
// widgets placed at theirs. One layout pixel is one screen pixel; a point is 4/3 px.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Input.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adhoc/text_render.hpp"
#include "adhoc/toolkit_testing.hpp"
#include "adhoc/window.hpp"

namespace quorvel::adhoc {
namespace {

Fl_Color fl_rgb(Rgb c) { return fl_rgb_color(c.r, c.g, c.b); }

int pt_to_px(int pt) { return static_cast<int>(std::lround(pt * 96.0 / 72.0)); }

// ---- fonts -------------------------------------------------------------------------

// One face as fontconfig resolves it, with the characters it has and its vertical
// metrics in design units.
struct Face {
  Fl_Font id = FL_HELVETICA;
  FcCharSet* charset = nullptr;  // owned by the cache, lives for the process
  bool last_resort = false;      // draws coloured symbols as hatched outlines
  int units_per_em = 0;          // 0: metrics unknown, use Xft's
  int win_ascent = 0;
  int win_descent = 0;
};

// Line metrics as GDI computes them (the Windows ascent and descent of the OS/2 table,
// each scaled and rounded), so both renderers give text the same height and the two
// windows lay out alike. Xft's own figures round both up and come out 1-2 px taller.
void read_metrics(FcPattern* match, Face& f) {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  FcChar8* file = nullptr;
  int index = 0;
  if (!lib || FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch || !file) return;
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  FT_Face face = nullptr;
  if (FT_New_Face(lib, reinterpret_cast<const char*>(file), index, &face) != 0) return;
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (face->units_per_EM > 0 && os2 && os2->usWinAscent + os2->usWinDescent > 0) {
    f.units_per_em = face->units_per_EM;
    f.win_ascent = os2->usWinAscent;
    f.win_descent = os2->usWinDescent;
  } else if (face->units_per_EM > 0 && face->ascender - face->descender > 0) {
    f.units_per_em = face->units_per_EM;
    f.win_ascent = face->ascender;
    f.win_descent = -face->descender;
  }
  FT_Done_Face(face);
}

bool same_family(FcPattern* match, const std::string& family) {
  FcChar8* got = nullptr;
  if (FcPatternGetString(match, FC_FAMILY, 0, &got) != FcResultMatch || !got) return false;
  return strcasecmp(reinterpret_cast<const char*>(got), family.c_str()) == 0;
}

// Looks `family` up in fontconfig; empty when it is not installed (fontconfig substitutes
// a different family for an unknown name, so the match's family is compared).
std::optional<Face> open_face(const std::string& family, bool bold, bool exact) {
  static std::map<std::pair<std::string, bool>, std::optional<Face>> cache;
  static std::deque<std::string> names;  // Fl::set_font keeps the pointer
  static int next_id = FL_FREE_FONT;
  auto key = std::make_pair(family, bold);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::optional<Face> face;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_MEDIUM);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  if (match && (!exact || same_family(match, family))) {
    FcCharSet* cs = nullptr;
    Face f;
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &cs) == FcResultMatch && cs) f.charset = FcCharSetCopy(cs);
    read_metrics(match, f);
    // FLTK's Xft names carry the style in their first character.
    names.push_back(std::string(bold ? "B" : " ") + family);
    f.id = static_cast<Fl_Font>(next_id++);
    Fl::set_font(f.id, names.back().c_str());
    face = f;
  }
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pat);
  cache[key] = face;
  return face;
}

// The fonts one Font draws with: its own face (or a stand-in of the same kind), then
// faces that carry symbols it lacks.
struct FontSet {
  int px = 12;
  std::vector<Face> faces;  // [0] = the text face

  bool has(int i, char32_t cp) const {
    return faces[i].charset && FcCharSetHasChar(faces[i].charset, static_cast<FcChar32>(cp));
  }
  int face_count() const { return static_cast<int>(faces.size()); }
  bool last_resort(int i) const { return faces[i].last_resort; }
  int pick(char32_t cp) const { return text::pick_face(*this, cp); }
  std::u32string prepare(std::u32string s) const { return text::with_plain_symbols(*this, std::move(s)); }
  int width(std::u32string_view s) const {
    int w = 0;
    for (const auto& run : text::split_runs(s, [this](char32_t c) { return pick(c); })) {
      fl_font(faces[run.font].id, px);
      std::string u = text::encode_utf8(run.text);
      w += static_cast<int>(std::ceil(fl_width(u.c_str(), static_cast<int>(u.size()))));
    }
    return w;
  }
  int line_height() const {
    const Face& f = faces[0];
    if (f.units_per_em > 0) return scaled(f.win_ascent) + scaled(f.win_descent);
    fl_font(f.id, px);
    return fl_height();
  }
  int ascent() const {
    const Face& f = faces[0];
    if (f.units_per_em > 0) return scaled(f.win_ascent);
    fl_font(f.id, px);
    return fl_height() - fl_descent();
  }
  int scaled(int units) const {
    return static_cast<int>((static_cast<long long>(units) * px * 2 + faces[0].units_per_em) / (2LL * faces[0].units_per_em));
  }
};

const FontSet& font_set(const Font& font) {
  static std::map<std::tuple<std::string, int, bool>, FontSet> cache;
  auto key = std::make_tuple(font.family, font.size_pt, font.bold);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::vector<std::string> candidates{font.family};
  bool mono = strcasecmp(font.family.c_str(), FONT_MONO) == 0 || font.family.find("Mono") != std::string::npos;
  if (mono) {
    candidates.insert(candidates.end(), {"DejaVu Sans Mono", "Liberation Mono"});
  } else {
    candidates.insert(candidates.end(), {"DejaVu Sans", "Liberation Sans"});
  }
  FontSet set;
  set.px = pt_to_px(font.size_pt);
  for (const auto& c : candidates) {
    if (auto f = open_face(c, font.bold, true)) {
      set.faces.push_back(*f);
      break;
    }
  }
  if (set.faces.empty()) set.faces.push_back(*open_face(mono ? "monospace" : "sans-serif", font.bold, false));
  // Colour emoji first: Xft draws them, and they look like what Windows shows.
  for (const char* sym : {"Noto Color Emoji", "DejaVu Sans", "Symbola"}) {
    if (auto f = open_face(sym, false, true)) {
      f->last_resort = std::string(sym) == "Symbola";
      set.faces.push_back(*f);
    }
  }
  return cache.emplace(key, std::move(set)).first->second;
}

struct TextLayout {
  std::vector<std::u32string> lines;
  std::vector<int> widths;
  Size size;
};

TextLayout lay_out_text(const FontSet& fs, const std::string& utf8, int wrap_px) {
  TextLayout t;
  std::u32string s = fs.prepare(text::decode_utf8(utf8));
  auto width = [&fs](std::u32string_view v) { return fs.width(v); };
  t.lines = text::wrap_lines(s, wrap_px, width);
  for (const auto& l : t.lines) {
    t.widths.push_back(fs.width(l));
    t.size.w = std::max(t.size.w, t.widths.back());
  }
  t.size.h = static_cast<int>(t.lines.size()) * fs.line_height();
  return t;
}

// Draws `utf8` as measure() laid it out: the block centred in `area`, lines centred or
// flush left within it.
void draw_text(const Font& font, const std::string& utf8, int wrap_px, Justify justify, Rgb fg, Rect area) {
  const FontSet& fs = font_set(font);
  TextLayout t = lay_out_text(fs, utf8, wrap_px);
  int lh = fs.line_height();
  int asc = fs.ascent();
  int bx = area.x + (area.w - t.size.w) / 2;
  int y = area.y + (area.h - t.size.h) / 2;
  fl_push_clip(area.x, area.y, area.w, area.h);
  fl_color(fl_rgb(fg));
  for (std::size_t i = 0; i < t.lines.size(); ++i, y += lh) {
    int x = justify == Justify::Center ? bx + (t.size.w - t.widths[i]) / 2 : bx;
    for (const auto& run : text::split_runs(t.lines[i], [&fs](char32_t c) { return fs.pick(c); })) {
      fl_font(fs.faces[run.font].id, fs.px);
      std::string u = text::encode_utf8(run.text);
      fl_draw(u.c_str(), static_cast<int>(u.size()), x, y + asc);
      x += fs.width(run.text);
    }
  }
  fl_pop_clip();
}

// ---- widgets -----------------------------------------------------------------------

class FltkToolkit;

// Paints everything that is not an entry or a button, in drawing order.
class Canvas : public Fl_Widget {
 public:
  Canvas(FltkToolkit& tk, int w, int h) : Fl_Widget(0, 0, w, h), tk_(tk) {}
  void draw() override;
  int handle(int event) override;

 private:
  FltkToolkit& tk_;
};

class FlatButton : public Fl_Button {
 public:
  FlatButton(const Widget& w, Rect r)
      : Fl_Button(r.x, r.y, r.w, r.h), spec_(&w) {
    box(FL_FLAT_BOX);
    down_box(FL_FLAT_BOX);
    visible_focus(0);
    clear_visible_focus();
  }
  void geom(const Widget* w) { spec_ = w; }
  void content(Rect r) { content_ = r; }

  void draw() override {
    Rgb bg = (value() || hovered_) ? spec_->active_bg.value_or(spec_->bg) : spec_->bg;
    fl_color(fl_rgb(bg));
    fl_rectf(x(), y(), w(), h());
    draw_text(spec_->font, spec_->text, spec_->wrap_px, spec_->justify, spec_->fg, content_);
  }
  int handle(int event) override {
    switch (event) {
      case FL_ENTER:
        hovered_ = true;
        if (spec_->hand_cursor && window()) window()->cursor(FL_CURSOR_HAND);
        redraw();
        return 1;
      case FL_LEAVE:
        hovered_ = false;
        if (window()) window()->cursor(FL_CURSOR_DEFAULT);
        redraw();
        return 1;
      default:
        return Fl_Button::handle(event);
    }
  }

 private:
  const Widget* spec_;
  Rect content_;
  bool hovered_ = false;
};

// A one-line entry whose every edit is checked against the text it would leave: the
// edit is made, and undone at once when the filter refuses the result. FLTK 1.3 cannot
// centre an entry's text, so the input is kept just as wide as its text and centred on
// the field's background, which the canvas paints.
class FilterInput : public Fl_Input {
 public:
  FilterInput(const Widget& w, Rect field) : Fl_Input(field.x, field.y, field.w, field.h), spec_(&w), field_(field) {
    box(FL_FLAT_BOX);
    const FontSet& fs = font_set(w.font);
    textfont(fs.faces[0].id);
    textsize(fs.px);
    textcolor(fl_rgb(w.fg));
    color(fl_rgb(w.bg));
    selection_color(fl_rgb(BRAND_BLUE));
    cursor_color(fl_rgb(FG_WHITE));
    when(FL_WHEN_NEVER);
    value(w.text.c_str());
    fit();
  }
  const Widget* geom() const { return spec_; }
  void field(Rect r) {
    field_ = r;
    fit();
  }
  std::string text() const { return std::string(value(), static_cast<std::size_t>(size())); }

  int handle(int event) override {
    if (event == FL_KEYBOARD && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      if (auto fn = spec_->on_return) fn();
      return 1;
    }
    std::string before = text();
    int pos = position(), mk = mark();
    int r = Fl_Input::handle(event);
    std::string after = text();
    if (after != before) {
      auto filter = spec_->filter;
      if (filter && !filter(after)) {
        value(before.c_str(), static_cast<int>(before.size()));
        position(pos, mk);
      }
      fit();
    }
    return r;
  }

 private:
  // Centre an input as wide as its text (plus the insertion cursor) on the field.
  void fit() {
    fl_font(textfont(), textsize());
    std::string t = text();
    int tw = static_cast<int>(std::ceil(fl_width(t.c_str(), static_cast<int>(t.size()))));
    int w = std::min(field_.w, tw + 6);
    int x = field_.x + (field_.w - w) / 2;
    if (x != this->x() || w != this->w() || field_.y != y() || field_.h != h()) {
      resize(x, field_.y, w, field_.h);
      if (parent()) parent()->redraw();
    }
  }

  const Widget* spec_;
  Rect field_;
};

// The top-level window; tells the toolkit when the user resized it.
class TopWindow : public Fl_Double_Window {
 public:
  TopWindow(int w, int h, std::function<void(int, int)> on_size)
      : Fl_Double_Window(w, h), on_size_(std::move(on_size)) {}
  void resize(int x, int y, int w, int h) override {
    bool changed = w != this->w() || h != this->h();
    Fl_Double_Window::resize(x, y, w, h);
    if (changed && on_size_) on_size_(w, h);
  }

 private:
  std::function<void(int, int)> on_size_;
};

struct PostQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool closed = false;
};

bool g_locked = false;

class FltkToolkit final : public WindowToolkit {
 public:
  FltkToolkit() {
    const char* disp = std::getenv("DISPLAY");
    if (!fl_display) {
      // FLTK ends the process when it cannot open the display; find out first.
      Display* d = (disp && *disp) ? XOpenDisplay(disp) : nullptr;
      if (!d) throw WindowError(std::string("cannot open X display ") + (disp ? disp : "(DISPLAY unset)"));
      fl_open_display(d);
    }
    if (!g_locked) {
      Fl::lock();  // turns on Fl::awake() for the other threads
      g_locked = true;
    }
    posts_ = std::make_shared<PostQueue>();
    Fl::add_check(&FltkToolkit::check_cb, this);
  }

  ~FltkToolkit() override {
    destroy();
    Fl::remove_check(&FltkToolkit::check_cb, this);
    Fl::do_widget_deletion();
  }

  Size screen_size() override {
    int x, y, w, h;
    Fl::screen_xywh(x, y, w, h, 0);
    return Size{w, h};
  }

  void create(const WindowSpec& geom) override {
    if (win_ || destroyed_) return;
    spec_ = geom;
    win_ = new TopWindow(geom.width, geom.height, [this](int w, int h) { resized(w, h); });
    win_->copy_label(geom.title.c_str());
    win_->color(fl_rgb(geom.bg));
    win_->box(FL_FLAT_BOX);
    win_->end();
    win_->callback(&FltkToolkit::close_cb, this);
    // FLTK fixes a window's size unless it is told a range.
    if (geom.resizable) {
      win_->size_range(100, 60);
    } else {
      win_->size_range(geom.width, geom.height, geom.width, geom.height);
    }
    if (geom.x && geom.y) win_->position(*geom.x, *geom.y);  // else the window manager's choice
    screen_.bg = geom.bg;
    win_->show();
    if (geom.topmost) keep_on_top();
    Fl::flush();
  }

  void set_geometry(int width, int height, int x, int y) override {
    if (!win_) return;
    spec_.width = width, spec_.height = height;
    if (!spec_.resizable) win_->size_range(width, height, width, height);
    win_->resize(x, y, width, height);
    rebuild();
  }

  void show(Screen screen) override {
    if (!win_) return;
    screen_ = std::move(screen);
    rebuild();
    for (auto* in : inputs_)
      if (in->geom()->focus) {
        in->take_focus();
        break;
      }
  }

  void append(Screen screen) override {
    if (!win_) return;
    keep_entry_texts();
    show(append_screen(screen_, screen));
  }

  void set_text(const std::string& id, const std::string& text) override {
    if (!win_ || id.empty()) return;
    Widget* w = find(screen_.widgets, id);
    if (!w) return;
    w->text = text;
    if (w->kind == WidgetKind::Entry) {
      for (auto* in : inputs_)
        if (in->geom() == w) in->value(text.c_str());
    }
    relayout();
  }

  std::string entry_text(const std::string& id) override {
    for (auto* in : inputs_)
      if (in->geom()->id == id) return in->text();
    return "";
  }

  TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> fn) override {
    if (destroyed_) return 0;
    TimerId id = ++next_timer_;
    auto rec = std::make_unique<TimerRec>(TimerRec{this, id, std::move(fn)});
    Fl::add_timeout(std::max<double>(0.0, delay.count() / 1000.0), &FltkToolkit::timer_cb, rec.get());
    timers_[id] = std::move(rec);
    return id;
  }

  void cancel_timer(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    Fl::remove_timeout(&FltkToolkit::timer_cb, it->second.get());
    timers_.erase(it);
  }

  void post_to_ui(std::function<void()> fn) override {
    std::shared_ptr<PostQueue> q = posts_;
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      if (q->closed) return;
      q->items.push_back(std::move(fn));
    }
    // The message owns a reference to the queue, so it stays harmless if it is handled
    // after this toolkit is gone. When FLTK's ring is full, the check below drains.
    auto* ref = new std::shared_ptr<PostQueue>(q);
    if (Fl::awake(&FltkToolkit::awake_cb, ref) != 0) {
      delete ref;
      Fl::awake();
    }
  }

  void set_close_handler(std::function<void()> fn) override { close_handler_ = std::move(fn); }

  void run() override {
    while (!destroyed_ && win_) Fl::wait(60.0);
  }

  void destroy() override {
    if (destroyed_) return;
    destroyed_ = true;
    {
      std::lock_guard<std::mutex> lock(posts_->mutex);
      posts_->closed = true;
      posts_->items.clear();
    }
    for (auto& [id, rec] : timers_) Fl::remove_timeout(&FltkToolkit::timer_cb, rec.get());
    timers_.clear();
    if (win_) {
      win_->hide();
      Fl::delete_widget(win_);
      win_ = nullptr;
    }
    canvas_ = nullptr;
    inputs_.clear();
    buttons_.clear();
    Fl::awake();
  }

  bool destroyed() const override { return destroyed_; }

  Size measure(const Font& font, const std::string& text, int wrap_px) override {
    return lay_out_text(font_set(font), text, wrap_px).size;
  }

  // A resizable window lays its screen out again at its new size.
  void resized(int w, int h) {
    if (destroyed_ || !spec_.resizable || (w == spec_.width && h == spec_.height)) return;
    spec_.width = w, spec_.height = h;
    if (canvas_) canvas_->size(w, h);
    relayout();
  }

  // -- for the canvas and tests
  const Screen& screen() const { return screen_; }
  const std::vector<Box>& boxes() const { return boxes_; }
  Fl_Double_Window* window() const { return win_; }
  void focus_entry_at(int x, int y) {
    for (auto* in : inputs_) {
      for (const auto& p : flatten(screen_, boxes_)) {
        const Rect& r = p.box->rect;
        if (p.widget == in->geom() && x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
          in->take_focus();
          return;
        }
      }
    }
  }

 private:
  struct TimerRec {
    FltkToolkit* tk;
    TimerId id;
    std::function<void()> fn;
  };

  static Widget* find(std::vector<Widget>& ws, const std::string& id) {
    for (auto& w : ws) {
      if (w.id == id) return &w;
      if (Widget* c = find(w.children, id)) return c;
    }
    return nullptr;
  }

  Measure measurer() {
    return [this](const Font& f, const std::string& t, int wrap) { return measure(f, t, wrap); };
  }

  void keep_entry_texts() {
    for (auto* in : inputs_) const_cast<Widget*>(in->geom())->text = in->text();
  }

  // Drops every widget of the previous screen and makes the new screen's.
  void rebuild() {
    keep_entry_texts();
    win_->cursor(FL_CURSOR_DEFAULT);
    // Widgets may be running their own callback right now: delete them later.
    while (win_->children()) {
      Fl_Widget* c = win_->child(0);
      win_->remove(c);
      Fl::delete_widget(c);
    }
    inputs_.clear();
    buttons_.clear();
    boxes_ = layout(screen_, spec_.width, spec_.height, measurer());
    win_->color(fl_rgb(screen_.bg));
    win_->begin();
    canvas_ = new Canvas(*this, spec_.width, spec_.height);
    for (const auto& p : flatten(screen_, boxes_)) {
      if (p.widget->kind == WidgetKind::Entry) {
        auto* in = new FilterInput(*p.widget, p.box->content);
        inputs_.push_back(in);
      } else if (p.widget->kind == WidgetKind::Button) {
        auto* b = new FlatButton(*p.widget, p.box->rect);
        b->content(p.box->content);
        auto* tk = this;
        const Widget* geom = p.widget;
        b->callback(
            [](Fl_Widget*, void* data) {
              auto* pair = static_cast<std::pair<FltkToolkit*, const Widget*>*>(data);
              if (pair->first->destroyed_) return;
              // Copied first: the action may replace the screen that holds it.
              if (auto fn = pair->second->on_click) fn();
            },
            keep(std::make_pair(tk, geom)));
        buttons_.push_back(b);
      }
    }
    win_->end();
    win_->redraw();
  }

  // Moves the widgets of the current screen to a fresh layout (text changed).
  void relayout() {
    boxes_ = layout(screen_, spec_.width, spec_.height, measurer());
    std::size_t ii = 0, bi = 0;
    for (const auto& p : flatten(screen_, boxes_)) {
      if (p.widget->kind == WidgetKind::Entry && ii < inputs_.size()) {
        inputs_[ii++]->field(p.box->content);
      } else if (p.widget->kind == WidgetKind::Button && bi < buttons_.size()) {
        const Rect& r = p.box->rect;
        buttons_[bi]->resize(r.x, r.y, r.w, r.h);
        buttons_[bi++]->content(p.box->content);
      }
    }
    win_->redraw();
  }

  // Callback data that lives as long as the toolkit.
  void* keep(std::pair<FltkToolkit*, const Widget*> v) {
    callback_data_.push_back(std::make_unique<std::pair<FltkToolkit*, const Widget*>>(v));
    return callback_data_.back().get();
  }

  void keep_on_top() {
    // FLTK 1.3 has no call for this: ask the window manager through the EWMH state, and
    // set the property as well for a window no manager handles.
    Window xid = fl_xid(win_);
    if (!xid) return;
    Atom state = XInternAtom(fl_display, "_NET_WM_STATE", False);
    Atom above = XInternAtom(fl_display, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(fl_display, xid, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&above), 1);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = state;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
    ev.xclient.data.l[1] = static_cast<long>(above);
    ev.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(fl_display);
  }

  static void close_cb(Fl_Widget*, void* data) {
    auto* tk = static_cast<FltkToolkit*>(data);
    // FLTK also calls the window's callback for the Escape key; only the close button counts.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    if (tk->destroyed_) return;
    if (auto fn = tk->close_handler_) {
      fn();
    } else {
      tk->destroy();
    }
  }

  static void timer_cb(void* data) {
    auto* rec = static_cast<TimerRec*>(data);
    FltkToolkit* tk = rec->tk;
    auto it = tk->timers_.find(rec->id);
    if (it == tk->timers_.end()) return;
    std::function<void()> fn = std::move(it->second->fn);
    tk->timers_.erase(it);
    if (!tk->destroyed_ && fn) fn();
  }

  static void drain(PostQueue& q) {
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.closed || q.items.empty()) return;
        fn = std::move(q.items.front());
        q.items.pop_front();
      }
      if (fn) fn();
    }
  }

  static void awake_cb(void* data) {
    std::unique_ptr<std::shared_ptr<PostQueue>> ref(static_cast<std::shared_ptr<PostQueue>*>(data));
    drain(**ref);
  }

  static void check_cb(void* data) {
    auto* tk = static_cast<FltkToolkit*>(data);
    std::shared_ptr<PostQueue> q = tk->posts_;
    drain(*q);
  }

  WindowSpec spec_;
  Fl_Double_Window* win_ = nullptr;
  Canvas* canvas_ = nullptr;
  Screen screen_;
  std::vector<Box> boxes_;
  std::vector<FilterInput*> inputs_;
  std::vector<FlatButton*> buttons_;
  std::vector<std::unique_ptr<std::pair<FltkToolkit*, const Widget*>>> callback_data_;
  std::map<TimerId, std::unique_ptr<TimerRec>> timers_;
  TimerId next_timer_ = 0;
  struct ImageSlot {
    std::shared_ptr<const RgbaImage> owner;
    std::vector<std::uint8_t> rgb;
    std::unique_ptr<Fl_RGB_Image> image;
  };
  std::map<std::pair<const RgbaImage*, Fl_Color>, ImageSlot> images_;
  std::shared_ptr<PostQueue> posts_;
  std::function<void()> close_handler_;
  bool destroyed_ = false;

  friend class Canvas;
  friend std::optional<NativeWindowInfo> quorvel::adhoc::native_window_info(WindowToolkit&);
  friend std::optional<Screen> quorvel::adhoc::shown_screen(WindowToolkit&);
  friend void quorvel::adhoc::request_close(WindowToolkit&);
};

void Canvas::draw() {
  fl_color(fl_rgb(tk_.screen().bg));
  fl_rectf(x(), y(), w(), h());
  for (const auto& p : flatten(tk_.screen(), tk_.boxes())) {
    const Widget& wd = *p.widget;
    const Rect& r = p.box->rect;
    const Rect& c = p.box->content;
    switch (wd.kind) {
      case WidgetKind::Button:
        continue;  // a widget of its own
      case WidgetKind::Container:
      case WidgetKind::Rule:
      case WidgetKind::Entry:
        fl_color(fl_rgb(wd.bg));
        fl_rectf(r.x, r.y, r.w, r.h);
        break;
      case WidgetKind::Text:
        fl_color(fl_rgb(wd.bg));
        fl_rectf(r.x, r.y, r.w, r.h);
        draw_text(wd.font, wd.text, wd.wrap_px, wd.justify, wd.fg, c);
        break;
      case WidgetKind::Image: {
        fl_color(fl_rgb(wd.bg));
        fl_rectf(r.x, r.y, r.w, r.h);
        if (!wd.image || wd.image->width <= 0 || wd.image->height <= 0) break;
        // Composited here over the label's background, so the result does not depend on
        // the X server's alpha support.
        auto& slot = tk_.images_[std::make_pair(wd.image.get(), fl_rgb(wd.bg))];
        if (!slot.image) {
          slot.owner = wd.image;  // keeps the address from being reused for another image
          slot.rgb = text::blend_over(*wd.image, wd.bg);
          slot.image = std::make_unique<Fl_RGB_Image>(slot.rgb.data(), wd.image->width, wd.image->height, 3);
        }
        int ix = c.x + (c.w - wd.image->width) / 2;
        int iy = c.y + (c.h - wd.image->height) / 2;
        fl_push_clip(r.x, r.y, r.w, r.h);
        slot.image->draw(ix, iy);
        fl_pop_clip();
        break;
      }
    }
  }
}

int Canvas::handle(int event) {
  if (event == FL_PUSH) {
    tk_.focus_entry_at(Fl::event_x(), Fl::event_y());
    return 1;
  }
  return Fl_Widget::handle(event);
}

}  // namespace

std::unique_ptr<WindowToolkit> make_window_toolkit() { return std::make_unique<FltkToolkit>(); }

std::optional<NativeWindowInfo> native_window_info(WindowToolkit& toolkit) {
  auto* tk = dynamic_cast<FltkToolkit*>(&toolkit);
  if (!tk || !tk->win_ || !tk->win_->shown()) return std::nullopt;
  Window xid = fl_xid(tk->win_);
  Window child = 0;
  int rx = 0, ry = 0;
  XTranslateCoordinates(fl_display, xid, RootWindow(fl_display, fl_screen), 0, 0, &rx, &ry, &child);
  NativeWindowInfo info;
  info.client_x = rx;
  info.client_y = ry;
  info.width = tk->spec_.width;
  info.height = tk->spec_.height;
  if (const char* t = tk->win_->label()) info.title = t;
  Atom state = XInternAtom(fl_display, "_NET_WM_STATE", False);
  Atom above = XInternAtom(fl_display, "_NET_WM_STATE_ABOVE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(fl_display, xid, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (atoms[i] == above) info.topmost = true;
    XFree(data);
  }
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(fl_display, xid, &hints, &supplied) && (hints.flags & PMinSize) && (hints.flags & PMaxSize))
    info.resizable = !(hints.min_width == hints.max_width && hints.min_height == hints.max_height);
  return info;
}

void request_close(WindowToolkit& toolkit) {
  auto* tk = dynamic_cast<FltkToolkit*>(&toolkit);
  if (!tk || !tk->win_ || !tk->win_->shown()) return;
  // What a window manager sends when its close button is pressed.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = fl_xid(tk->win_);
  ev.xclient.message_type = XInternAtom(fl_display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(fl_display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(fl_display, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(fl_display);
}

bool simulate_dpi_change(WindowToolkit&, int) { return false; }

void set_clipboard_text(WindowToolkit&, const std::string& utf8) {
  Fl::copy(utf8.c_str(), static_cast<int>(utf8.size()), 1);
}

std::optional<Screen> shown_screen(WindowToolkit& toolkit) {
  auto* tk = dynamic_cast<FltkToolkit*>(&toolkit);
  if (!tk || !tk->win_) return std::nullopt;
  tk->keep_entry_texts();
  return tk->screen_;
}

bool pump_until(WindowToolkit& toolkit, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Fl::wait(0.02);
  }
  return true;
}

}  // namespace quorvel::adhoc
