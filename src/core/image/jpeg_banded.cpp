#include "core/image/jpeg_banded.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/image/worker_pool.hpp"

namespace quorvel::image {

namespace {

// Zigzag position -> natural (row-major) index within an 8x8 block.
constexpr std::array<int, 64> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// As in jpeg_encoder.cpp: libjpeg's fatal errors longjmp back into the plain function that
// called it; only trivially destructible state lives in those frames.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void band_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
extern "C" void band_output_message(j_common_ptr) {}

// One band's quantised blocks, per component, in raster order of blocks, including the
// blocks that pad the band to whole MCUs.
// A band's blocks stay where libjpeg decoded them (rows of blocks per component, valid
// until its decompressor is reset); beside each block, a mask of its nonzero coefficients
// in zigzag order, so the passes below visit only what is there (at these qualities most
// of a block is zero).
struct BandBlocks {
  int mcu_rows = 0;
  int blocks_per_row[3] = {};
  std::vector<JBLOCKROW> rows[3];
  std::vector<std::uint64_t> mask[3];
};

// A memory destination over a vector kept between frames (jpeg_mem_dest would drop a
// caller's buffer whenever it has to grow it).
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t> buffer;
  std::size_t used = 0;
};

bool grow(VectorDestination* d) noexcept {
  try {
    d->buffer.resize(std::max<std::size_t>(d->buffer.size() * 2, 64 * 1024));
  } catch (...) {
    return false;
  }
  return true;
}

extern "C" void band_dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  if (d->buffer.empty() && !grow(d)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->used = 0;
  d->pub.next_output_byte = d->buffer.data();
  d->pub.free_in_buffer = d->buffer.size();
}

extern "C" boolean band_dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = d->buffer.size();
  if (!grow(d)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = d->buffer.data() + used;
  d->pub.free_in_buffer = d->buffer.size() - used;
  return TRUE;
}

extern "C" void band_dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  d->used = d->buffer.size() - d->pub.free_in_buffer;
}

struct BandWorker {
  jpeg_compress_struct cinfo{};
  jpeg_decompress_struct dinfo{};
  ErrorManager cerr{}, derr{};
  VectorDestination dest{};
  std::vector<JSAMPROW> rows;
  BandBlocks blocks;
  std::vector<std::uint8_t> out;  // entropy-coded data of this band
  std::string error;
  bool created = false;
  bool holding = false;  // the decompressor still holds the last band's blocks

  BandWorker() = default;
  BandWorker(const BandWorker&) = delete;
  ~BandWorker() {
    if (created) {
      jpeg_destroy_compress(&cinfo);
      jpeg_destroy_decompress(&dinfo);
    }
  }
};

bool create(BandWorker* w) {
  w->cinfo.err = jpeg_std_error(&w->cerr.pub);
  w->cerr.pub.error_exit = band_error_exit;
  w->cerr.pub.output_message = band_output_message;
  w->dinfo.err = jpeg_std_error(&w->derr.pub);
  w->derr.pub.error_exit = band_error_exit;
  w->derr.pub.output_message = band_output_message;
  if (setjmp(w->cerr.jump)) return false;
  jpeg_create_compress(&w->cinfo);
  if (setjmp(w->derr.jump)) {
    jpeg_destroy_compress(&w->cinfo);
    return false;
  }
  jpeg_create_decompress(&w->dinfo);
  w->dest.pub.init_destination = band_dest_init;
  w->dest.pub.empty_output_buffer = band_dest_empty;
  w->dest.pub.term_destination = band_dest_term;
  w->cinfo.dest = &w->dest.pub;
  return true;
}

// The band through libjpeg without optimisation (fast), to a memory buffer.
bool compress_band(BandWorker* w, JSAMPROW* rows, int width, int height, int quality) {
  jpeg_compress_struct* c = &w->cinfo;
  if (setjmp(w->cerr.jump)) {
    jpeg_abort_compress(c);
    return false;
  }
  c->image_width = static_cast<JDIMENSION>(width);
  c->image_height = static_cast<JDIMENSION>(height);
  c->input_components = 4;
  c->in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  c->optimize_coding = FALSE;
  jpeg_start_compress(c, TRUE);
  jpeg_write_scanlines(c, rows, static_cast<JDIMENSION>(height));
  jpeg_finish_compress(c);
  return true;
}

inline int bit_length(int v) {
  v = v < 0 ? -v : v;
  return v ? 32 - __builtin_clz(static_cast<unsigned>(v)) : 0;
}

// Symbol counts of one band: [0] luma DC, [1] luma AC, [2] chroma DC, [3] chroma AC.
using Counts = std::array<std::array<std::int64_t, 257>, 4>;

// Natural-order bit i of byte j -> bit of its zigzag position.
struct ZigzagBits {
  std::uint64_t table[8][256];
  ZigzagBits() {
    int zigzag[64];
    for (int k = 0; k < 64; ++k) zigzag[kNatural[k]] = k;
    for (int j = 0; j < 8; ++j)
      for (int v = 0; v < 256; ++v) {
        std::uint64_t m = 0;
        for (int i = 0; i < 8; ++i)
          if (v & (1 << i)) m |= 1ull << zigzag[j * 8 + i];
        table[j][v] = m;
      }
  }
};
const ZigzagBits kZigzagBits;

// Bit k set when the coefficient at zigzag position k is not zero.
inline std::uint64_t nonzero_mask(const JCOEF* blk) {
  std::uint64_t natural;
#if defined(__SSE2__)
  static_assert(sizeof(JCOEF) == 2);
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t zeros = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + i * 16));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + i * 16 + 8));
    const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(eq))) << (i * 16);
  }
  natural = ~zeros;
#else
  natural = 0;
  for (int k = 0; k < 64; ++k) natural |= static_cast<std::uint64_t>(blk[k] != 0) << k;
#endif
  std::uint64_t m = 0;
  for (int j = 0; j < 8; ++j) m |= kZigzagBits.table[j][(natural >> (j * 8)) & 0xFF];
  return m;
}

// One row of blocks: their masks, and the AC symbols counted on the way (they do not
// depend on block order). Kept out of read_blocks: a function that calls setjmp is
// compiled with little optimisation.
__attribute__((noinline)) void take_row(const JBLOCK* blocks, int count, std::uint64_t* masks,
                                        std::array<std::int64_t, 257>& ac) {
  for (int bx = 0; bx < count; ++bx) {
    const JCOEF* blk = blocks[bx];
    const std::uint64_t nz = nonzero_mask(blk);
    masks[bx] = nz;
    int pos = 1;
    for (std::uint64_t m = nz & ~1ull; m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      int run = k - pos;
      while (run > 15) ++ac[0xF0], run -= 16;
      ++ac[(run << 4) | bit_length(blk[kNatural[k]])];
      pos = k + 1;
    }
    if (pos < 64) ++ac[0x00];
  }
}

// Reads the band's blocks back (entropy decoding only, no inverse DCT) and keeps them in
// the decompressor until release_blocks.
bool read_blocks(BandWorker* w, int mcus_x, int mcu_rows, Counts* counts) {
  jpeg_decompress_struct* d = &w->dinfo;
  if (setjmp(w->derr.jump)) {
    jpeg_abort_decompress(d);
    w->holding = false;
    return false;
  }
  if (w->holding) jpeg_abort_decompress(d);
  w->holding = true;
  jpeg_mem_src(d, w->dest.buffer.data(), static_cast<unsigned long>(w->dest.used));
  jpeg_read_header(d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(d);
  for (int ci = 0; ci < 3; ++ci) {
    const int scale = ci == 0 ? 2 : 1;
    const int bw = mcus_x * scale, bh = mcu_rows * scale;
    w->blocks.blocks_per_row[ci] = bw;
    w->blocks.rows[ci].resize(static_cast<std::size_t>(bh));
    w->blocks.mask[ci].resize(static_cast<std::size_t>(bh) * bw);
    for (int by = 0; by < bh; ++by) {
      // The whole array is in memory, so a row's address stays valid after later calls.
      JBLOCKARRAY row = (*d->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(d), arrays[ci],
                                                      static_cast<JDIMENSION>(by), 1, FALSE);
      w->blocks.rows[ci][by] = row[0];
      take_row(row[0], bw, &w->blocks.mask[ci][static_cast<std::size_t>(by) * bw], (*counts)[ci == 0 ? 1 : 3]);
    }
  }
  return true;
}

struct Table {
  std::uint8_t bits[17] = {};  // bits[l]: codes of length l
  std::vector<std::uint8_t> values;
  std::uint16_t code[256] = {};
  std::uint8_t size[256] = {};
};

// Optimal lengths limited to 16 bits, with the all-ones code kept free (JPEG Annex K.2).
Table optimal_table(std::array<std::int64_t, 257> freq) {
  constexpr int kMaxLen = 32;
  int codesize[257] = {}, others[257];
  std::fill(std::begin(others), std::end(others), -1);
  freq[256] = 1;
  for (;;) {
    int c1 = -1, c2 = -1;
    std::int64_t v = INT64_MAX;
    for (int i = 0; i <= 256; ++i)
      if (freq[i] && freq[i] <= v) v = freq[i], c1 = i;
    v = INT64_MAX;
    for (int i = 0; i <= 256; ++i)
      if (freq[i] && freq[i] <= v && i != c1) v = freq[i], c2 = i;
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    ++codesize[c1];
    while (others[c1] >= 0) c1 = others[c1], ++codesize[c1];
    others[c1] = c2;
    ++codesize[c2];
    while (others[c2] >= 0) c2 = others[c2], ++codesize[c2];
  }
  int bits[kMaxLen + 1] = {};
  for (int i = 0; i <= 256; ++i)
    if (codesize[i]) ++bits[std::min(codesize[i], kMaxLen)];
  for (int i = kMaxLen; i > 16; --i)
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  int i = 16;
  while (bits[i] == 0) --i;
  bits[i] -= 1;  // the reserved symbol's code

  Table t;
  for (int l = 1; l <= 16; ++l) t.bits[l] = static_cast<std::uint8_t>(bits[l]);
  for (int l = 1; l <= kMaxLen; ++l)
    for (int s = 0; s < 256; ++s)
      if (codesize[s] == l) t.values.push_back(static_cast<std::uint8_t>(s));
  // Canonical codes in order of length.
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int n = 0; n < t.bits[l]; ++n, ++k) {
      t.code[t.values[k]] = static_cast<std::uint16_t>(code++);
      t.size[t.values[k]] = static_cast<std::uint8_t>(l);
    }
    code <<= 1;
  }
  return t;
}

// Bits into bytes, 0xFF followed by a stuffed 0x00. Whole 32-bit words go out at once
// unless one of their bytes is 0xFF.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {
    if (out_.size() < 64 * 1024) out_.resize(64 * 1024);
    p_ = out_.data();
    end_ = p_ + out_.size();
  }
  // bits holds exactly n bits (n <= 32).
  void put(std::uint32_t bits, int n) {
    acc_ = (acc_ << n) | bits;
    count_ += n;
    if (count_ >= 32) {
      count_ -= 32;
      word(static_cast<std::uint32_t>(acc_ >> count_));
    }
  }
  // Pads with one bits to a whole byte and trims the buffer to what was written.
  void finish() {
    while (count_ >= 8) {
      count_ -= 8;
      byte(static_cast<std::uint8_t>(acc_ >> count_));
    }
    if (count_) byte(static_cast<std::uint8_t>((acc_ << (8 - count_)) | ((1u << (8 - count_)) - 1)));
    count_ = 0;
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
  }

 private:
  void room() {
    if (end_ - p_ >= 16) return;
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    out_.resize(out_.size() * 2);
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  void byte(std::uint8_t b) {
    room();
    *p_++ = b;
    if (b == 0xFF) *p_++ = 0;
  }
  void word(std::uint32_t w) {
    const std::uint32_t inv = ~w;
    if (((inv - 0x01010101u) & ~inv & 0x80808080u) != 0) {  // some byte is 0xFF
      for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(w >> shift));
      return;
    }
    room();
    p_[0] = static_cast<std::uint8_t>(w >> 24);
    p_[1] = static_cast<std::uint8_t>(w >> 16);
    p_[2] = static_cast<std::uint8_t>(w >> 8);
    p_[3] = static_cast<std::uint8_t>(w);
    p_ += 4;
  }

  std::vector<std::uint8_t>& out_;
  std::uint8_t* p_;
  std::uint8_t* end_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

// Walks a band's blocks in MCU order (four luma blocks, then Cb, then Cr), with the DC
// prediction starting from zero as it does after a restart marker.
template <class Fn>
void for_each_block(const BandBlocks& b, int mcus_x, Fn&& fn) {
  for (int my = 0; my < b.mcu_rows; ++my)
    for (int mx = 0; mx < mcus_x; ++mx) {
      for (int v = 0; v < 2; ++v)
        for (int h = 0; h < 2; ++h) {
          const int by = 2 * my + v, bx = 2 * mx + h;
          fn(0, b.rows[0][by][bx], b.mask[0][static_cast<std::size_t>(by) * 2 * mcus_x + bx]);
        }
      const std::size_t i = static_cast<std::size_t>(my) * mcus_x + mx;
      fn(1, b.rows[1][my][mx], b.mask[1][i]);
      fn(2, b.rows[2][my][mx], b.mask[2][i]);
    }
}

// DC symbols follow the blocks' coding order (the prediction is the previous block's DC).
void count_dc(const BandBlocks& b, int mcus_x, Counts& counts) {
  int pred[3] = {0, 0, 0};
  for_each_block(b, mcus_x, [&](int ci, const JCOEF* blk, std::uint64_t) {
    ++counts[ci == 0 ? 0 : 2][bit_length(blk[0] - pred[ci])];
    pred[ci] = blk[0];
  });
}

void code_band(const BandBlocks& b, int mcus_x, const Table* tables, std::vector<std::uint8_t>& out) {
  BitWriter w(out);
  int pred[3] = {0, 0, 0};
  for_each_block(b, mcus_x, [&](int ci, const JCOEF* blk, std::uint64_t mask) {
    const Table& dc = tables[ci == 0 ? 0 : 2];
    const Table& ac = tables[ci == 0 ? 1 : 3];
    const int diff = blk[0] - pred[ci];
    pred[ci] = blk[0];
    int n = bit_length(diff);
    w.put((static_cast<std::uint32_t>(dc.code[n]) << n) | (static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << n) - 1)),
          dc.size[n] + n);
    int pos = 1;
    for (std::uint64_t m = mask & ~1ull; m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      int run = k - pos;
      while (run > 15) w.put(ac.code[0xF0], ac.size[0xF0]), run -= 16;
      const int v = blk[kNatural[k]];
      n = bit_length(v);
      const int sym = (run << 4) | n;
      w.put((static_cast<std::uint32_t>(ac.code[sym]) << n) | (static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << n) - 1)),
            ac.size[sym] + n);
      pos = k + 1;
    }
    if (pos < 64) w.put(ac.code[0x00], ac.size[0x00]);
  });
  w.finish();
}

void put(std::vector<std::uint8_t>& o, std::initializer_list<std::uint8_t> bytes) {
  for (const auto b : bytes) o.push_back(b);
}

void put16(std::vector<std::uint8_t>& o, int v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}

unsigned resolve_threads(unsigned threads) { return threads ? threads : Resampler(0).threads(); }

}  // namespace

struct BandedJpegEncoder::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  WorkerPool pool;
  std::vector<std::unique_ptr<BandWorker>> workers;  // one per band, kept between frames

  void ensure_workers(std::size_t n) {
    while (workers.size() < n) {
      auto w = std::make_unique<BandWorker>();
      if (!create(w.get())) throw std::runtime_error(std::string("JPEG encoder: ") + w->cerr.message);
      w->created = true;
      workers.push_back(std::move(w));
    }
  }
  std::vector<Counts> counts;
  std::vector<std::uint8_t> file;
};

BandedJpegEncoder::BandedJpegEncoder(unsigned threads) : impl_(std::make_unique<Impl>(resolve_threads(threads))) {
  impl_->ensure_workers(impl_->pool.size());
}

BandedJpegEncoder::~BandedJpegEncoder() = default;

unsigned BandedJpegEncoder::threads() const { return impl_->pool.size(); }

std::span<const std::uint8_t> BandedJpegEncoder::encode_bgrx(const ConstPixels& image, int quality) {
  if (!image.data || image.width < 1 || image.height < 1 || image.stride < image.width * 4)
    throw std::invalid_argument("JPEG encoder: empty image or stride shorter than a row");
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    throw std::invalid_argument("JPEG encoder: image too large");
  quality = std::clamp(quality, 1, 100);
  Impl& m = *impl_;

  const int mcus_x = (image.width + 15) / 16;
  const int mcu_rows = (image.height + 15) / 16;
  // Bands of whole MCU rows, one per thread; a restart interval covers one band, and every
  // interval but the last must hold the same number of MCUs, at most 65535 (very wide
  // images get more, thinner bands).
  // band, and every interval but the last must hold the same number of MCUs.
  const int threads = static_cast<int>(m.pool.size());
  const int band_mcu_rows = std::max(1, std::min((mcu_rows + threads - 1) / threads, 65535 / mcus_x));
  const int bands = (mcu_rows + band_mcu_rows - 1) / band_mcu_rows;
  m.ensure_workers(static_cast<std::size_t>(bands));
  m.counts.resize(static_cast<std::size_t>(bands));

  // 1. Each band: libjpeg's blocks and this band's symbol counts.
  m.pool.run(static_cast<std::size_t>(bands), [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      BandWorker& w = *m.workers[b];
      w.error.clear();
      const int y0 = static_cast<int>(b) * band_mcu_rows * 16;
      const int h = std::min(image.height - y0, band_mcu_rows * 16);
      w.blocks.mcu_rows = (h + 15) / 16;
      w.rows.resize(static_cast<std::size_t>(h));
      for (int y = 0; y < h; ++y)
        w.rows[y] = const_cast<JSAMPROW>(image.data + static_cast<std::size_t>(y0 + y) * image.stride);
      if (!compress_band(&w, w.rows.data(), image.width, h, quality)) {
        w.error = w.cerr.message;
        continue;
      }
      for (auto& c : m.counts[b]) c.fill(0);
      if (!read_blocks(&w, mcus_x, w.blocks.mcu_rows, &m.counts[b])) {
        w.error = w.derr.message;
        continue;
      }
      count_dc(w.blocks, mcus_x, m.counts[b]);
    }
  });
  for (int b = 0; b < bands; ++b)
    if (!m.workers[b]->error.empty()) throw std::runtime_error("JPEG encoder: " + m.workers[b]->error);

  // 2. One set of tables from every band's counts.
  Table tables[4];
  for (int t = 0; t < 4; ++t) {
    std::array<std::int64_t, 257> total{};
    for (const auto& c : m.counts)
      for (int s = 0; s < 257; ++s) total[s] += c[t][s];
    tables[t] = optimal_table(total);
  }

  // 3. Each band's entropy-coded data with those tables.
  m.pool.run(static_cast<std::size_t>(bands), [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      code_band(m.workers[b]->blocks, mcus_x, tables, m.workers[b]->out);
      jpeg_abort_decompress(&m.workers[b]->dinfo);  // frees the band's blocks
      m.workers[b]->holding = false;
    }
  });

  // 4. The file: headers, then the bands with restart markers between them.
  std::vector<std::uint8_t>& o = m.file;
  o.clear();
  put(o, {0xFF, 0xD8});                                               // SOI
  put(o, {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});  // JFIF 1.1
  const jpeg_compress_struct& c = m.workers[0]->cinfo;  // quant tables as libjpeg set them
  for (int q = 0; q < 2; ++q) {
    put(o, {0xFF, 0xDB, 0, 67, static_cast<std::uint8_t>(q)});
    for (int k = 0; k < 64; ++k) o.push_back(static_cast<std::uint8_t>(c.quant_tbl_ptrs[q]->quantval[kNatural[k]]));
  }
  put(o, {0xFF, 0xC0, 0, 17, 8});  // SOF0
  put16(o, image.height);
  put16(o, image.width);
  put(o, {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  for (int t = 0; t < 4; ++t) {
    const Table& tb = tables[t];
    put(o, {0xFF, 0xC4});
    put16(o, 2 + 1 + 16 + static_cast<int>(tb.values.size()));
    o.push_back(static_cast<std::uint8_t>(((t % 2) << 4) | (t / 2)));  // class (0 DC, 1 AC), id
    o.insert(o.end(), tb.bits + 1, tb.bits + 17);
    o.insert(o.end(), tb.values.begin(), tb.values.end());
  }
  if (bands > 1) {
    put(o, {0xFF, 0xDD, 0, 4});  // DRI
    put16(o, band_mcu_rows * mcus_x);
  }
  put(o, {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});  // SOS
  for (int b = 0; b < bands; ++b) {
    if (b) put(o, {0xFF, static_cast<std::uint8_t>(0xD0 + (b - 1) % 8)});
    o.insert(o.end(), m.workers[b]->out.begin(), m.workers[b]->out.end());
  }
  put(o, {0xFF, 0xD9});  // EOI
  return {o.data(), o.size()};
}

}  // namespace quorvel::image
