// A fake IDXGIOutputDuplication over a real D3D11 texture of the caller's device (Wine has
// no duplication of its own), scripted frame by frame; for the capturer's tests and for
// bench/capture_cost.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "adhoc_session/desktop/win/dxgi_duplication.hpp"

namespace dxgi_fake {

namespace qs = quorvel::session;
namespace dx = quorvel::session::dxgi;
using dx::ComPtr;

struct Step {
  HRESULT hr = S_OK;        // what AcquireNextFrame answers
  UINT accumulated = 1;     // AccumulatedFrames
  std::vector<RECT> dirty;  // texture coordinates
  std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
};

Step answer(HRESULT hr, UINT accumulated = 1) {
  Step s;
  s.hr = hr;
  s.accumulated = accumulated;
  return s;
}

// IDXGIOutputDuplication over a texture of the test's device. Records misuse: a frame
// acquired while one is held, a release with none held.
class FakeDuplication final : public IDXGIOutputDuplication {
 public:
  FakeDuplication(ComPtr<ID3D11Texture2D> texture, DXGI_MODE_ROTATION rotation, int w, int h)
      : texture_(std::move(texture)) {
    desc_.ModeDesc.Width = static_cast<UINT>(w);
    desc_.ModeDesc.Height = static_cast<UINT>(h);
    desc_.ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc_.Rotation = rotation;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) ||
        riid == __uuidof(IDXGIOutputDuplication)) {
      AddRef();
      *out = static_cast<IDXGIOutputDuplication*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // IDXGIObject
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // IDXGIOutputDuplication
  void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override { *desc = desc_; }
  HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT, DXGI_OUTDUPL_FRAME_INFO* info,
                                             IDXGIResource** resource) override {
    std::lock_guard lock(mutex_);
    *resource = nullptr;
    *info = {};
    if (held_) {
      ++misuse;
      return DXGI_ERROR_INVALID_CALL;
    }
    Step s;
    if (!steps.empty()) {
      s = std::move(steps.front());
      steps.pop_front();
    } else if (acquired_) {
      s.hr = DXGI_ERROR_WAIT_TIMEOUT;  // nothing scripted: the screen stays still
    }
    if (FAILED(s.hr) || s.hr == DXGI_ERROR_WAIT_TIMEOUT) return s.hr;
    current_ = std::move(s);
    held_ = acquired_ = true;
    info->AccumulatedFrames = current_.accumulated;
    info->LastPresentTime.QuadPart = current_.accumulated ? 1000 : 0;
    info->TotalMetadataBufferSize =
        static_cast<UINT>(current_.dirty.size() * sizeof(RECT) +
                          current_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT));
    return texture_->QueryInterface(__uuidof(IDXGIResource), reinterpret_cast<void**>(resource));
  }
  HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT size, RECT* rects, UINT* needed) override {
    std::lock_guard lock(mutex_);
    *needed = static_cast<UINT>(current_.dirty.size() * sizeof(RECT));
    if (size < *needed) return DXGI_ERROR_MORE_DATA;
    std::copy(current_.dirty.begin(), current_.dirty.end(), rects);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT size, DXGI_OUTDUPL_MOVE_RECT* rects,
                                              UINT* needed) override {
    std::lock_guard lock(mutex_);
    *needed = static_cast<UINT>(current_.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT));
    if (size < *needed) return DXGI_ERROR_MORE_DATA;
    std::copy(current_.moves.begin(), current_.moves.end(), rects);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT, void*, UINT*,
                                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT*) override {
    return DXGI_ERROR_UNSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return DXGI_ERROR_INVALID_CALL; }
  HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
    std::lock_guard lock(mutex_);
    if (!held_) ++misuse;
    held_ = false;
    return S_OK;
  }

  ULONG refs() const { return refs_; }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

  std::deque<Step> steps;  // one per AcquireNextFrame
  std::atomic<int> misuse{0};

 private:
  ~FakeDuplication() = default;
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  ComPtr<ID3D11Texture2D> texture_;
  DXGI_OUTDUPL_DESC desc_{};
  Step current_;
  bool held_ = false, acquired_ = false;
};

// The duplications the capturer asks for: each a fake over the monitor's texture, or a
// scripted failure.
class FakeDuplicator final : public dx::Duplicator {
 public:
  HRESULT duplicate(const qs::MonitorRect&, dx::Duplication& out, std::string& what) override {
    ++made;
    if (FAILED(fail)) {
      what = "DuplicateOutput";
      return fail;
    }
    out.device = device;
    out.context = context;
    // Not Attach(): MinGW-w64's ComPtr::Attach adds a reference (the Windows SDK's takes the
    // caller's), which would leak each fake.
    auto* made_now = new FakeDuplication(texture, rotation, mode_w, mode_h);
    dup = made_now;
    made_now->Release();
    for (Step& s : pending) dup->steps.push_back(std::move(s));
    pending.clear();
    out.duplication = dup;
    return S_OK;
  }
  // The system's hardware device at feature level 11_0 (under Wine, Mesa's llvmpipe).
  HRESULT make_device() {
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    return D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
                             D3D11_SDK_VERSION, device.GetAddressOf(), nullptr,
                             context.GetAddressOf());
  }
  // A new desktop texture of w x h, B8G8R8A8 as the desktop's is; the mode follows it.
  HRESULT make_texture(int w, int h) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = static_cast<UINT>(w);
    d.Height = static_cast<UINT>(h);
    d.MipLevels = d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc = {1, 0};
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    texture.Reset();
    const HRESULT hr = device->CreateTexture2D(&d, nullptr, texture.GetAddressOf());
    if (SUCCEEDED(hr)) {
      mode_w = w;
      mode_h = h;
    }
    return hr;
  }

  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<ID3D11Texture2D> texture;
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;
  int mode_w = 0, mode_h = 0;  // the texture's (the panel's) size
  HRESULT fail = S_OK;
  std::vector<Step> pending;  // steps for the next duplication made
  ComPtr<FakeDuplication> dup;
  int made = 0;
};

}  // namespace dxgi_fake
