// Desktop Duplication: an idle screen costs a timed-out AcquireNextFrame, a change costs
// copying its dirty and moved rectangles, which also tell the frame pipeline what changed.
// GDI stays behind it: where duplication is unavailable, and for any picture it cannot
// vouch for. Its pictures are checked against a GDI grab before the first is shown.
#include "adhoc_session/desktop/win/screen_capturer_dxgi.hpp"

#include <windows.h>
#include <versionhelpers.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "adhoc_session/desktop/win/dxgi_duplication.hpp"
#include "core/logger/logger.hpp"
#include "core/platform/port_unavailable.hpp"

namespace quorvel::session {
namespace dxgi {
namespace {

std::string hr_text(const std::string& what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const char* name = hr == E_NOTIMPL                ? " E_NOTIMPL"
                     : hr == DXGI_ERROR_UNSUPPORTED ? " DXGI_ERROR_UNSUPPORTED"
                     : hr == E_ACCESSDENIED         ? " E_ACCESSDENIED"
                     : hr == DXGI_ERROR_ACCESS_LOST ? " DXGI_ERROR_ACCESS_LOST"
                     : hr == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE
                         ? " DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"
                     : hr == DXGI_ERROR_SESSION_DISCONNECTED ? " DXGI_ERROR_SESSION_DISCONNECTED"
                                                             : "";
  return what + " failed: " + code + name;
}

bool rotated_sideways(DXGI_MODE_ROTATION r) {
  return r == DXGI_MODE_ROTATION_ROTATE90 || r == DXGI_MODE_ROTATION_ROTATE270;
}

// The desktop texture is in the panel's own orientation; a frame shows the desktop upright.
// ROTATE90: the texture holds the desktop turned a quarter clockwise (frame (x, y) is
// texel (tw-1-y, x)); ROTATE270 the other way (texel (y, th-1-x)). Where this guess is wrong
// on a real machine, the first picture's check against GDI catches it.
FrameRect texture_to_frame(const RECT& t, int tw, int th, DXGI_MODE_ROTATION rot) {
  switch (rot) {
    case DXGI_MODE_ROTATION_ROTATE90:
      return {t.top, tw - t.right, t.bottom, tw - t.left};
    case DXGI_MODE_ROTATION_ROTATE180:
      return {tw - t.right, th - t.bottom, tw - t.left, th - t.top};
    case DXGI_MODE_ROTATION_ROTATE270:
      return {th - t.bottom, t.left, th - t.top, t.right};
    default:
      return {t.left, t.top, t.right, t.bottom};
  }
}

// Copies frame rectangle r from the mapped texture (tw x th, pitch bytes a row) into out,
// turning it upright. B8G8R8A8 is the frame's BGRX as it stands: rows are copied as they are.
void copy_rect(const std::uint8_t* tex, std::size_t pitch, int tw, int th, DXGI_MODE_ROTATION rot,
               const FrameRect& r, BgrxFrame& out) {
  const auto texel = [&](int tx, int ty) {
    std::uint32_t v;
    std::memcpy(&v, tex + static_cast<std::size_t>(ty) * pitch + static_cast<std::size_t>(tx) * 4,
                4);
    return v;
  };
  for (int y = r.y0; y < r.y1; ++y) {
    std::uint8_t* d = out.pixels.data() + static_cast<std::size_t>(y) * out.stride +
                      static_cast<std::size_t>(r.x0) * 4;
    if (rot != DXGI_MODE_ROTATION_ROTATE90 && rot != DXGI_MODE_ROTATION_ROTATE180 &&
        rot != DXGI_MODE_ROTATION_ROTATE270) {
      std::memcpy(d, tex + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(r.x0) * 4,
                  static_cast<std::size_t>(r.x1 - r.x0) * 4);
      continue;
    }
    for (int x = r.x0; x < r.x1; ++x, d += 4) {
      std::uint32_t v = 0;
      if (rot == DXGI_MODE_ROTATION_ROTATE90)
        v = texel(tw - 1 - y, x);
      else if (rot == DXGI_MODE_ROTATION_ROTATE180)
        v = texel(tw - 1 - x, th - 1 - y);
      else
        v = texel(y, th - 1 - x);
      std::memcpy(d, &v, 4);
    }
  }
}

FrameRect clip(const FrameRect& r, int w, int h) {
  return {std::max(0, r.x0), std::max(0, r.y0), std::min(w, r.x1), std::min(h, r.y1)};
}
bool empty(const FrameRect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

// One duplication's pictures: 1 is the first (all of it), each later one the rectangles its
// frame changed and where the pointer was drawn.
class DuplicationLog final : public ChangeLog {
 public:
  void add(std::uint64_t picture, std::vector<FrameRect> rects, FrameRect pointer) {
    std::lock_guard lock(mutex_);
    entries_.push_back({picture, std::move(rects), pointer});
    if (entries_.size() > kKept) entries_.pop_front();
  }

  bool between(std::uint64_t from, std::uint64_t to, std::vector<FrameRect>& out) const override {
    std::lock_guard lock(mutex_);
    out.clear();
    if (from > to) std::swap(from, to);
    const Entry* a = find(from);
    const Entry* b = find(to);
    if (!a || !b) return false;
    if (from == to) return true;
    for (std::uint64_t p = from + 1; p <= to; ++p) {
      const Entry& e = *find(p);
      out.insert(out.end(), e.rects.begin(), e.rects.end());
    }
    if (!empty(a->pointer)) out.push_back(a->pointer);
    if (!empty(b->pointer)) out.push_back(b->pointer);
    return true;
  }

 private:
  struct Entry {
    std::uint64_t picture;
    std::vector<FrameRect> rects;
    FrameRect pointer;
  };
  static constexpr std::size_t kKept = 64;
  const Entry* find(std::uint64_t p) const {
    if (entries_.empty() || p < entries_.front().picture || p > entries_.back().picture)
      return nullptr;
    return &entries_[static_cast<std::size_t>(p - entries_.front().picture)];
  }
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

struct Mapped {
  ID3D11DeviceContext* context = nullptr;
  ID3D11Resource* resource = nullptr;
  D3D11_MAPPED_SUBRESOURCE map{};
  ~Mapped() {
    if (resource) context->Unmap(resource, 0);
  }
};

// How a failed call leaves the duplication.
enum class Failure {
  kRetry,    // lost (desktop switch, mode change): make it again; GDI for this grab
  kWait,     // not available now (a secure desktop, another duplicator): GDI for this grab
  kSession,  // not here at all, or not understood: GDI for the session
};

Failure classify(HRESULT hr) {
  if (hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_INVALID_CALL) return Failure::kRetry;
  if (hr == E_ACCESSDENIED || hr == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE ||
      hr == DXGI_ERROR_SESSION_DISCONNECTED)
    return Failure::kWait;
  return Failure::kSession;
}

struct Failed {
  HRESULT hr;
  std::string what;
};

class DuplicationCapturer final : public ScreenCapturer {
 public:
  explicit DuplicationCapturer(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.gdi) throw std::invalid_argument("the duplication capturer needs GDI behind it");
    if (!parts_.ruled_out.empty()) give_up(parts_.ruled_out);
  }

  std::vector<MonitorRect> list_monitors() override { return parts_.gdi->list_monitors(); }

  void grab(const MonitorRect& area, BgrxFrame& out) override {
    if (area.width <= 0 || area.height <= 0) throw std::runtime_error("capture area is empty");
    std::lock_guard lock(mutex_);
    if (gdi_only_) {
      monitors_.clear();
      return grab_gdi(area, out);
    }
    Monitor& m = monitor(area);
    try {
      const Holding holding{m};
      if (!update(m, area)) return grab_gdi(area, out);
      deliver(m, area, out);
    } catch (const Failed& f) {
      out.forget_picture();
      switch (classify(f.hr)) {
        case Failure::kRetry:
          close(m);
          break;
        case Failure::kWait:
          close(m);
          m.retry_after = GetTickCount64() + kRetryMs;
          break;
        case Failure::kSession:
          give_up(hr_text(f.what, f.hr));
          break;
      }
      return grab_gdi(area, out);
    }
    if (!check(m, area, out)) grab_gdi(area, out);
  }

 private:
  static constexpr ULONGLONG kRetryMs = 1000;
  static constexpr UINT kFirstWaitMs = 100;  // a new duplication's first picture

  struct Monitor {
    MonitorRect area;
    Duplication d;
    DXGI_OUTDUPL_DESC desc{};
    ComPtr<ID3D11Texture2D> staging;
    int tw = 0, th = 0;  // the desktop texture's size
    std::shared_ptr<DuplicationLog> log;
    std::uint64_t picture = 0;  // the latest, 0 before the first
    PointerState pointer;       // drawn into the latest
    ULONGLONG retry_after = 0;
    bool held = false;  // an acquired frame not yet released
  };

  // The acquired frame goes back when the grab is done with it, on every way out; the
  // staging texture has been read by then.
  struct Holding {
    Monitor& m;
    ~Holding() {
      if (m.held && m.d.duplication) m.d.duplication->ReleaseFrame();
      m.held = false;
    }
  };

  Monitor& monitor(const MonitorRect& area) {
    for (auto& m : monitors_)
      if (m->area == area) return *m;
    // A monitor at a new place or size (a mode change) is the same output: its old state
    // goes first, as an output duplicated twice by one process fails (E_INVALIDARG).
    const auto overlaps = [&](const std::unique_ptr<Monitor>& m) {
      const MonitorRect& o = m->area;
      return o.left < area.left + area.width && area.left < o.left + o.width &&
             o.top < area.top + area.height && area.top < o.top + o.height;
    };
    monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(), overlaps), monitors_.end());
    if (monitors_.size() >= 8) monitors_.erase(monitors_.begin());
    monitors_.push_back(std::make_unique<Monitor>());
    monitors_.back()->area = area;
    return *monitors_.back();
  }

  static void close(Monitor& m) {
    const ULONGLONG retry = m.retry_after;
    const MonitorRect area = m.area;
    m = Monitor{};
    m.area = area;
    m.retry_after = retry;
  }

  // Brings m up to its duplication's latest picture (the staging texture, the log). False:
  // no picture to give this time (GDI grabs instead). Failures throw Failed.
  bool update(Monitor& m, const MonitorRect& area) {
    if (!m.d.duplication) {
      if (GetTickCount64() < m.retry_after) return false;
      std::string what;
      Duplication d;
      const HRESULT hr = parts_.duplicator->duplicate(area, d, what);
      if (FAILED(hr)) throw Failed{hr, what};
      d.duplication->GetDesc(&m.desc);
      const bool sideways = rotated_sideways(m.desc.Rotation);
      const int w = static_cast<int>(sideways ? m.desc.ModeDesc.Height : m.desc.ModeDesc.Width);
      const int h = static_cast<int>(sideways ? m.desc.ModeDesc.Width : m.desc.ModeDesc.Height);
      // The layout is changing under us: GDI until the output and the monitor agree again.
      if (w != area.width || h != area.height) {
        m.retry_after = GetTickCount64() + kRetryMs;
        return false;
      }
      m.d = std::move(d);
      m.log = std::make_shared<DuplicationLog>();
    }

    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    HRESULT hr = m.d.duplication->AcquireNextFrame(m.picture ? parts_.wait_ms : kFirstWaitMs, &info,
                                                   resource.GetAddressOf());
    std::vector<FrameRect> rects;
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
      if (!m.picture) return false;
    } else if (FAILED(hr)) {
      throw Failed{hr, "AcquireNextFrame"};
    } else {
      m.held = true;
      if (!m.picture || (info.AccumulatedFrames > 0 && info.LastPresentTime.QuadPart != 0))
        copy_changes(m, resource.Get(), info, rects);
    }

    PointerState pointer = parts_.pointer ? parts_.pointer->locate() : PointerState{};
    if (!pointer.visible) pointer = {};
    if (m.picture && rects.empty() && pointer == m.pointer) return true;  // unchanged
    m.pointer = pointer;
    ++m.picture;
    m.log->add(m.picture, std::move(rects), pointer_rect(pointer, area));
    return true;
  }

  static FrameRect pointer_rect(const PointerState& p, const MonitorRect& area) {
    if (!p.visible) return {};
    return clip({p.rect.left - area.left, p.rect.top - area.top,
                 p.rect.left - area.left + p.rect.width, p.rect.top - area.top + p.rect.height},
                area.width, area.height);
  }

  // The acquired frame's changes (all of it for the first) into the staging texture, and
  // as frame rectangles into rects.
  void copy_changes(Monitor& m, IDXGIResource* resource, const DXGI_OUTDUPL_FRAME_INFO& info,
                    std::vector<FrameRect>& rects) {
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D),
                                          reinterpret_cast<void**>(texture.GetAddressOf()));
    if (FAILED(hr)) throw Failed{hr, "QueryInterface(ID3D11Texture2D)"};
    D3D11_TEXTURE2D_DESC td{};
    texture->GetDesc(&td);
    const int tw = static_cast<int>(td.Width), th = static_cast<int>(td.Height);
    const bool sideways = rotated_sideways(m.desc.Rotation);
    if ((sideways ? th : tw) != m.area.width || (sideways ? tw : th) != m.area.height ||
        td.Format != DXGI_FORMAT_B8G8R8A8_UNORM)
      throw Failed{DXGI_ERROR_ACCESS_LOST, "the desktop texture's size or format"};
    bool whole = !m.picture || !m.staging || tw != m.tw || th != m.th;
    if (!m.staging || tw != m.tw || th != m.th) {
      D3D11_TEXTURE2D_DESC sd = td;
      sd.Usage = D3D11_USAGE_STAGING;
      sd.BindFlags = 0;
      sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      sd.MiscFlags = 0;
      sd.MipLevels = 1;
      sd.ArraySize = 1;
      sd.SampleDesc = {1, 0};
      m.staging.Reset();
      hr = m.d.device->CreateTexture2D(&sd, nullptr, m.staging.GetAddressOf());
      if (FAILED(hr)) throw Failed{hr, "CreateTexture2D(staging)"};
      m.tw = tw;
      m.th = th;
    }

    std::vector<RECT> changed;
    if (!whole && info.TotalMetadataBufferSize > 0) {
      std::vector<std::uint8_t> buffer(info.TotalMetadataBufferSize);
      UINT needed = 0;
      hr = m.d.duplication->GetFrameMoveRects(
          static_cast<UINT>(buffer.size()),
          reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(buffer.data()), &needed);
      if (FAILED(hr)) throw Failed{hr, "GetFrameMoveRects"};
      // A moved rectangle's destination holds its final pixels in the desktop texture:
      // copied from there it needs no move of our own.
      const auto* moves = reinterpret_cast<const DXGI_OUTDUPL_MOVE_RECT*>(buffer.data());
      for (UINT i = 0; i < needed / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i)
        changed.push_back(moves[i].DestinationRect);
      std::vector<std::uint8_t> dirty(info.TotalMetadataBufferSize);
      hr = m.d.duplication->GetFrameDirtyRects(static_cast<UINT>(dirty.size()),
                                               reinterpret_cast<RECT*>(dirty.data()), &needed);
      if (FAILED(hr)) throw Failed{hr, "GetFrameDirtyRects"};
      const auto* d = reinterpret_cast<const RECT*>(dirty.data());
      changed.insert(changed.end(), d, d + needed / sizeof(RECT));
    } else if (!whole) {
      // Frames without metadata (a full-screen program's present): take it all.
      whole = true;
    }

    ID3D11DeviceContext* ctx = m.d.context.Get();
    if (whole) {
      ctx->CopyResource(m.staging.Get(), texture.Get());
      rects.push_back({0, 0, m.area.width, m.area.height});
      return;
    }
    for (const RECT& r0 : changed) {
      const RECT r{std::max(0L, r0.left), std::max(0L, r0.top), std::min<LONG>(tw, r0.right),
                   std::min<LONG>(th, r0.bottom)};
      if (r.left >= r.right || r.top >= r.bottom) continue;
      const D3D11_BOX box{static_cast<UINT>(r.left),  static_cast<UINT>(r.top),    0,
                          static_cast<UINT>(r.right), static_cast<UINT>(r.bottom), 1};
      ctx->CopySubresourceRegion(m.staging.Get(), 0, static_cast<UINT>(r.left),
                                 static_cast<UINT>(r.top), 0, texture.Get(), 0, &box);
      rects.push_back(texture_to_frame(r, tw, th, m.desc.Rotation));
    }
  }

  // out shows m's latest picture: from the picture it shows, only what changed is copied.
  void deliver(Monitor& m, const MonitorRect& area, BgrxFrame& out) {
    std::vector<FrameRect> rects;
    const bool same_size =
        out.width == area.width && out.height == area.height && out.stride == area.width * 4 &&
        out.pixels.size() == static_cast<std::size_t>(area.width) * 4 * area.height;
    const bool known = same_size && !out.pixels.lender() && out.changes == m.log && out.picture &&
                       m.log->between(out.picture, m.picture, rects);
    if (!known) {
      // Memory lent by another capturer (GDI's DIB) goes back; the frame owns its bytes.
      if (out.pixels.lender()) out.pixels.drop_lent();
      out.width = area.width;
      out.height = area.height;
      out.stride = area.width * 4;
      out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
      rects.assign(1, FrameRect{0, 0, area.width, area.height});
    }
    if (!rects.empty()) {
      Mapped mapped{m.d.context.Get(), nullptr};
      const HRESULT hr = m.d.context->Map(m.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped.map);
      if (FAILED(hr)) throw Failed{hr, "Map(staging)"};
      mapped.resource = m.staging.Get();
      for (const FrameRect& r0 : rects) {
        const FrameRect r = clip(r0, area.width, area.height);
        if (!empty(r))
          copy_rect(static_cast<const std::uint8_t*>(mapped.map.pData), mapped.map.RowPitch, m.tw,
                    m.th, m.desc.Rotation, r, out);
      }
      if (m.pointer.visible) parts_.pointer->draw(m.pointer, area, out);
    }
    out.changes = m.log;
    out.picture = m.picture;
  }

  // Before a monitor's first picture is shown, a GDI grab must show the same; if it does
  // not, duplication is not trusted for the session. False: out must come from GDI.
  bool check(Monitor& m, const MonitorRect& area, const BgrxFrame& out) {
    const auto key = std::make_pair(area, m.desc.Rotation);
    if (std::find(checked_.begin(), checked_.end(), key) != checked_.end()) return true;
    BgrxFrame gdi;
    parts_.gdi->grab(area, gdi);
    if (!pictures_agree(out, gdi)) {
      give_up("its picture differs from GDI's");
      return false;
    }
    checked_.push_back(key);
    if (checked_.size() == 1)
      logger::get_logger("adhoc_session")->info("Screen capture: Desktop Duplication");
    return true;
  }

  void grab_gdi(const MonitorRect& area, BgrxFrame& out) {
    out.forget_picture();
    parts_.gdi->grab(area, out);
  }

  void give_up(const std::string& why) {
    if (gdi_only_) return;
    gdi_only_ = true;  // the monitors go at the next grab: one may be in use now
    logger::get_logger("adhoc_session")
        ->warn("Screen capture: GDI (Desktop Duplication unavailable: {})", why);
  }

  std::mutex mutex_;
  Parts parts_;
  bool gdi_only_ = false;
  std::vector<std::unique_ptr<Monitor>> monitors_;
  std::vector<std::pair<MonitorRect, DXGI_MODE_ROTATION>> checked_;
};

// The output whose desktop coordinates are the monitor's, on whichever adapter drives it,
// and a device made on that adapter: duplicating it from another adapter's device fails.
class SystemDuplicator final : public Duplicator {
 public:
  HRESULT duplicate(const MonitorRect& monitor, Duplication& out, std::string& what) override {
    ComPtr<IDXGIFactory1> factory;
    HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1),
                                    reinterpret_cast<void**>(factory.GetAddressOf()));
    if (FAILED(hr)) return what = "CreateDXGIFactory1", hr;
    ComPtr<IDXGIAdapter1> adapter;
    for (UINT a = 0;
         factory->EnumAdapters1(a, adapter.ReleaseAndGetAddressOf()) != DXGI_ERROR_NOT_FOUND; ++a) {
      ComPtr<IDXGIOutput> output;
      for (UINT o = 0;
           adapter->EnumOutputs(o, output.ReleaseAndGetAddressOf()) != DXGI_ERROR_NOT_FOUND; ++o) {
        DXGI_OUTPUT_DESC desc{};
        if (FAILED(output->GetDesc(&desc)) || !desc.AttachedToDesktop) continue;
        const RECT& r = desc.DesktopCoordinates;
        if (r.left != monitor.left || r.top != monitor.top || r.right - r.left != monitor.width ||
            r.bottom - r.top != monitor.height)
          continue;
        ComPtr<IDXGIOutput1> output1;
        hr = output.As(&output1);
        if (FAILED(hr)) return what = "IDXGIOutput1", hr;
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                            D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_1};
        hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels,
                               static_cast<UINT>(std::size(levels)), D3D11_SDK_VERSION,
                               out.device.GetAddressOf(), nullptr, out.context.GetAddressOf());
        if (FAILED(hr)) return what = "D3D11CreateDevice", hr;
        hr = output1->DuplicateOutput(out.device.Get(), out.duplication.GetAddressOf());
        if (FAILED(hr)) {
          out = {};
          return what = "DuplicateOutput", hr;
        }
        return S_OK;
      }
    }
    what = "finding the monitor's DXGI output";
    return DXGI_ERROR_NOT_FOUND;
  }
};

// The shape's hotspot and size, read once per shape.
class SystemPointer final : public Pointer {
 public:
  ~SystemPointer() override {
    if (dc_) DeleteDC(dc_);
    if (bitmap_) DeleteObject(bitmap_);
  }

  PointerState locate() override {
    CURSORINFO info{};
    info.cbSize = sizeof info;
    if (!GetCursorInfo(&info) || !(info.flags & CURSOR_SHOWING) || !info.hCursor) return {};
    if (info.hCursor != shape_) {
      ICONINFO icon{};
      if (!GetIconInfo(info.hCursor, &icon)) return {};
      BITMAP bm{};
      int w = 32, h = 32;
      if (icon.hbmColor && GetObject(icon.hbmColor, sizeof bm, &bm)) {
        w = bm.bmWidth;
        h = bm.bmHeight;
      } else if (icon.hbmMask && GetObject(icon.hbmMask, sizeof bm, &bm)) {
        w = bm.bmWidth;
        h = bm.bmHeight / 2;  // AND and XOR masks stacked
      }
      if (icon.hbmMask) DeleteObject(icon.hbmMask);
      if (icon.hbmColor) DeleteObject(icon.hbmColor);
      shape_ = info.hCursor;
      hotspot_ = {static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
      size_ = {std::max(w, GetSystemMetrics(SM_CXCURSOR)),
               std::max(h, GetSystemMetrics(SM_CYCURSOR))};
    }
    PointerState s;
    s.visible = true;
    s.shape = reinterpret_cast<std::uintptr_t>(info.hCursor);
    s.rect = {info.ptScreenPos.x - hotspot_.x, info.ptScreenPos.y - hotspot_.y, size_.cx, size_.cy};
    return s;
  }

  // As the GDI grab draws it (DrawIconEx, DI_NORMAL), on a DIB holding the pixels under it.
  void draw(const PointerState& s, const MonitorRect& area, BgrxFrame& frame) override {
    const int x0 = std::max(0, s.rect.left - area.left), y0 = std::max(0, s.rect.top - area.top);
    const int x1 = std::min(frame.width, s.rect.left - area.left + s.rect.width);
    const int y1 = std::min(frame.height, s.rect.top - area.top + s.rect.height);
    if (x0 >= x1 || y0 >= y1) return;
    const int w = x1 - x0, h = y1 - y0;
    if (!fit(w, h)) return;
    for (int y = 0; y < h; ++y)
      std::memcpy(static_cast<std::uint8_t*>(bits_) + static_cast<std::size_t>(y) * bw_ * 4,
                  frame.pixels.data() + static_cast<std::size_t>(y0 + y) * frame.stride +
                      static_cast<std::size_t>(x0) * 4,
                  static_cast<std::size_t>(w) * 4);
    DrawIconEx(dc_, s.rect.left - area.left - x0, s.rect.top - area.top - y0,
               reinterpret_cast<HCURSOR>(s.shape), 0, 0, 0, nullptr, DI_NORMAL);
    GdiFlush();
    for (int y = 0; y < h; ++y)
      std::memcpy(frame.pixels.data() + static_cast<std::size_t>(y0 + y) * frame.stride +
                      static_cast<std::size_t>(x0) * 4,
                  static_cast<std::uint8_t*>(bits_) + static_cast<std::size_t>(y) * bw_ * 4,
                  static_cast<std::size_t>(w) * 4);
  }

 private:
  bool fit(int w, int h) {
    if (bitmap_ && w <= bw_ && h <= bh_) return true;
    if (!dc_) dc_ = CreateCompatibleDC(nullptr);
    if (!dc_) return false;
    if (bitmap_) {
      SelectObject(dc_, old_);
      DeleteObject(bitmap_);
      bitmap_ = nullptr;
    }
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = std::max(w, 64);
    bmi.bmiHeader.biHeight = -std::max(h, 64);
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    bitmap_ = CreateDIBSection(dc_, &bmi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!bitmap_ || !bits_) return false;
    old_ = SelectObject(dc_, bitmap_);
    bw_ = std::max(w, 64);
    bh_ = std::max(h, 64);
    return true;
  }

  HCURSOR shape_ = nullptr;
  POINT hotspot_{};
  SIZE size_{32, 32};
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
  int bw_ = 0, bh_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapturer> make_capturer(Parts parts) {
  return std::make_unique<DuplicationCapturer>(std::move(parts));
}

std::shared_ptr<Duplicator> system_duplicator() { return std::make_shared<SystemDuplicator>(); }
std::shared_ptr<Pointer> system_pointer() { return std::make_shared<SystemPointer>(); }

std::string system_ruled_out() {
  if (GetSystemMetrics(SM_REMOTESESSION)) return "a Remote Desktop session";
  if (!IsWindows8OrGreater()) return "Windows older than 8";
  return {};
}

bool pictures_agree(const BgrxFrame& a, const BgrxFrame& b) {
  if (a.width != b.width || a.height != b.height || a.width <= 0 || a.height <= 0) return false;
  // Differences of a few levels (dithering, colour handling) vanish in the JPEG; a pixel
  // counts as different beyond 24 levels in a channel. A caret or a clock may change
  // between the two grabs: up to 1 pixel in 1000 may differ. A picture turned, shifted or
  // of the wrong format differs in far more.
  std::size_t differ = 0;
  for (int y = 0; y < a.height; ++y) {
    const std::uint8_t* pa = a.pixels.data() + static_cast<std::size_t>(y) * a.stride;
    const std::uint8_t* pb = b.pixels.data() + static_cast<std::size_t>(y) * b.stride;
    if (std::memcmp(pa, pb, static_cast<std::size_t>(a.width) * 4) == 0) continue;
    for (int x = 0; x < a.width * 4; x += 4)
      for (int c = 0; c < 3; ++c)
        if (std::abs(int{pa[x + c]} - int{pb[x + c]}) > 24) {
          ++differ;
          break;
        }
  }
  return differ * 1000 <= static_cast<std::size_t>(a.width) * a.height;
}

}  // namespace dxgi

std::unique_ptr<ScreenCapturer> CreateDuplicationCapturer() {
  dxgi::Parts parts;
  parts.gdi = ScreenCapturer::Create();  // per-monitor DPI awareness first; PortUnavailable
  parts.duplicator = dxgi::system_duplicator();
  parts.pointer = dxgi::system_pointer();
  parts.ruled_out = dxgi::system_ruled_out();
  return dxgi::make_capturer(std::move(parts));
}

}  // namespace quorvel::session
