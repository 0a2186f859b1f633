// Text drawn into frames (the elevated-window banner, the secure-desktop placard), the same
// in both builds: a TrueType font from the system's font folder, rasterised with stb_truetype.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc_session/desktop/screen_capturer.hpp"

namespace quorvel::session {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

class FrameFont {
 public:
  // The first font of the platform's list that loads (Windows: Segoe UI, Arial, then the
  // DejaVu files a Wine prefix carries; Linux: DejaVu and Liberation paths). Null when none.
  static std::shared_ptr<const FrameFont> load_default();
  // Null when the file cannot be read or is not a TrueType font.
  static std::shared_ptr<const FrameFont> from_file(const std::string& path);

  ~FrameFont();
  FrameFont(const FrameFont&) = delete;
  FrameFont& operator=(const FrameFont&) = delete;

  const std::string& path() const { return path_; }
  // Advance width in pixels of the UTF-8 text at this pixel height (ascent + descent).
  int text_width(std::string_view utf8, int pixel_height) const;
  // Draws the text with the top of its line box at y, clipped to the frame.
  void draw(BgrxFrame& frame, int x, int y, std::string_view utf8, int pixel_height,
            Rgb colour) const;

 private:
  FrameFont() = default;
  struct Face;
  std::string path_;
  std::vector<unsigned char> data_;
  std::unique_ptr<Face> face_;
};

}  // namespace quorvel::session
