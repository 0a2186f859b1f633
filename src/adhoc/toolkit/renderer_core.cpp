// The shared renderer: screen state, controls, timers and posted work, over a NativeWindow.
#include "adhoc/toolkit/renderer_core.hpp"

#include <algorithm>
#include <utility>

#include "core/text/digits.hpp"

namespace quorvel::adhoc {

// ---- post queue ----------------------------------------------------------------------

bool PostQueue::push(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(fn));
  return true;
}

void PostQueue::drain() {
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || items_.empty()) return;
      fn = std::move(items_.front());
      items_.pop_front();
    }
    if (fn) fn();
  }
}

void PostQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Destroyed outside the lock: a dropped function's captures may post again.
}

// ---- core ----------------------------------------------------------------------------

namespace {

// Pairs each widget of `widgets` (mutable) with its box, depth first, parents before
// children: the order flatten() gives.
template <class Fn>
void walk(std::vector<Widget>& widgets, const std::vector<Box>& boxes, const Fn& fn) {
  for (std::size_t i = 0; i < widgets.size() && i < boxes.size(); ++i) {
    fn(widgets[i], boxes[i]);
    walk(widgets[i].children, boxes[i].children, fn);
  }
}

Widget* find(std::vector<Widget>& widgets, const std::string& id) {
  for (auto& w : widgets) {
    if (w.id == id) return &w;
    if (Widget* c = find(w.children, id)) return c;
  }
  return nullptr;
}

bool is_control(const Widget& w) {
  return w.kind == WidgetKind::Entry || w.kind == WidgetKind::Button || w.kind == WidgetKind::Text;
}

bool takes_focus(const Widget& w) {
  return w.kind == WidgetKind::Entry || w.kind == WidgetKind::Button;
}

bool inside(const Rect& r, int x, int y) {
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

}  // namespace

RendererCore::RendererCore(const NativeFactory& make_native) {
  native_ = make_native(*this, posts_);
  if (!native_) throw WindowError("no native window layer");
}

RendererCore::~RendererCore() {
  destroy();
  native_.reset();
}

Size RendererCore::screen_size() {
  thread_.check("screen_size");
  return native_->screen_size();
}

void RendererCore::create(const WindowSpec& window) {
  thread_.check("create");
  if (opened_ || destroyed_) return;
  window_ = window;
  screen_.bg = window.bg;
  native_->open(window);
  opened_ = true;
}

void RendererCore::set_geometry(int width, int height, int x, int y) {
  thread_.check("set_geometry");
  if (!opened_ || destroyed_) return;
  window_.width = width, window_.height = height;
  native_->place(width, height, x, y);
  rebuild();
}

void RendererCore::show(Screen screen) {
  thread_.check("show");
  if (!opened_ || destroyed_) return;
  // The controls point into the screen shown now: they go before it does.
  drop_controls();
  screen_ = std::move(screen);
  rebuild();
  if (auto id = focus_entry()) {
    native_->focus(*id);
  } else {
    native_->focus_none();
  }
  for (const auto& c : controls_)
    if (c.widget->kind == WidgetKind::Text && c.widget->announce != Announce::Silent &&
        !c.widget->text.empty())
      native_->announce(c.id, c.widget->announce == Announce::Alert);
}

void RendererCore::append(Screen screen) {
  thread_.check("append");
  if (!opened_ || destroyed_) return;
  keep_entry_texts();
  Screen next = append_screen(screen_, screen);
  show(std::move(next));
}

void RendererCore::set_text(const std::string& id, const std::string& text) {
  thread_.check("set_text");
  if (!opened_ || destroyed_ || id.empty()) return;
  Widget* w = find(screen_.widgets, id);
  if (!w) return;
  w->text = text;
  for (const auto& c : controls_)
    if (c.widget == w && w->kind != WidgetKind::Button) native_->set_control_text(c.id, text);
  relayout();
  for (const auto& c : controls_)
    if (c.widget == w && w->kind == WidgetKind::Text && w->announce != Announce::Silent &&
        !text.empty())
      native_->announce(c.id, w->announce == Announce::Alert);
}

std::string RendererCore::entry_text(const std::string& id) {
  thread_.check("entry_text");
  for (const auto& c : controls_)
    if (c.widget->kind == WidgetKind::Entry && c.widget->id == id)
      return native_->control_text(c.id);
  return "";
}

std::optional<Rect> RendererCore::desktop_rect(const std::string& id) {
  thread_.check("desktop_rect");
  if (!opened_ || destroyed_ || id.empty()) return std::nullopt;
  std::optional<Rect> found;
  walk(screen_.widgets, boxes_, [&](Widget& w, const Box& b) {
    if (!found && w.id == id) found = b.rect;
  });
  if (!found) return std::nullopt;
  return native_->to_desktop(*found);
}

TimerId RendererCore::start_timer(std::chrono::milliseconds delay, std::function<void()> fn) {
  thread_.check("start_timer");
  if (destroyed_) return 0;
  TimerId id = ++next_timer_;
  timers_[id] = std::move(fn);
  native_->arm_timer(id, delay);
  return id;
}

void RendererCore::cancel_timer(TimerId id) {
  thread_.check("cancel_timer");
  if (timers_.erase(id)) native_->disarm_timer(id);
}

void RendererCore::post_to_ui(std::function<void()> fn) {
  // Any thread.
  if (posts_->push(std::move(fn))) native_->wake();
}

void RendererCore::set_close_handler(std::function<void()> fn) {
  thread_.check("set_close_handler");
  close_handler_ = std::move(fn);
}

void RendererCore::set_system_end_handler(std::function<void(const std::string& why)> fn) {
  thread_.check("set_system_end_handler");
  system_end_handler_ = std::move(fn);
}

void RendererCore::run() {
  thread_.check("run");
  while (!destroyed_ && opened_)
    if (!native_->wait_events()) break;
}

void RendererCore::destroy() {
  thread_.check("destroy");
  if (destroyed_) return;
  destroyed_ = true;
  posts_->close();
  for (const auto& [id, fn] : timers_) native_->disarm_timer(id);
  timers_.clear();
  controls_.clear();
  native_->close();
}

bool RendererCore::destroyed() const {
  thread_.check("destroyed");
  return destroyed_;
}

Size RendererCore::measure(const Font& font, const std::string& text, int wrap_px) {
  thread_.check("measure");
  return native_->measure_text(font, text, wrap_px);
}

Screen RendererCore::shown_screen() {
  thread_.check("shown_screen");
  keep_entry_texts();
  return screen_;
}

// ---- from the native layer -------------------------------------------------------------

void RendererCore::timer_fired(TimerId id) {
  thread_.check("timer_fired");
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  std::function<void()> fn = std::move(it->second);
  timers_.erase(it);
  if (!destroyed_ && fn) fn();
}

void RendererCore::drain_posts() {
  thread_.check("drain_posts");
  // The queue, not this object, is what the wake-up refers to.
  std::shared_ptr<PostQueue> q = posts_;
  q->drain();
}

void RendererCore::system_ending(const std::string& why) {
  thread_.check("system_ending");
  if (destroyed_) return;
  if (auto fn = system_end_handler_) {
    fn(why);
  } else {
    destroy();
  }
}

void RendererCore::close_requested() {
  thread_.check("close_requested");
  if (destroyed_) return;
  if (auto fn = close_handler_) {
    fn();
  } else {
    destroy();
  }
}

const RendererCore::Control* RendererCore::control(ControlId id) const {
  for (const auto& c : controls_)
    if (c.id == id) return &c;
  return nullptr;
}

const Widget* RendererCore::widget_of(ControlId id) const {
  thread_.check("widget_of");
  const Control* c = control(id);
  return c ? c->widget : nullptr;
}

std::function<void()> RendererCore::click_action(ControlId id) const {
  thread_.check("click_action");
  const Control* c = control(id);
  if (destroyed_ || !c || c->widget->kind != WidgetKind::Button) return {};
  return c->widget->on_click;
}

std::function<void()> RendererCore::return_action(ControlId id) const {
  thread_.check("return_action");
  const Control* c = control(id);
  if (destroyed_ || !c || c->widget->kind != WidgetKind::Entry) return {};
  return c->widget->on_return;
}

bool RendererCore::edit_accepted(ControlId id, const std::string& text) {
  thread_.check("edit_accepted");
  const Control* c = control(id);
  if (!c) return true;
  auto filter = c->widget->filter;  // copied: it may be replaced while it runs
  return !filter || filter(text);
}

std::string RendererCore::pasted_text(ControlId id, const std::string& text) const {
  thread_.check("pasted_text");
  const Control* c = control(id);
  if (!c || !c->widget->digits) return text;
  return text::normalise_pasted_digits(text);
}

std::string RendererCore::typed_text(ControlId id, const std::string& text) const {
  thread_.check("typed_text");
  const Control* c = control(id);
  if (!c || !c->widget->digits) return text;
  return text::ascii_digits(text);
}

std::optional<ControlId> RendererCore::tab_target(std::optional<ControlId> from,
                                                  bool backward) const {
  thread_.check("tab_target");
  std::vector<ControlId> order;
  for (const auto& c : controls_)
    if (takes_focus(*c.widget)) order.push_back(c.id);
  if (destroyed_ || order.empty()) return std::nullopt;
  auto at = from ? std::find(order.begin(), order.end(), *from) : order.end();
  if (at == order.end()) return backward ? order.back() : order.front();
  std::size_t i = static_cast<std::size_t>(at - order.begin());
  std::size_t n = order.size();
  return order[backward ? (i + n - 1) % n : (i + 1) % n];
}

std::function<void()> RendererCore::enter_action(std::optional<ControlId> focused) const {
  thread_.check("enter_action");
  if (destroyed_) return {};
  if (const Control* c = focused ? control(*focused) : nullptr) {
    if (c->widget->kind == WidgetKind::Button) return c->widget->on_click;
    if (c->widget->kind == WidgetKind::Entry) return c->widget->on_return;
  }
  for (const auto& c : controls_)
    if (c.widget->kind == WidgetKind::Button && c.widget->default_action) return c.widget->on_click;
  return {};
}

void RendererCore::resized(int width, int height) {
  thread_.check("resized");
  // Only a resizable window follows the user; a fixed one keeps its layout size.
  if (destroyed_ || !window_.resizable || (width == window_.width && height == window_.height))
    return;
  window_.width = width, window_.height = height;
  relayout();
}

void RendererCore::relayout() {
  thread_.check("relayout");
  if (!opened_ || destroyed_) return;
  boxes_ = layout(screen_, window_.width, window_.height,
                  [this](const Font& f, const std::string& t, int wrap) {
                    return native_->measure_text(f, t, wrap);
                  });
  // The same screen gives the same widgets in the same order: controls_ lines up.
  std::size_t i = 0;
  walk(screen_.widgets, boxes_, [&](Widget& w, const Box& b) {
    if (i < controls_.size() && controls_[i].widget == &w) {
      controls_[i].rect = b.rect;
      controls_[i].content = b.content;
      native_->move(controls_[i].id, b.rect, b.content);
      ++i;
    }
  });
  native_->invalidate();
}

std::optional<ControlId> RendererCore::focus_entry() const {
  thread_.check("focus_entry");
  for (const auto& c : controls_)
    if (c.widget->kind == WidgetKind::Entry && c.widget->focus) return c.id;
  return std::nullopt;
}

std::optional<ControlId> RendererCore::entry_at(int x, int y) const {
  thread_.check("entry_at");
  for (const auto& c : controls_)
    if (c.widget->kind == WidgetKind::Entry && inside(c.rect, x, y)) return c.id;
  return std::nullopt;
}

void RendererCore::paint(Painter& painter) const {
  thread_.check("paint");
  painter.clear(screen_.bg);
  for (const auto& p : flatten(screen_, boxes_)) {
    const Widget& w = *p.widget;
    if (w.kind == WidgetKind::Button) continue;  // a control of its own
    painter.fill(p.box->rect, w.bg);
    if (w.kind == WidgetKind::Text) painter.text(w, p.box->content);
    if (w.kind == WidgetKind::Image && w.image && w.image->width > 0 && w.image->height > 0)
      painter.image(w, p.box->rect, p.box->content);
  }
}

// ---- screen building -------------------------------------------------------------------

void RendererCore::keep_entry_texts() {
  for (auto& c : controls_)
    if (c.widget->kind == WidgetKind::Entry) c.widget->text = native_->control_text(c.id);
}

void RendererCore::drop_controls() {
  controls_.clear();
  native_->clear_controls();
}

void RendererCore::rebuild() {
  // The same screen made again (new size): the entries keep what was typed.
  keep_entry_texts();
  drop_controls();
  boxes_ = layout(screen_, window_.width, window_.height,
                  [this](const Font& f, const std::string& t, int wrap) {
                    return native_->measure_text(f, t, wrap);
                  });
  native_->begin_screen(screen_.bg, window_.width, window_.height);
  walk(screen_.widgets, boxes_, [&](Widget& w, const Box& b) {
    if (!is_control(w)) return;
    Control c{++next_control_, &w, b.rect, b.content};
    controls_.push_back(c);
    if (w.kind == WidgetKind::Entry) {
      native_->make_entry(c.id, w, b.rect, b.content);
    } else if (w.kind == WidgetKind::Text) {
      native_->make_label(c.id, w, b.rect, b.content);
    } else {
      native_->make_button(c.id, w, b.rect, b.content);
    }
  });
  native_->end_screen();
  native_->invalidate();
}

}  // namespace quorvel::adhoc
