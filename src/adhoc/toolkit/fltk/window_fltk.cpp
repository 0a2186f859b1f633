// The FLTK 1.3 (Xft) native layer for Linux, under RendererCore. One canvas widget paints
// the backgrounds, labels, images and rules at the core's rectangles; entries and buttons
// are real FLTK widgets placed at theirs. One layout pixel is one screen pixel. Fonts are
// in font_fltk.cpp.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Input.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adhoc/toolkit/fltk/font_fltk.hpp"
#include "core/platform/port_unavailable.hpp"
#include "adhoc/toolkit/renderer_core.hpp"
#include "adhoc/toolkit/text_render.hpp"
#include "adhoc/toolkit/window_native.hpp"

namespace quorvel::adhoc {
namespace {

using fltk::colour;
using fltk::draw_text;
using fltk::font_set;
using fltk::FontSet;

// Tab, Shift+Tab and Return, shared by the controls and the window itself.
class KeyNav {
 public:
  virtual ~KeyNav() = default;
  // The control with the keyboard focus; none while the window itself has it.
  virtual std::optional<ControlId> focused() const = 0;
  virtual void tab(std::optional<ControlId> from, bool backward) = 0;
};

bool shift_down() { return (Fl::event_state() & FL_SHIFT) != 0; }
bool is_enter(int key) { return key == FL_Enter || key == FL_KP_Enter; }

// Paints everything that is not an entry or a button, in drawing order.
class Canvas : public Fl_Widget {
 public:
  Canvas(NativeHost& host, NativeWindow& native, Painter& painter, int w, int h)
      : Fl_Widget(0, 0, w, h), host_(host), native_(native), painter_(painter) {}
  void draw() override { host_.paint(painter_); }
  int handle(int event) override;

 private:
  NativeHost& host_;
  NativeWindow& native_;
  Painter& painter_;
};

class FlatButton : public Fl_Button {
 public:
  FlatButton(NativeHost& host, KeyNav& nav, ControlId id, Rect r, Rect content)
      : Fl_Button(r.x, r.y, r.w, r.h), host_(host), nav_(nav), id_(id), content_(content) {
    box(FL_FLAT_BOX);
    down_box(FL_FLAT_BOX);
    visible_focus(1);  // reachable with Tab; Space (Fl_Button's own) and Return click it
  }
  void content(Rect r) { content_ = r; }

  void draw() override {
    const Widget* w = host_.widget_of(id_);
    if (!w) return;
    Rgb bg = (value() || hovered_) ? w->active_bg.value_or(w->bg) : w->bg;
    fl_color(colour(bg));
    fl_rectf(x(), y(), this->w(), h());
    draw_text(w->font, w->text, w->wrap_px, w->justify, w->fg, content_);
    if (Fl::focus() == this && Fl::visible_focus()) {
      // FLTK's focus box, inset like the Win32 ring, in the contrast of the button's colour.
      color(colour(bg));
      draw_focus(FL_FLAT_BOX, x() + 2, y() + 2, this->w() - 4, h() - 4);
    }
  }
  int handle(int event) override {
    if (event == FL_KEYBOARD && Fl::event_key() == FL_Tab) {
      nav_.tab(id_, shift_down());
      return 1;
    }
    if (event == FL_KEYBOARD && is_enter(Fl::event_key())) {
      if (auto fn = host_.enter_action(id_)) fn();
      return 1;
    }
    switch (event) {
      case FL_ENTER: {
        hovered_ = true;
        const Widget* w = host_.widget_of(id_);
        if (w && w->hand_cursor && window()) window()->cursor(FL_CURSOR_HAND);
        redraw();
        return 1;
      }
      case FL_LEAVE:
        hovered_ = false;
        if (window()) window()->cursor(FL_CURSOR_DEFAULT);
        redraw();
        return 1;
      default:
        return Fl_Button::handle(event);
    }
  }

  static void clicked(Fl_Widget* widget, void* data) {
    auto* self = static_cast<FlatButton*>(widget);
    (void)data;
    // A copy: the action may replace the screen that holds it.
    if (auto fn = self->host_.click_action(self->id_)) fn();
  }

 private:
  NativeHost& host_;
  KeyNav& nav_;
  ControlId id_;
  Rect content_;
  bool hovered_ = false;
};

// A one-line entry whose every edit is checked against the text it would leave: the
// edit is made, and undone at once when the filter refuses the result. FLTK 1.3 cannot
// centre an entry's text, so the input is kept just as wide as its text and centred on
// the field's background, which the canvas paints.
class FilterInput : public Fl_Input {
 public:
  FilterInput(NativeHost& host, KeyNav& nav, ControlId id, const Widget& w, Rect field)
      : Fl_Input(field.x, field.y, field.w, field.h),
        host_(host),
        nav_(nav),
        id_(id),
        field_(field) {
    box(FL_FLAT_BOX);
    const FontSet& fs = font_set(w.font);
    textfont(fs.faces[0].id);
    textsize(fs.px);
    textcolor(colour(w.fg));
    color(colour(w.bg));
    selection_color(colour(BRAND_BLUE));
    cursor_color(colour(FG_WHITE));
    when(FL_WHEN_NEVER);
    value(w.text.c_str());
    fit();
  }
  void field(Rect r) {
    field_ = r;
    fit();
  }
  std::string text() const { return std::string(value(), static_cast<std::size_t>(size())); }

 private:
  // Runs an edit; digits of other scripts in the result become 0-9, then the filter
  // decides, and a refused edit is undone.
  template <class Edit>
  int checked(const Edit& edit) {
    std::string before = text();
    int pos = position(), mk = mark();
    int r = edit();
    std::string after = text();
    if (after != before) {
      std::string mapped = host_.typed_text(id_, after);
      if (mapped != after) {
        const int tail = size() - position();
        value(mapped.c_str(), static_cast<int>(mapped.size()));
        const int caret = std::max(0, static_cast<int>(mapped.size()) - tail);
        position(caret, caret);
        after = mapped;
      }
      if (!host_.edit_accepted(id_, after)) {
        value(before.c_str(), static_cast<int>(before.size()));
        position(pos, mk);
      }
      fit();
    }
    return r;
  }

 public:
  int handle(int event) override {
    if (event == FL_KEYBOARD && is_enter(Fl::event_key())) {
      if (auto fn = host_.return_action(id_)) fn();
      return 1;
    }
    if (event == FL_KEYBOARD && Fl::event_key() == FL_Tab) {
      nav_.tab(id_, shift_down());
      return 1;
    }
    if (event == FL_PASTE) {
      const std::string raw(Fl::event_text() ? Fl::event_text() : "",
                            static_cast<std::size_t>(std::max(0, Fl::event_length())));
      const std::string pasted = host_.pasted_text(id_, raw);
      if (pasted != raw) {
        // Nothing left (only separators): the field keeps what it has.
        if (!pasted.empty())
          checked([&] {
            replace(position(), mark(), pasted.c_str(), static_cast<int>(pasted.size()));
            return 1;
          });
        return 1;
      }
    }
    return checked([&] { return Fl_Input::handle(event); });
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

  NativeHost& host_;
  KeyNav& nav_;
  ControlId id_;
  Rect field_;
};

// The top-level window; tells the native layer when the user resized it, and takes the
// keys no control took.
class TopWindow : public Fl_Double_Window {
 public:
  TopWindow(int w, int h, NativeHost& host, KeyNav& nav, std::function<void(int, int)> on_size)
      : Fl_Double_Window(w, h), host_(host), nav_(nav), on_size_(std::move(on_size)) {}

  int handle(int event) override {
    if (event == FL_KEYBOARD && Fl::event_key() == FL_Tab) {
      nav_.tab(nav_.focused(), shift_down());
      return 1;
    }
    if (event == FL_KEYBOARD && is_enter(Fl::event_key())) {
      if (auto fn = host_.enter_action(nav_.focused())) fn();
      return 1;
    }
    if (event == FL_FOCUS) {
      // The window, not its first button, takes the focus when it is activated: a stray
      // Space must not press a button nobody chose. The PIN entry still gets it.
      if (host_.focus_entry()) nav_.tab(std::nullopt, false);
      return 1;
    }
    return Fl_Double_Window::handle(event);
  }
  void resize(int x, int y, int w, int h) override {
    bool changed = w != this->w() || h != this->h();
    Fl_Double_Window::resize(x, y, w, h);
    if (changed && on_size_) on_size_(w, h);
  }

 private:
  NativeHost& host_;
  KeyNav& nav_;
  std::function<void(int, int)> on_size_;
};

bool g_locked = false;

// SIGTERM, SIGINT and SIGHUP end the session as a log-off does. The handler only writes
// the signal's number into a pipe; the window loop reads it and does the work. Watched
// while a window is open; otherwise the dispositions are what they were before.
class EndSignals {
 public:
  // fn(why) on the window thread for each signal that arrives while watched.
  void watch(std::function<void(const std::string&)> fn) {
    if (watching_) return;
    if (read_fd() < 0) return;  // no pipe: the signals keep their default action
    fn_ = std::move(fn);
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
      struct sigaction now {};
      sigaction(SIGNALS[i], nullptr, &now);
      // An ignored signal (SIGHUP under nohup) stays ignored.
      installed_[i] = now.sa_handler != SIG_IGN;
      if (!installed_[i]) continue;
      struct sigaction sa {};
      sa.sa_handler = &EndSignals::on_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGNALS[i], &sa, &previous_[i]);
    }
    Fl::add_fd(read_fd(), FL_READ, &EndSignals::readable, this);
    watching_ = true;
  }
  void unwatch() {
    if (!watching_) return;
    watching_ = false;
    Fl::remove_fd(read_fd());
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i)
      if (installed_[i]) sigaction(SIGNALS[i], &previous_[i], nullptr);
    fn_ = nullptr;
  }
  ~EndSignals() { unwatch(); }

 private:
  static constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

  // One pipe per process, made once, never closed (a handler may write at any time).
  static int* fds() {
    static int pipe_fds[2] = {-1, -1};
    static bool made = pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
    (void)made;
    return pipe_fds;
  }
  static int read_fd() { return fds()[0]; }

  static void on_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t written = write(fds()[1], &b, 1);  // a full pipe already holds an end
    (void)written;
    errno = saved;
  }

  static void readable(int fd, void* data) {
    auto* self = static_cast<EndSignals*>(data);
    unsigned char b = 0;
    int first = 0;
    while (read(fd, &b, 1) == 1)
      if (first == 0) first = b;
    if (first == 0 || !self->fn_) return;
    const char* name = first == SIGTERM ? "SIGTERM" : first == SIGINT ? "SIGINT" : "SIGHUP";
    auto fn = self->fn_;  // the handler closes the window, which unwatches
    fn(std::string(name) + " received");
  }

  std::function<void(const std::string&)> fn_;
  struct sigaction previous_[std::size(SIGNALS)]{};
  bool installed_[std::size(SIGNALS)]{};
  bool watching_ = false;
};

class FltkWindow final : public NativeWindow, private Painter, private KeyNav {
 public:
  FltkWindow(NativeHost& host, std::shared_ptr<PostQueue> posts)
      : host_(host), posts_(std::move(posts)) {
    const char* disp = std::getenv("DISPLAY");
    if (!fl_display) {
      // FLTK ends the process when it cannot open the display; find out first.
      Display* d = (disp && *disp) ? XOpenDisplay(disp) : nullptr;
      if (!d)
        throw WindowError(std::string("cannot open X display ") +
                          (disp ? disp : "(DISPLAY unset)"));
      fl_open_display(d);
    }
    if (!g_locked) {
      Fl::lock();  // turns on Fl::awake() for the other threads
      g_locked = true;
    }
    Fl::add_check(&FltkWindow::check_cb, this);
  }

  ~FltkWindow() override {
    close();
    Fl::remove_check(&FltkWindow::check_cb, this);
    Fl::do_widget_deletion();
  }

  Size screen_size() override {
    int x, y, w, h;
    Fl::screen_xywh(x, y, w, h, 0);
    return Size{w, h};
  }

  void open(const WindowSpec& window) override {
    resizable_ = window.resizable;
    win_ = new TopWindow(window.width, window.height, host_, *this,
                         [this](int w, int h) { resized(w, h); });
    win_->copy_label(window.title.c_str());
    win_->color(colour(window.bg));
    win_->box(FL_FLAT_BOX);
    win_->end();
    win_->callback(&FltkWindow::close_cb, this);
    // FLTK fixes a window's size unless it is told a range.
    if (window.resizable) {
      win_->size_range(100, 60);
    } else {
      win_->size_range(window.width, window.height, window.width, window.height);
    }
    if (window.x && window.y)
      win_->position(*window.x, *window.y);  // else the window manager's choice
    win_->show();
    signals_.watch([this](const std::string& why) { host_.system_ending(why); });
    if (window.topmost) keep_on_top();
    Fl::flush();
  }

  void place(int width, int height, int x, int y) override {
    if (!win_) return;
    if (!resizable_) win_->size_range(width, height, width, height);
    win_->resize(x, y, width, height);
  }

  void clear_controls() override {
    if (!win_) return;
    win_->cursor(FL_CURSOR_DEFAULT);
    // The keys go to the window until the next screen focuses something.
    if (Fl::focus() && win_->contains(Fl::focus())) Fl::focus(win_);
    // Widgets may be running their own callback right now: delete them later.
    while (win_->children()) {
      Fl_Widget* c = win_->child(0);
      win_->remove(c);
      Fl::delete_widget(c);
    }
    canvas_ = nullptr;
    inputs_.clear();
    buttons_.clear();
  }

  void begin_screen(Rgb bg, int width, int height) override {
    if (!win_) return;
    win_->color(colour(bg));
    win_->begin();
    canvas_ = new Canvas(host_, *this, *this, width, height);
  }

  void make_entry(ControlId id, const Widget& widget, Rect, Rect content) override {
    if (!win_) return;
    inputs_[id] = new FilterInput(host_, *this, id, widget, content);
  }

  void make_button(ControlId id, const Widget&, Rect rect, Rect content) override {
    if (!win_) return;
    auto* b = new FlatButton(host_, *this, id, rect, content);
    b->callback(&FlatButton::clicked);
    buttons_[id] = b;
  }

  void end_screen() override {
    if (win_) win_->end();
  }

  void move(ControlId id, Rect rect, Rect content) override {
    if (auto it = inputs_.find(id); it != inputs_.end()) {
      it->second->field(content);
    } else if (auto bt = buttons_.find(id); bt != buttons_.end()) {
      bt->second->resize(rect.x, rect.y, rect.w, rect.h);
      bt->second->content(content);
    }
  }

  std::string control_text(ControlId id) override {
    auto it = inputs_.find(id);
    return it == inputs_.end() ? std::string() : it->second->text();
  }

  void set_control_text(ControlId id, const std::string& text) override {
    if (auto it = inputs_.find(id); it != inputs_.end()) it->second->value(text.c_str());
  }

  void focus(ControlId id) override {
    if (auto it = inputs_.find(id); it != inputs_.end()) it->second->take_focus();
  }

  // Fl::focus moves FLTK's focus only; the X input focus (activation) stays as it is.
  void focus_none() override {
    if (win_) Fl::focus(win_);
  }

  // FLTK draws one layout pixel as one device pixel; the root window's coordinates are the
  // desktop's (a window manager's frame is outside the client area).
  std::optional<Rect> to_desktop(Rect r) override {
    if (!win_ || !win_->shown() || !fl_xid(win_)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(fl_display, fl_xid(win_), DefaultRootWindow(fl_display), r.x, r.y,
                               &x, &y, &child))
      return std::nullopt;
    return Rect{x, y, r.w, r.h};
  }

  void invalidate() override {
    if (win_) win_->redraw();
  }

  void arm_timer(TimerId id, std::chrono::milliseconds delay) override {
    auto rec = std::make_unique<TimerRec>(TimerRec{this, id});
    Fl::add_timeout(std::max<double>(0.0, delay.count() / 1000.0), &FltkWindow::timer_cb,
                    rec.get());
    timers_[id] = std::move(rec);
  }

  void disarm_timer(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    Fl::remove_timeout(&FltkWindow::timer_cb, it->second.get());
    timers_.erase(it);
  }

  void wake() override {
    // The message owns a reference to the queue, so it stays harmless if it is handled
    // after this window is gone. When FLTK's ring is full, the check below drains.
    auto* ref = new std::shared_ptr<PostQueue>(posts_);
    if (Fl::awake(&FltkWindow::awake_cb, ref) != 0) {
      delete ref;
      Fl::awake();
    }
  }

  bool wait_events() override {
    if (!win_) return false;
    Fl::wait(60.0);
    return true;
  }

  void close() override {
    signals_.unwatch();
    for (auto& [id, rec] : timers_) Fl::remove_timeout(&FltkWindow::timer_cb, rec.get());
    timers_.clear();
    if (win_) {
      win_->hide();
      Fl::delete_widget(win_);
      win_ = nullptr;
    }
    canvas_ = nullptr;
    inputs_.clear();
    buttons_.clear();
    Fl::awake();  // the event loop returns now rather than at its next event
    // The unmap leaves now: after the loop the program may wait for an end notice, and the
    // window would stay on the screen until the process ends.
    if (fl_display) XFlush(fl_display);
  }

  Size measure_text(const Font& font, const std::string& text, int wrap_px) override {
    return fltk::measure_text(font, text, wrap_px);
  }

  Fl_Double_Window* window() const { return win_; }

 private:
  struct TimerRec {
    FltkWindow* native;
    TimerId id;
  };
  struct ImageSlot {
    std::shared_ptr<const RgbaImage> owner;
    std::vector<std::uint8_t> rgb;
    std::unique_ptr<Fl_RGB_Image> image;
  };

  // Painter, for the canvas.
  void clear(Rgb c) override {
    fl_color(colour(c));
    if (canvas_) fl_rectf(canvas_->x(), canvas_->y(), canvas_->w(), canvas_->h());
  }
  void fill(Rect r, Rgb c) override {
    fl_color(colour(c));
    fl_rectf(r.x, r.y, r.w, r.h);
  }
  void text(const Widget& w, Rect content) override {
    draw_text(w.font, w.text, w.wrap_px, w.justify, w.fg, content);
  }
  void image(const Widget& w, Rect r, Rect c) override {
    // Composited here over the label's background, so the result does not depend on
    // the X server's alpha support.
    auto& slot = images_[std::make_pair(w.image.get(), colour(w.bg))];
    if (!slot.image) {
      slot.owner = w.image;  // keeps the address from being reused for another image
      slot.rgb = text::blend_over(*w.image, w.bg);
      slot.image =
          std::make_unique<Fl_RGB_Image>(slot.rgb.data(), w.image->width, w.image->height, 3);
    }
    int ix = c.x + (c.w - w.image->width) / 2;
    int iy = c.y + (c.h - w.image->height) / 2;
    fl_push_clip(r.x, r.y, r.w, r.h);
    slot.image->draw(ix, iy);
    fl_pop_clip();
  }

  // KeyNav
  std::optional<ControlId> focused() const override {
    Fl_Widget* f = Fl::focus();
    for (const auto& [id, in] : inputs_)
      if (in == f) return id;
    for (const auto& [id, b] : buttons_)
      if (b == f) return id;
    return std::nullopt;
  }
  void tab(std::optional<ControlId> from, bool backward) override {
    // The entry that asks for the focus when there is no control yet (window activation).
    std::optional<ControlId> to = (!from && !backward && host_.focus_entry())
                                      ? host_.focus_entry()
                                      : host_.tab_target(from, backward);
    if (!to) return;
    if (auto it = inputs_.find(*to); it != inputs_.end()) {
      it->second->take_focus();
      it->second->position(it->second->size(), 0);  // all selected, as a dialog does
    } else if (auto bt = buttons_.find(*to); bt != buttons_.end()) {
      bt->second->take_focus();
    }
  }

  // A resizable window lays its screen out again at its new size.
  void resized(int w, int h) {
    if (host_.closed() || !resizable_) return;
    if (canvas_) canvas_->size(w, h);
    host_.resized(w, h);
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
    auto* self = static_cast<FltkWindow*>(data);
    // FLTK also calls the window's callback for the Escape key; only the close button counts.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    self->host_.close_requested();
  }

  static void timer_cb(void* data) {
    auto* rec = static_cast<TimerRec*>(data);
    FltkWindow* self = rec->native;
    TimerId id = rec->id;
    self->timers_.erase(id);  // frees rec
    self->host_.timer_fired(id);
  }

  static void awake_cb(void* data) {
    std::unique_ptr<std::shared_ptr<PostQueue>> ref(static_cast<std::shared_ptr<PostQueue>*>(data));
    std::shared_ptr<PostQueue> q = *ref;
    q->drain();
  }

  static void check_cb(void* data) {
    std::shared_ptr<PostQueue> q = static_cast<FltkWindow*>(data)->posts_;
    q->drain();
  }

  NativeHost& host_;
  std::shared_ptr<PostQueue> posts_;
  bool resizable_ = false;
  TopWindow* win_ = nullptr;
  Canvas* canvas_ = nullptr;
  std::map<ControlId, FilterInput*> inputs_;
  std::map<ControlId, FlatButton*> buttons_;
  std::map<TimerId, std::unique_ptr<TimerRec>> timers_;
  std::map<std::pair<const RgbaImage*, Fl_Color>, ImageSlot> images_;
  EndSignals signals_;
};

int Canvas::handle(int event) {
  // A click on the field's padding focuses its entry.
  if (event == FL_PUSH) {
    if (auto id = host_.entry_at(Fl::event_x(), Fl::event_y())) native_.focus(*id);
    return 1;
  }
  return Fl_Widget::handle(event);
}

}  // namespace

std::unique_ptr<WindowToolkit> WindowToolkit::Create() {
  try {
    return std::make_unique<RendererCore>([](NativeHost& host, std::shared_ptr<PostQueue> posts) {
      return std::make_unique<FltkWindow>(host, std::move(posts));
    });
  } catch (const WindowError& e) {
    throw PortUnavailable(e.what());
  }
}

void* native_window_handle(WindowToolkit& toolkit) {
  RendererCore* core = renderer_core(toolkit);
  auto* native = core ? dynamic_cast<FltkWindow*>(&core->native()) : nullptr;
  return native ? native->window() : nullptr;
}

double native_scale(WindowToolkit&) { return 1.0; }

}  // namespace quorvel::adhoc
