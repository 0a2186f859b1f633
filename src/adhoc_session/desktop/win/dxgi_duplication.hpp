// The parts of the Desktop Duplication capturer, apart so tests can hand it a duplication
// of their own (Wine has no IDXGIOutputDuplication) and a pointer and GDI grab they control.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <string>

#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session::dxgi {

using Microsoft::WRL::ComPtr;

// One monitor's duplication and the device it was made on (the adapter owning the output).
struct Duplication {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutputDuplication> duplication;
};

class Duplicator {
 public:
  virtual ~Duplicator() = default;
  // Duplicates the output that shows monitor (desktop pixels). On failure: the HRESULT, and
  // the call that failed in what.
  virtual HRESULT duplicate(const MonitorRect& monitor, Duplication& out, std::string& what) = 0;
};

// Where the pointer is and how it looks: the duplication leaves it out of its pictures.
struct PointerState {
  bool visible = false;
  std::uintptr_t shape = 0;
  MonitorRect rect;  // desktop pixels its picture covers
  bool operator==(const PointerState&) const = default;
};

class Pointer {
 public:
  virtual ~Pointer() = default;
  virtual PointerState locate() = 0;
  // Draws the pointer as located into frame, which shows area of the desktop.
  virtual void draw(const PointerState& state, const MonitorRect& area, BgrxFrame& frame) = 0;
};

struct Parts {
  std::shared_ptr<Duplicator> duplicator;
  std::unique_ptr<ScreenCapturer> gdi;  // the fallback, and the first picture's check
  std::shared_ptr<Pointer> pointer;
  std::string ruled_out;  // why duplication cannot be used here at all; empty: try it
  unsigned wait_ms = 0;   // AcquireNextFrame's timeout once a duplication has its picture
};

std::unique_ptr<ScreenCapturer> make_capturer(Parts parts);

std::shared_ptr<Duplicator> system_duplicator();
std::shared_ptr<Pointer> system_pointer();
// A Remote Desktop session or a Windows older than 8, in words; empty otherwise.
std::string system_ruled_out();

// Whether two grabs of one monitor show the same picture, up to what a JPEG frame hides
// and a caret or a clock changing between the two grabs.
bool pictures_agree(const BgrxFrame& a, const BgrxFrame& b);

}  // namespace quorvel::session::dxgi
