// Clipboard port on X11: the CLIPBOARD selection owned by a window on its own connection and
// thread (UTF8_STRING, TEXT, STRING, TARGETS, INCR both ways), another owner asked with a 1 s
// limit, its text handed on as valid UTF-8.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adhoc_session/desktop/clipboard.hpp"
#include "core/platform/port_unavailable.hpp"
#include "adhoc_session/desktop/x11/x11_display.hpp"
#include "core/text/utf8.hpp"

namespace quorvel::session {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReplyTimeout = std::chrono::seconds(1);     // per reply and per INCR piece
constexpr auto kHandOverTimeout = std::chrono::seconds(2);  // the manager copying our text
constexpr std::size_t kIncrThreshold = 256 * 1024;          // above this we send in pieces
constexpr std::size_t kIncrChunk = 64 * 1024;
constexpr std::size_t kMaxText = 64 * 1024 * 1024;  // refuse to buffer more than this

std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  for (unsigned char c : in) utf8::append(out, c);
  return out;
}

// STRING is Latin-1: characters beyond it become '?'.
std::string utf8_to_latin1(const std::string& in) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xe0) == 0xc0 ? 2
                      : (c & 0xf0) == 0xe0 ? 3
                      : (c & 0xf8) == 0xf0 ? 4
                                           : 1;
    if (len == 2 && i + 1 < n) {
      char32_t cp = ((c & 0x1f) << 6) | (p[i + 1] & 0x3f);
      out += cp < 0x100 ? static_cast<char>(cp) : '?';
    } else {
      out += len == 1 ? static_cast<char>(c < 0x80 ? c : '?') : '?';
    }
    i += len;
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attrs);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_string_ = XInternAtom(d, "UTF8_STRING", False);
    text_atom_ = XInternAtom(d, "TEXT", False);
    mime_utf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    incr_ = XInternAtom(d, "INCR", False);
    property_ = XInternAtom(d, "QUORVEL_CLIPBOARD", False);
    XSync(d, False);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
  }

  ~X11Clipboard() override {
    // Text we set should outlive us, as it does on Windows: a clipboard manager, where the
    // desktop runs one, takes a copy before our window goes.
    call<int>([this] {
      hand_over();
      return 0;
    });
    stop_ = true;
    wake();
    thread_.join();
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
    close(wake_[0]);
    close(wake_[1]);
  }

  std::string get_text() override {
    // Owners send whatever bytes they like as UTF8_STRING; the port promises valid UTF-8
    // (the reply to the technician is JSON, which cannot carry anything else).
    return utf8::sanitize(call<std::string>([this] { return read_clipboard(); }));
  }

  void set_text(const std::string& text) override {
    call<int>([this, &text] {
      take_ownership(text);
      return 0;
    });
  }

 private:
  // Runs fn on the serving thread, which alone touches the connection, and waits for it.
  template <typename T>
  T call(std::function<T()> fn) {
    std::packaged_task<T()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.emplace_back([&task] { task(); });
    }
    wake();
    return result.get();
  }

  void wake() {
    char b = 1;
    [[maybe_unused]] auto n = write(wake_[1], &b, 1);
  }

  void serve() {
    Display* d = display_.get();
    while (!stop_) {
      pump_events();
      run_tasks();
      XFlush(d);
      if (XPending(d)) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
    run_tasks();  // nobody may be left waiting on a future
  }

  void run_tasks() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(tasks_mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void pump_events() {
    Display* d = display_.get();
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
  }

  // Waits (serving everything else meanwhile) for an event that `match` accepts.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match,
                                 Clock::duration limit = kReplyTimeout) {
    Display* d = display_.get();
    const auto deadline = Clock::now() + limit;
    while (true) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (match(ev)) return ev;
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  void handle(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) {
          owned_ = false;
          text_.clear();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_incr(ev.xproperty);
        break;
      case DestroyNotify:
        std::erase_if(incr_sends_,
                      [&](auto& s) { return s.requestor == ev.xdestroywindow.window; });
        break;
      default:
        break;
    }
  }

  void take_ownership(const std::string& text) {
    Display* d = display_.get();
    text_ = text;
    owned_ = true;
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    if (XGetSelectionOwner(d, clipboard_) != window_) {
      owned_ = false;
      text_.clear();
      throw std::runtime_error("could not take ownership of the clipboard");
    }
  }

  // Asks the clipboard manager to save our text (SAVE_TARGETS); it reads it from us while we
  // wait, serving its requests. Without a manager, or when it stays silent, nothing happens.
  void hand_over() {
    Display* d = display_.get();
    if (!owned_ || XGetSelectionOwner(d, clipboard_) != window_) return;
    Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    if (XGetSelectionOwner(d, manager) == None) return;
    Atom save = XInternAtom(d, "SAVE_TARGETS", False);
    Atom targets[] = {utf8_string_, mime_utf8_, XA_STRING};
    XChangeProperty(d, window_, property_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets), 3);
    XConvertSelection(d, manager, save, property_, window_, CurrentTime);
    wait_for(
        [&](const XEvent& ev) {
          return ev.type == SelectionNotify && ev.xselection.requestor == window_ &&
                 ev.xselection.selection == manager;
        },
        kHandOverTimeout);
    XDeleteProperty(d, window_, property_);
  }

  std::string read_clipboard() {
    Display* d = display_.get();
    Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return "";
    if (owner == window_ && owned_) return text_;
    // Some owners answer every request with their one format: trust the reply's type only.
    for (Atom target : {utf8_string_, XA_STRING}) {
      Atom type = None;
      bool answered = false;
      auto data = convert(target, type, answered);
      if (!answered) break;  // a silent owner will not answer the next request either
      if (!data) continue;
      if (type == utf8_string_ || type == mime_utf8_) return *data;
      if (type == XA_STRING) return latin1_to_utf8(*data);
    }
    return "";  // an owner with no text (an image, say), or one that never answered
  }

  // Asks the owner for the clipboard as `target`; nullopt when it refuses or stays silent.
  std::optional<std::string> convert(Atom target, Atom& type, bool& answered) {
    Display* d = display_.get();
    XDeleteProperty(d, window_, property_);
    XConvertSelection(d, clipboard_, target, property_, window_, CurrentTime);
    auto notify = wait_for([&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == window_ &&
             ev.xselection.selection == clipboard_;
    });
    answered = notify.has_value();
    if (!notify || notify->xselection.property == None) return std::nullopt;

    std::string data;
    if (!read_property(type, data)) return std::nullopt;
    if (type != incr_) return data;

    // In pieces: each deletion of the property asks for the next; an empty piece ends it.
    std::string all;
    while (true) {
      auto piece = wait_for([&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == window_ &&
               ev.xproperty.atom == property_ && ev.xproperty.state == PropertyNewValue;
      });
      if (!piece) return std::nullopt;  // the owner went quiet mid-transfer
      if (!read_property(type, data)) return std::nullopt;
      if (type == incr_) return std::nullopt;
      if (data.empty()) return all;
      if (all.size() + data.size() > kMaxText) {
        XDeleteProperty(d, window_, property_);
        throw std::runtime_error("clipboard text larger than 64 MiB");
      }
      all += data;
    }
  }

  // Reads and deletes our property; false when it is missing or not 8-bit data.
  bool read_property(Atom& type, std::string& data) {
    Display* d = display_.get();
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    data.clear();
    if (XGetWindowProperty(d, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &count, &after, &bytes) != Success)
      return false;
    if (type == None) {
      if (bytes) XFree(bytes);
      return false;
    }
    if (type == incr_) {
      if (bytes) XFree(bytes);
      return true;
    }
    if (format == 8 && bytes) data.assign(reinterpret_cast<char*>(bytes), count);
    if (bytes) XFree(bytes);
    return format == 8;
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* d = display_.get();
    x11::ErrorTrap trap(d);  // the requestor may vanish at any moment
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom property = req.property != None ? req.property : req.target;  // pre-ICCCM clients
    if (req.selection == clipboard_ && owned_) {
      if (req.target == targets_) {
        Atom list[] = {targets_, utf8_string_, mime_utf8_, text_atom_, XA_STRING};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 5);
        reply.property = property;
      } else if (req.target == utf8_string_ || req.target == text_atom_ ||
                 req.target == mime_utf8_) {
        send_text(req.requestor, property, req.target == mime_utf8_ ? mime_utf8_ : utf8_string_,
                  text_);
        reply.property = property;
      } else if (req.target == XA_STRING) {
        send_text(req.requestor, property, XA_STRING, utf8_to_latin1(text_));
        reply.property = property;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  struct IncrSend {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset = 0;
  };

  void send_text(Window requestor, Atom property, Atom type, const std::string& data) {
    Display* d = display_.get();
    if (data.size() <= kIncrThreshold) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
      return;
    }
    // Large text goes in pieces, each sent when the requestor deletes the previous one.
    XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    std::erase_if(incr_sends_,
                  [&](auto& s) { return s.requestor == requestor && s.property == property; });
    incr_sends_.push_back({requestor, property, type, data, 0});
  }

  void continue_incr(const XPropertyEvent& ev) {
    auto it = std::find_if(incr_sends_.begin(), incr_sends_.end(), [&](auto& s) {
      return s.requestor == ev.window && s.property == ev.atom;
    });
    if (it == incr_sends_.end()) return;
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    if (n == 0 || trap.failed()) {  // the empty piece has gone: done
      XSelectInput(d, it->requestor, NoEventMask);
      incr_sends_.erase(it);
    }
  }

  x11::DisplayPtr display_;
  Window window_ = 0;
  Atom clipboard_, utf8_string_, text_atom_, mime_utf8_, targets_, incr_, property_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
  // Touched by the serving thread only.
  bool owned_ = false;
  std::string text_;
  std::vector<IncrSend> incr_sends_;
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::Create() {
  auto display = x11::open_display();
  if (!display) throw PortUnavailable("clipboard: cannot open the X display");
  return std::make_unique<X11Clipboard>(std::move(display));
}

}  // namespace quorvel::session
