#include "adhoc_session/frames/frame_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/text/utf8.hpp"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

namespace quorvel::session {

struct FrameFont::Face {
  stbtt_fontinfo info{};
};

FrameFont::~FrameFont() = default;

namespace {

std::vector<std::string> candidate_paths() {
  std::vector<std::string> out;
#ifdef _WIN32
  // Only the system's own font folder: never a file next to the program.
  const char* root = std::getenv("WINDIR");
  if (!root || !*root) root = std::getenv("SystemRoot");
  const std::string fonts = std::string(root && *root ? root : "C:\\Windows") + "\\Fonts\\";
  for (const char* name : {"segoeui.ttf", "arial.ttf", "tahoma.ttf", "DejaVuSans.ttf"})
    out.push_back(fonts + name);
#else
  for (const char* p :
       {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/TTF/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/freefont/FreeSans.ttf"})
    out.emplace_back(p);
#endif
  return out;
}

}  // namespace

std::shared_ptr<const FrameFont> FrameFont::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (data.size() < 12) return nullptr;
  std::shared_ptr<FrameFont> font(new FrameFont());
  font->path_ = path;
  font->data_ = std::move(data);
  font->face_ = std::make_unique<Face>();
  const int offset = stbtt_GetFontOffsetForIndex(font->data_.data(), 0);
  if (offset < 0 || !stbtt_InitFont(&font->face_->info, font->data_.data(), offset)) return nullptr;
  return font;
}

std::shared_ptr<const FrameFont> FrameFont::load_default() {
  for (const std::string& p : candidate_paths())
    if (auto f = from_file(p)) return f;
  return nullptr;
}

int FrameFont::text_width(std::string_view utf8, int pixel_height) const {
  const stbtt_fontinfo& info = face_->info;
  const float scale = stbtt_ScaleForPixelHeight(&info, static_cast<float>(pixel_height));
  float width = 0;
  int previous = 0;
  for (char32_t cp : utf8::decode_replacing(utf8)) {
    const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(cp));
    if (previous)
      width += scale * static_cast<float>(stbtt_GetGlyphKernAdvance(&info, previous, glyph));
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&info, glyph, &advance, &bearing);
    width += scale * static_cast<float>(advance);
    previous = glyph;
  }
  return static_cast<int>(std::ceil(width));
}

void FrameFont::draw(BgrxFrame& frame, int x, int y, std::string_view utf8, int pixel_height,
                     Rgb colour) const {
  const stbtt_fontinfo& info = face_->info;
  const float scale = stbtt_ScaleForPixelHeight(&info, static_cast<float>(pixel_height));
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
  const int baseline = y + static_cast<int>(std::lround(scale * static_cast<float>(ascent)));
  float pen = static_cast<float>(x);
  int previous = 0;
  std::vector<unsigned char> coverage;
  for (char32_t cp : utf8::decode_replacing(utf8)) {
    const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(cp));
    if (previous)
      pen += scale * static_cast<float>(stbtt_GetGlyphKernAdvance(&info, previous, glyph));
    previous = glyph;
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&info, glyph, &advance, &bearing);
    const float shift_x = pen - std::floor(pen);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&info, glyph, scale, scale, shift_x, 0, &x0, &y0, &x1, &y1);
    const int gw = x1 - x0, gh = y1 - y0;
    const int gx = static_cast<int>(std::floor(pen)) + x0, gy = baseline + y0;
    pen += scale * static_cast<float>(advance);
    if (gw <= 0 || gh <= 0) continue;
    coverage.assign(static_cast<std::size_t>(gw) * gh, 0);
    stbtt_MakeGlyphBitmapSubpixel(&info, coverage.data(), gw, gh, gw, scale, scale, shift_x, 0,
                                  glyph);
    for (int row = std::max(0, -gy); row < gh && gy + row < frame.height; ++row) {
      std::uint8_t* line = frame.pixels.data() + static_cast<std::size_t>(gy + row) * frame.stride;
      for (int col = std::max(0, -gx); col < gw && gx + col < frame.width; ++col) {
        const int a = coverage[static_cast<std::size_t>(row) * gw + col];
        if (!a) continue;
        std::uint8_t* p = line + static_cast<std::size_t>(gx + col) * 4;
        p[0] = static_cast<std::uint8_t>((colour.b * a + p[0] * (255 - a) + 127) / 255);
        p[1] = static_cast<std::uint8_t>((colour.g * a + p[1] * (255 - a) + 127) / 255);
        p[2] = static_cast<std::uint8_t>((colour.r * a + p[2] * (255 - a) + 127) / 255);
      }
    }
  }
}

}  // namespace quorvel::session
