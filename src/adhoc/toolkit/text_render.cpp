#include "adhoc/toolkit/text_render.hpp"

#include <algorithm>

#include "core/text/utf8.hpp"

namespace quorvel::adhoc::text {

std::u32string decode_utf8(std::string_view s) { return utf8::decode_replacing(s); }

std::string encode_utf8(std::u32string_view s) { return utf8::encode(s); }

namespace {

bool is_space(char32_t c) { return c == U' ' || c == U'\t'; }

// Breaks one paragraph into lines no wider than wrap_px.
void wrap_paragraph(std::u32string_view para, int wrap_px, const WidthFn& width,
                    std::vector<std::u32string>& out) {
  std::u32string line;
  std::size_t i = 0;
  auto flush = [&] {
    out.push_back(line);
    line.clear();
  };
  while (i < para.size()) {
    std::size_t sp_end = i;
    while (sp_end < para.size() && is_space(para[sp_end])) ++sp_end;
    std::size_t w_end = sp_end;
    while (w_end < para.size() && !is_space(para[w_end])) ++w_end;
    std::u32string_view spaces = para.substr(i, sp_end - i);
    std::u32string_view word = para.substr(sp_end, w_end - sp_end);
    i = w_end;

    std::u32string candidate = line;
    candidate.append(spaces);
    candidate.append(word);
    if (width(candidate) <= wrap_px) {
      line = std::move(candidate);
      continue;
    }
    // Does not fit: start a new line with the word (the spaces go), unless the line is
    // still empty, in which case the word itself is too wide.
    if (!line.empty()) flush();
    if (width(word) <= wrap_px) {
      line.assign(word);
      continue;
    }
    for (char32_t c : word) {
      std::u32string next = line + c;
      if (!line.empty() && width(next) > wrap_px) {
        flush();
        next = std::u32string(1, c);
      }
      line = std::move(next);
    }
  }
  out.push_back(line);
}

}  // namespace

std::vector<std::u32string> wrap_lines(std::u32string_view text, int wrap_px,
                                       const WidthFn& width) {
  std::vector<std::u32string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find(U'\n', start);
    std::u32string_view para =
        text.substr(start, nl == std::u32string_view::npos ? text.size() - start : nl - start);
    if (!para.empty() && para.back() == U'\r') para.remove_suffix(1);
    if (wrap_px > 0)
      wrap_paragraph(para, wrap_px, width, out);
    else
      out.emplace_back(para);
    if (nl == std::u32string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<Run> split_runs(std::u32string_view line, const std::function<int(char32_t)>& pick) {
  std::vector<Run> runs;
  for (char32_t c : line) {
    int f = pick(c);
    if (runs.empty() || runs.back().font != f) runs.push_back(Run{f, {}});
    runs.back().text.push_back(c);
  }
  return runs;
}

char32_t plain_symbol(char32_t cp) {
  switch (cp) {
    case 0x1F4DE:  // telephone receiver
    case 0x1F4F1:  // mobile phone
    case 0x1F4F2:
      return 0x260E;  // black telephone
    case 0x1F534:     // large red circle
    case 0x1F535:     // large blue circle
    case 0x1F7E0:
    case 0x1F7E1:
    case 0x1F7E2:
    case 0x1F7E3:
    case 0x1F7E4:
      return 0x25CF;  // black circle
    case 0x274C:      // cross mark
      return 0x2716;  // heavy multiplication x
    case 0x23F3:      // hourglass with flowing sand
      return 0x231B;  // hourglass
    default:
      return 0;
  }
}

std::vector<std::uint8_t> blend_over(const RgbaImage& image, Rgb bg) {
  std::size_t n = static_cast<std::size_t>(std::max(0, image.width)) *
                  static_cast<std::size_t>(std::max(0, image.height));
  std::vector<std::uint8_t> out(n * 3);
  if (image.pixels.size() < n * 4) {
    // A short buffer is the caller's fault; show the background rather than read past it.
    for (std::size_t i = 0; i < n; ++i)
      out[i * 3] = bg.r, out[i * 3 + 1] = bg.g, out[i * 3 + 2] = bg.b;
    return out;
  }
  const std::uint8_t back[3] = {bg.r, bg.g, bg.b};
  for (std::size_t i = 0; i < n; ++i) {
    unsigned a = image.pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = image.pixels[i * 4 + c] * a + back[c] * (255 - a);
      out[i * 3 + c] = static_cast<std::uint8_t>((v + 127) / 255);
    }
  }
  return out;
}

}  // namespace quorvel::adhoc::text
