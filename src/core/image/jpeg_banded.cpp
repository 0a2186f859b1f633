// Banded baseline JPEG: libjpeg-turbo makes each band's quantised DCT blocks (kept packed,
// symbols counted as they arrive), one set of optimal Huffman tables for the frame, restart
// intervals per MCU row coded in parallel; changed regions re-transform only their blocks.
#include "core/image/jpeg_banded.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <jerror.h>

#include "core/image/jpeg_common.hpp"
#include "core/image/worker_pool.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// libjpeg's entropy-encoder module interface (jpegint.h, unchanged since libjpeg 6): the
// compressor hands each MCU's quantised blocks to encode_mcu. Ours keeps them instead of
// coding them; jpegint.h itself is not installed with every build of the library.
struct jpeg_entropy_encoder {
  void (*start_pass)(j_compress_ptr cinfo, boolean gather_statistics);
  boolean (*encode_mcu)(j_compress_ptr cinfo, JBLOCKROW* MCU_data);
  void (*finish_pass)(j_compress_ptr cinfo);
};

namespace quorvel::image {

namespace {

constexpr int kBlocksPerMcu = 6;  // four luma blocks, then Cb, then Cr

// Zigzag position -> natural (row-major) index within an 8x8 block.
constexpr std::array<int, 64> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline int bit_length(int v) {
  v = v < 0 ? -v : v;
  return v ? 32 - __builtin_clz(static_cast<unsigned>(v)) : 0;
}

// Symbol counts: [0] luma DC, [1] luma AC, [2] chroma DC, [3] chroma AC.
template <class T>
using CountsOf = std::array<std::array<T, 257>, 4>;
using RowCounts = CountsOf<std::uint32_t>;
using TotalCounts = CountsOf<std::int64_t>;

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
    zeros |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(eq)))
             << (i * 16);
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
  // The two least frequent symbols are merged first, of equal ones the higher numbered
  // (as libjpeg picks them, so its tables come out); a heap finds them in log time, where
  // a scan of all 257 per merge cost a third of a millisecond a frame on one thread.
  struct Node {
    std::int64_t freq;
    int symbol;
  };
  const auto after = [](const Node& a, const Node& b) {
    return a.freq > b.freq || (a.freq == b.freq && a.symbol < b.symbol);
  };
  Node heap[257];
  int n = 0;
  for (int i = 0; i <= 256; ++i)
    if (freq[i]) heap[n++] = {freq[i], i};
  std::make_heap(heap, heap + n, after);
  while (n > 1) {
    std::pop_heap(heap, heap + n, after);
    const int c1 = heap[--n].symbol;
    std::pop_heap(heap, heap + n, after);
    int c2 = heap[n - 1].symbol;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    heap[n - 1] = {freq[c1], c1};
    std::push_heap(heap, heap + n, after);
    int c = c1;
    ++codesize[c];
    while (others[c] >= 0) c = others[c], ++codesize[c];
    others[c] = c2;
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

// One row of MCUs, packed: per block only its nonzero coefficients, in zigzag order (a
// block's mask says which), six blocks per MCU, MCUs left to right; at these qualities most
// of a block is zero, so a frame's blocks take a few hundred kilobytes, not megabytes, and
// the passes over them stay in cache.
struct PackedRow {
  std::vector<JCOEF> coef;
  std::vector<std::uint32_t> start;  // per MCU, and one past the last: offset into coef
};

// The kept frame: every MCU's six blocks in coding order, with the mask of each block's
// nonzero coefficients (bit k: zigzag position k).
struct Frame {
  int width = 0, height = 0, quality = 0;
  int mcus_x = 0, mcu_rows = 0;
  std::vector<PackedRow> rows;
  std::vector<std::uint64_t> masks;  // per block, MCUs in raster order
  std::vector<std::uint8_t> made;    // per MCU: transformed since the blocks were dropped
  std::size_t missing = 0;           // MCUs not made yet
  std::uint16_t quant[2][64] = {};   // natural order
  // Per MCU row: its symbol counts, its coded bytes and whether its blocks changed since.
  std::vector<RowCounts> counts;
  std::vector<std::vector<std::uint8_t>> coded;
  std::vector<std::size_t> coded_size;
  std::vector<std::uint8_t> dirty;
  std::vector<std::uint8_t> counted;  // the row's counts were made as its blocks came in
  TotalCounts totals{};
  // Symbols seen since the blocks were dropped: each gets a code in the tables made from
  // here on, even when this frame has none of it, so a symbol that comes and goes (a
  // cursor blinking over a picture) does not force all rows to be coded again.
  std::array<std::array<std::uint8_t, 256>, 4> seen{};
  Table tables[4];
  bool have_tables = false;
};

// Adds one block's symbols to counts: dc is its DC value, pred its component's DC
// prediction, next(k) gives the nonzero AC coefficient at zigzag position k (in order).
template <class Next>
inline void count_symbols(std::uint64_t mask, int dc, int ci, int& pred, RowCounts& counts,
                          Next next) {
  ++counts[ci == 0 ? 0 : 2][bit_length(dc - pred)];
  pred = dc;
  auto& ac = counts[ci == 0 ? 1 : 3];
  int pos = 1;
  for (std::uint64_t m = mask & ~1ull; m; m &= m - 1) {
    const int k = __builtin_ctzll(m);
    int run = k - pos;
    while (run > 15) ++ac[0xF0], run -= 16;
    ++ac[(run << 4) | bit_length(next(k))];
    pos = k + 1;
  }
  if (pos < 64) ++ac[0x00];
}

// The symbols of a packed block at v; returns the coefficients after the block's.
inline const JCOEF* count_block(const JCOEF* v, std::uint64_t mask, int ci, int& pred,
                                RowCounts& counts) {
  const int dc = (mask & 1) ? *v++ : 0;
  count_symbols(mask, dc, ci, pred, counts, [&](int) { return *v++; });
  return v;
}

// Packs a block's nonzero coefficients in zigzag order; returns the end of what it wrote.
inline JCOEF* pack_block(const JCOEF* blk, std::uint64_t mask, JCOEF* out) {
  for (std::uint64_t m = mask; m; m &= m - 1) *out++ = blk[kNatural[__builtin_ctzll(m)]];
  return out;
}

// The same, counting the block's symbols on the way, so each coefficient is visited once.
inline JCOEF* pack_and_count_block(const JCOEF* blk, std::uint64_t mask, JCOEF* out, int ci,
                                   int& pred, RowCounts& counts) {
  const int dc = blk[0];  // zero exactly when the mask's bit 0 is clear
  if (mask & 1) *out++ = static_cast<JCOEF>(dc);
  count_symbols(mask, dc, ci, pred, counts, [&](int k) {
    const JCOEF v = blk[kNatural[k]];
    *out++ = v;
    return v;
  });
  return out;
}

struct Capture {
  jpeg_entropy_encoder pub;
  Frame* frame;
  int mx0, my0, cols;
  long n;
  std::size_t used;  // values of incoming.coef written for the row under way
  std::size_t made;  // MCUs made for the first time
  bool count;        // whole rows: count their symbols on the way, while the blocks are hot
  int pred[3];
  PackedRow incoming;  // this piece's MCUs of the row under way
};

// The piece's MCUs [mx0, mx0 + cols) of row my replace the row's.
void splice(Frame& f, int my, Capture& c) {
  PackedRow& row = f.rows[static_cast<std::size_t>(my)];
  PackedRow& in = c.incoming;
  const int mx0 = c.mx0, mx1 = c.mx0 + c.cols;
  if (mx0 == 0 && mx1 == f.mcus_x) {
    std::swap(row, in);
  } else {
    const std::uint32_t head = row.start[static_cast<std::size_t>(mx0)];
    const std::uint32_t tail = row.start[static_cast<std::size_t>(mx1)];
    const std::uint32_t added = static_cast<std::uint32_t>(in.coef.size());
    std::vector<JCOEF> coef;
    coef.reserve(row.coef.size() - (tail - head) + added);
    coef.insert(coef.end(), row.coef.begin(), row.coef.begin() + head);
    coef.insert(coef.end(), in.coef.begin(), in.coef.end());
    coef.insert(coef.end(), row.coef.begin() + tail, row.coef.end());
    for (int mx = mx0; mx < mx1; ++mx)
      row.start[static_cast<std::size_t>(mx)] = head + in.start[static_cast<std::size_t>(mx - mx0)];
    for (int mx = mx1; mx <= f.mcus_x; ++mx)
      row.start[static_cast<std::size_t>(mx)] =
          row.start[static_cast<std::size_t>(mx)] - tail + head + added;
    row.coef.swap(coef);
  }
  in.start.clear();  // in.coef keeps its size as room for the next row (see capture)
}

extern "C" void capture_start(j_compress_ptr, boolean) {}
extern "C" void capture_finish(j_compress_ptr) {}

// MCUs arrive in raster order of the image libjpeg was given (a piece of the frame).
void capture(Capture* c, JBLOCKROW* data) {
  Frame& f = *c->frame;
  const int col = static_cast<int>(c->n % c->cols);
  const int mx = c->mx0 + col, my = c->my0 + static_cast<int>(c->n / c->cols);
  ++c->n;
  const std::size_t i = static_cast<std::size_t>(my) * f.mcus_x + mx;
  std::uint64_t* masks = &f.masks[i * kBlocksPerMcu];
  RowCounts& counts = f.counts[static_cast<std::size_t>(my)];
  if (col == 0) {
    if (c->count) {  // a row starts: so does its DC prediction
      for (auto& t : counts) t.fill(0);
      c->pred[0] = c->pred[1] = c->pred[2] = 0;
    }
    c->used = 0;  // also drops what a failed piece may have left
    c->incoming.start.clear();
    c->incoming.start.reserve(static_cast<std::size_t>(c->cols) + 1);
  }
  PackedRow& in = c->incoming;
  const std::size_t at = c->used;
  in.start.push_back(static_cast<std::uint32_t>(at));
  // Room for the worst case. The row's values are written past its size's end only when
  // the vector grows (so it is not cleared for every MCU); its size is set at the row's end.
  if (in.coef.size() < at + kBlocksPerMcu * DCTSIZE2)
    in.coef.resize(std::max(in.coef.size() * 2, at + kBlocksPerMcu * DCTSIZE2));
  JCOEF* out = in.coef.data() + at;
  for (int b = 0; b < kBlocksPerMcu; ++b) {
    const JCOEF* blk = data[b][0];
    const std::uint64_t mask = nonzero_mask(blk);
    masks[b] = mask;
    if (c->count) {
      const int ci = b < 4 ? 0 : b - 3;
      out = pack_and_count_block(blk, mask, out, ci, c->pred[ci], counts);
    } else {
      out = pack_block(blk, mask, out);
    }
  }
  c->used = static_cast<std::size_t>(out - in.coef.data());
  if (col == c->cols - 1) {
    in.coef.resize(c->used);
    in.start.push_back(static_cast<std::uint32_t>(in.coef.size()));
    splice(f, my, *c);
    if (c->count) f.counted[static_cast<std::size_t>(my)] = 1;
  }
  if (!f.made[i]) {
    f.made[i] = 1;
    ++c->made;
  }
}

// Called from inside libjpeg: nothing may be thrown through its C frames, so a failure
// (out of memory) leaves through libjpeg's own error exit once the C++ frame is gone.
extern "C" boolean capture_mcu(j_compress_ptr cinfo, JBLOCKROW* data) {
  bool failed = false;
  try {
    capture(reinterpret_cast<Capture*>(cinfo->entropy), data);
  } catch (...) {
    failed = true;
  }
  if (failed) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  return TRUE;
}

struct Compressor {
  jpeg_compress_struct cinfo{};
  detail::JpegErrors err{};
  detail::VectorDestination dest{};  // headers only: the blocks never reach it
  Capture capture{};
  std::vector<JSAMPROW> rows;
  bool created = false;
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

bool create(Compressor* c) {
  detail::install_errors(reinterpret_cast<j_common_ptr>(&c->cinfo), c->err);
  if (setjmp(c->err.jump)) return false;
  jpeg_create_compress(&c->cinfo);
  detail::install_destination(&c->cinfo, c->dest);
  c->capture.pub.start_pass = capture_start;
  c->capture.pub.encode_mcu = capture_mcu;
  c->capture.pub.finish_pass = capture_finish;
  return true;
}

// Runs libjpeg over a piece of width x height pixels whose rows are in rows; its MCUs
// land in the frame through the capture module.
bool compress_piece(Compressor* c, int width, int height, int quality,
                    const std::function<int(int)>* wait_rows, int first_row) {
  jpeg_compress_struct* ci = &c->cinfo;
  if (setjmp(c->err.jump)) {
    jpeg_abort_compress(ci);
    return false;
  }
  ci->image_width = static_cast<JDIMENSION>(width);
  ci->image_height = static_cast<JDIMENSION>(height);
  ci->input_components = 4;
  ci->in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(ci);  // YCbCr with 2x2 luma sampling: 4:2:0
  jpeg_set_quality(ci, quality, TRUE);
  ci->optimize_coding = FALSE;
  jpeg_start_compress(ci, TRUE);
  if (ci->blocks_in_MCU != kBlocksPerMcu)
    ERREXIT(reinterpret_cast<j_common_ptr>(ci), JERR_NOT_COMPILED);
  ci->entropy = &c->capture.pub;
  JDIMENSION done = 0;
  while (done < static_cast<JDIMENSION>(height)) {
    JDIMENSION upto = static_cast<JDIMENSION>(height);
    if (wait_rows) {
      const int want = std::min(height, static_cast<int>(done) + 16);
      upto = static_cast<JDIMENSION>(
          std::clamp((*wait_rows)(first_row + want) - first_row, want, height));
    }
    const JDIMENSION n = jpeg_write_scanlines(ci, c->rows.data() + done, upto - done);
    if (n == 0) break;
    done += n;
  }
  jpeg_finish_compress(ci);
  return true;
}

// The quantisation tables (natural order) libjpeg sets for quality.
bool quant_tables(Compressor* c, int quality, std::uint16_t (*out)[64]) {
  jpeg_compress_struct* ci = &c->cinfo;
  if (setjmp(c->err.jump)) return false;
  ci->in_color_space = JCS_EXT_BGRX;
  ci->input_components = 4;
  jpeg_set_defaults(ci);
  jpeg_set_quality(ci, quality, TRUE);
  for (int q = 0; q < 2; ++q)
    for (int k = 0; k < 64; ++k)
      out[q][k] = static_cast<std::uint16_t>(ci->quant_tbl_ptrs[q]->quantval[k]);
  return true;
}

// Symbols of one MCU row; DC prediction starts from zero, as after a restart marker.
void count_row(const Frame& f, int row, RowCounts& counts) {
  for (auto& c : counts) c.fill(0);
  int pred[3] = {0, 0, 0};
  const JCOEF* v = f.rows[static_cast<std::size_t>(row)].coef.data();
  const std::uint64_t* mask = &f.masks[static_cast<std::size_t>(row) * f.mcus_x * kBlocksPerMcu];
  for (int mx = 0; mx < f.mcus_x; ++mx)
    for (int b = 0; b < kBlocksPerMcu; ++b) {
      const int ci = b < 4 ? 0 : b - 3;
      v = count_block(v, *mask++, ci, pred[ci], counts);
    }
}

// Four bytes of coded data, big-endian, a 0x00 stuffed after each 0xFF.
inline std::uint8_t* emit4(std::uint8_t* p, std::uint32_t w) {
  const std::uint32_t inv = ~w;
  if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {  // no byte is 0xFF
    p[0] = static_cast<std::uint8_t>(w >> 24);
    p[1] = static_cast<std::uint8_t>(w >> 16);
    p[2] = static_cast<std::uint8_t>(w >> 8);
    p[3] = static_cast<std::uint8_t>(w);
    return p + 4;
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(w >> shift);
    *p++ = b;
    if (b == 0xFF) *p++ = 0;
  }
  return p;
}

// One row of MCUs with tables, into out (its size kept as its capacity); returns the
// bytes written. The bit state lives in locals so stores to the output cannot make the
// compiler reload it.
std::size_t code_row(const Frame& f, int row, const Table* tables, std::vector<std::uint8_t>& out) {
  // An MCU takes at most 6 blocks x 64 codes x 27 bits, twice that with stuffing.
  constexpr std::size_t kMcuMax = 6 * 64 * 27 / 8 * 2 + 16;
  if (out.size() < 64 * 1024) out.resize(64 * 1024);
  std::uint8_t* base = out.data();
  std::uint8_t* p = base;
  std::uint8_t* limit = base + out.size() - kMcuMax;
  std::uint64_t acc = 0;
  int bits = 0;  // bits waiting in acc (< 32 between symbols)
  auto put = [&](std::uint32_t code, int n) {
    acc = (acc << n) | code;
    bits += n;
    if (bits >= 32) {
      bits -= 32;
      p = emit4(p, static_cast<std::uint32_t>(acc >> bits));
    }
  };
  const Table& ydc = tables[0];
  const Table& yac = tables[1];
  const Table& cdc = tables[2];
  const Table& cac = tables[3];
  int pred[3] = {0, 0, 0};
  const JCOEF* v = f.rows[static_cast<std::size_t>(row)].coef.data();
  const std::uint64_t* masks = &f.masks[static_cast<std::size_t>(row) * f.mcus_x * kBlocksPerMcu];
  for (int mx = 0; mx < f.mcus_x; ++mx) {
    if (p > limit) {
      const std::size_t used = static_cast<std::size_t>(p - base);
      out.resize(out.size() * 2);
      base = out.data();
      p = base + used;
      limit = base + out.size() - kMcuMax;
    }
    for (int b = 0; b < kBlocksPerMcu; ++b) {
      const int ci = b < 4 ? 0 : b - 3;
      const std::uint64_t mask = *masks++;
      const Table& dc = ci == 0 ? ydc : cdc;
      const Table& ac = ci == 0 ? yac : cac;
      const int dcv = (mask & 1) ? *v++ : 0;
      const int diff = dcv - pred[ci];
      pred[ci] = dcv;
      int n = bit_length(diff);
      put((static_cast<std::uint32_t>(dc.code[n]) << n) |
              (static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << n) - 1)),
          dc.size[n] + n);
      int pos = 1;
      for (std::uint64_t m = mask & ~1ull; m; m &= m - 1) {
        const int k = __builtin_ctzll(m);
        int run = k - pos;
        while (run > 15) put(ac.code[0xF0], ac.size[0xF0]), run -= 16;
        const int c = *v++;
        n = bit_length(c);
        const int sym = (run << 4) | n;
        put((static_cast<std::uint32_t>(ac.code[sym]) << n) |
                (static_cast<std::uint32_t>(c < 0 ? c - 1 : c) & ((1u << n) - 1)),
            ac.size[sym] + n);
        pos = k + 1;
      }
      if (pos < 64) put(ac.code[0x00], ac.size[0x00]);
    }
  }
  // The last bits, padded with ones to a whole byte.
  while (bits >= 8) {
    bits -= 8;
    const auto b = static_cast<std::uint8_t>(acc >> bits);
    *p++ = b;
    if (b == 0xFF) *p++ = 0;
  }
  if (bits) {
    const auto b = static_cast<std::uint8_t>((acc << (8 - bits)) | ((1u << (8 - bits)) - 1));
    *p++ = b;
    if (b == 0xFF) *p++ = 0;
  }
  return static_cast<std::size_t>(p - base);
}

// Bits the codes of tables take for counts; -1 when a counted symbol has no code.
std::int64_t code_bits(const TotalCounts& counts, const Table* tables) {
  std::int64_t bits = 0;
  for (int t = 0; t < 4; ++t)
    for (int s = 0; s < 256; ++s)
      if (counts[t][s]) {
        if (!tables[t].size[s]) return -1;
        bits += counts[t][s] * tables[t].size[s];
      }
  return bits;
}

// A lower bound on the bits of the real symbols under the tables optimal_table makes: an
// optimal prefix code for freq and the reserved symbol with no length limit (the sum of
// the merged weights). freq[256] is not used.
std::int64_t huffman_bits(const std::array<std::int64_t, 257>& freq) {
  std::int64_t heap[257];
  int n = 0;
  for (int s = 0; s < 256; ++s)
    if (freq[s]) heap[n++] = freq[s];
  heap[n++] = 1;
  auto greater = [](std::int64_t a, std::int64_t b) { return a > b; };
  std::make_heap(heap, heap + n, greater);
  std::int64_t bits = 0;
  while (n > 1) {
    std::pop_heap(heap, heap + n, greater);
    const std::int64_t a = heap[--n];
    std::pop_heap(heap, heap + n, greater);
    const std::int64_t b = heap[n - 1];
    heap[n - 1] = a + b;
    std::push_heap(heap, heap + n, greater);
    bits += a + b;
  }
  // Less the reserved symbol's own code (at most 16 bits), which is never sent.
  return std::max<std::int64_t>(0, bits - 16);
}

void put(std::string& o, std::initializer_list<std::uint8_t> bytes) {
  for (const auto b : bytes) o.push_back(static_cast<char>(b));
}

void put16(std::string& o, int v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v));
}

unsigned resolve_threads(unsigned threads) {
  return threads ? threads : WorkerPool::default_size();
}

// Pieces of a whole frame per pool thread (see transform_all): enough to even out a
// thread that starts late, few enough that the rows a piece's resize shares with the
// piece above (the filter's reach) are not made twice too often.
constexpr std::size_t kPiecesPerThread = 3;

// Kept tables are used again while they cost at most this much more than the optimal
// ones (in code bits), so a small change recodes only its own rows.
constexpr double kTableSlack = 1.005;

}  // namespace

struct BandedJpegEncoder::Impl {
  explicit Impl(std::shared_ptr<WorkerPool> p) : pool(std::move(p)) {}
  std::shared_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<Compressor>> compressors;  // one per thread, kept between frames
  Frame frame;
  bool in_frame = false;
  std::string file;  // what finish() hands out

  Compressor& compressor(std::size_t i) {
    while (compressors.size() <= i) {
      auto c = std::make_unique<Compressor>();
      if (!create(c.get()))
        throw std::runtime_error(std::string("JPEG encoder: ") + c->err.message);
      c->created = true;
      compressors.push_back(std::move(c));
    }
    return *compressors[i];
  }

  // Returns how many MCUs were made for the first time. Slots may run at once on
  // disjoint pieces.
  std::size_t transform(std::size_t slot, const ConstPixels& image, int mx0, int my0, int mx1,
                        int my1, const std::function<int(int)>* wait_rows);
  void assemble(std::string& o);
};

BandedJpegEncoder::BandedJpegEncoder(unsigned threads)
    : BandedJpegEncoder(std::make_shared<WorkerPool>(resolve_threads(threads))) {}

BandedJpegEncoder::BandedJpegEncoder(std::shared_ptr<WorkerPool> pool)
    : impl_(std::make_unique<Impl>(std::move(pool))) {
  if (!impl_->pool) throw std::invalid_argument("BandedJpegEncoder needs a worker pool");
  impl_->compressor(0);
}

BandedJpegEncoder::~BandedJpegEncoder() = default;

unsigned BandedJpegEncoder::threads() const { return impl_->pool->size(); }

void BandedJpegEncoder::reset() {
  impl_->frame.width = 0;
  impl_->in_frame = false;
}

bool BandedJpegEncoder::begin(int width, int height, int quality) {
  if (width < 1 || height < 1) throw std::invalid_argument("JPEG encoder: empty image");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    throw std::invalid_argument("JPEG encoder: image too large");
  quality = std::clamp(quality, 1, 100);
  Impl& m = *impl_;
  Frame& f = m.frame;
  m.in_frame = true;
  if (f.width == width && f.height == height && f.quality == quality && f.missing == 0) return true;

  f.width = width;
  f.height = height;
  f.quality = quality;
  f.mcus_x = (width + 15) / 16;
  f.mcu_rows = (height + 15) / 16;
  const std::size_t mcus = static_cast<std::size_t>(f.mcus_x) * f.mcu_rows;
  f.rows.resize(static_cast<std::size_t>(f.mcu_rows));
  for (auto& r : f.rows) {
    r.coef.clear();
    r.start.assign(static_cast<std::size_t>(f.mcus_x) + 1, 0);
  }
  f.masks.resize(mcus * kBlocksPerMcu);
  f.made.assign(mcus, 0);
  f.missing = mcus;
  f.counts.resize(static_cast<std::size_t>(f.mcu_rows));
  f.coded.resize(static_cast<std::size_t>(f.mcu_rows));
  f.coded_size.assign(static_cast<std::size_t>(f.mcu_rows), 0);
  f.dirty.assign(static_cast<std::size_t>(f.mcu_rows), 1);
  f.counted.assign(static_cast<std::size_t>(f.mcu_rows), 0);
  for (auto& c : f.counts)
    for (auto& t : c) t.fill(0);
  for (auto& t : f.totals) t.fill(0);
  for (auto& t : f.seen) t.fill(0);
  f.have_tables = false;
  Compressor& c = m.compressor(0);
  if (!quant_tables(&c, quality, f.quant)) {
    f.width = 0;
    throw std::runtime_error(std::string("JPEG encoder: ") + c.err.message);
  }
  return false;
}

std::size_t BandedJpegEncoder::Impl::transform(std::size_t slot, const ConstPixels& image, int mx0,
                                               int my0, int mx1, int my1,
                                               const std::function<int(int)>* wait_rows) {
  Frame& f = frame;
  Compressor& c = compressor(slot);
  const int x0 = mx0 * 16, y0 = my0 * 16;
  const int w = std::min(f.width, mx1 * 16) - x0, h = std::min(f.height, my1 * 16) - y0;
  c.rows.resize(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    c.rows[y] = const_cast<JSAMPROW>(image.data + static_cast<std::size_t>(y0 + y) * image.stride +
                                     static_cast<std::size_t>(x0) * 4);
  c.capture.frame = &f;
  c.capture.mx0 = mx0;
  c.capture.my0 = my0;
  c.capture.cols = mx1 - mx0;
  c.capture.n = 0;
  c.capture.made = 0;
  c.capture.count = mx0 == 0 && mx1 == f.mcus_x;
  if (!compress_piece(&c, w, h, f.quality, wait_rows, y0))
    throw std::runtime_error(std::string("JPEG encoder: ") + c.err.message);
  return c.capture.made;
}

void BandedJpegEncoder::transform(const ConstPixels& image, int mx0, int my0, int mx1, int my1,
                                  const std::function<int(int)>& wait_rows) {
  Impl& m = *impl_;
  Frame& f = m.frame;
  if (!m.in_frame) throw std::logic_error("JPEG encoder: transform without begin");
  if (!image.data || image.width != f.width || image.height != f.height ||
      image.stride < image.width * 4)
    throw std::invalid_argument("JPEG encoder: image does not match the frame begun");
  mx0 = std::max(mx0, 0);
  my0 = std::max(my0, 0);
  mx1 = std::min(mx1, f.mcus_x);
  my1 = std::min(my1, f.mcu_rows);
  if (mx0 >= mx1 || my0 >= my1) return;
  for (int r = my0; r < my1; ++r) {
    f.dirty[static_cast<std::size_t>(r)] = 1;
    f.counted[static_cast<std::size_t>(r)] = 0;
  }
  f.missing -= m.transform(0, image, mx0, my0, mx1, my1, wait_rows ? &wait_rows : nullptr);
}

std::span<const std::uint8_t> BandedJpegEncoder::finish() {
  finish(impl_->file);
  return {reinterpret_cast<const std::uint8_t*>(impl_->file.data()), impl_->file.size()};
}

void BandedJpegEncoder::finish(std::string& out) {
  Impl& m = *impl_;
  Frame& f = m.frame;
  if (!m.in_frame) throw std::logic_error("JPEG encoder: finish without begin");
  if (f.missing) throw std::logic_error("JPEG encoder: finish before every block was made");
  m.in_frame = false;
  WorkerPool& pool = *m.pool;

  std::vector<int> dirty;
  for (int r = 0; r < f.mcu_rows; ++r)
    if (f.dirty[static_cast<std::size_t>(r)]) dirty.push_back(r);
  // Counts of the changed rows, then the totals moved by the difference.
  std::vector<RowCounts> old;
  const bool all = static_cast<int>(dirty.size()) == f.mcu_rows;
  if (!all) {
    old.resize(dirty.size());
    for (std::size_t i = 0; i < dirty.size(); ++i)
      old[i] = f.counts[static_cast<std::size_t>(dirty[i])];
  }
  std::vector<int> uncounted;
  for (const int r : dirty)
    if (!f.counted[static_cast<std::size_t>(r)]) uncounted.push_back(r);
  auto count = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      count_row(f, uncounted[i], f.counts[static_cast<std::size_t>(uncounted[i])]);
  };
  if (uncounted.size() > 4)
    pool.run(uncounted.size(), count);
  else
    count(0, uncounted.size());
  if (all) {
    for (auto& t : f.totals) t.fill(0);
    for (const auto& c : f.counts)
      for (int t = 0; t < 4; ++t)
        for (int s = 0; s < 257; ++s) f.totals[t][s] += c[t][s];
  } else {
    for (std::size_t i = 0; i < dirty.size(); ++i) {
      const RowCounts& now = f.counts[static_cast<std::size_t>(dirty[i])];
      for (int t = 0; t < 4; ++t)
        for (int s = 0; s < 257; ++s)
          f.totals[t][s] +=
              static_cast<std::int64_t>(now[t][s]) - static_cast<std::int64_t>(old[i][t][s]);
    }
  }

  // Keep the tables when they still fit well enough: then only the changed rows are coded.
  bool recode_all = all || !f.have_tables;
  if (!recode_all) {
    // Against the optimum without the 16-bit limit: no more than the limited optimum, so
    // the kept tables never cost more than the slack over the tables we would make.
    const std::int64_t kept = code_bits(f.totals, f.tables);
    std::int64_t best = 0;
    for (int t = 0; t < 4; ++t) best += huffman_bits(f.totals[t]);
    recode_all = kept < 0 || static_cast<double>(kept) > static_cast<double>(best) * kTableSlack;
  }
  for (int t = 0; t < 4; ++t)
    for (int sym = 0; sym < 256; ++sym)
      if (f.totals[t][sym]) f.seen[t][sym] = 1;
  if (recode_all) {
    for (int t = 0; t < 4; ++t) {
      std::array<std::int64_t, 257> freq{};
      for (int sym = 0; sym < 256; ++sym)
        freq[sym] = std::max<std::int64_t>(f.totals[t][sym], f.seen[t][sym]);
      f.tables[t] = optimal_table(freq);
    }
    f.have_tables = true;
    dirty.resize(static_cast<std::size_t>(f.mcu_rows));
    for (int r = 0; r < f.mcu_rows; ++r) dirty[static_cast<std::size_t>(r)] = r;
  }
  // Rows are taken one at a time, not in fixed slices: a busy part of the screen codes
  // slower than a plain one, and fixed halves left one thread waiting for the other.
  std::atomic<std::size_t> next{0};
  auto code = [&](std::size_t, std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < dirty.size();) {
      const auto r = static_cast<std::size_t>(dirty[i]);
      f.coded_size[r] = code_row(f, dirty[i], f.tables, f.coded[r]);
    }
  };
  if (dirty.size() > 2)
    pool.run(pool.size(), code);
  else
    code(0, dirty.size());
  std::fill(f.dirty.begin(), f.dirty.end(), 0);
  std::fill(f.counted.begin(), f.counted.end(), 0);
  m.assemble(out);
}

// Headers, then the rows with restart markers between them.
void BandedJpegEncoder::Impl::assemble(std::string& o) {
  const Frame& f = frame;
  o.clear();
  put(o, {0xFF, 0xD8});                                                           // SOI
  put(o, {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});  // JFIF 1.1
  for (int q = 0; q < 2; ++q) {
    put(o, {0xFF, 0xDB, 0, 67, static_cast<std::uint8_t>(q)});
    for (int k = 0; k < 64; ++k) o.push_back(static_cast<char>(f.quant[q][kNatural[k]]));
  }
  put(o, {0xFF, 0xC0, 0, 17, 8});  // SOF0
  put16(o, f.height);
  put16(o, f.width);
  put(o, {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  for (int t = 0; t < 4; ++t) {
    const Table& tb = f.tables[t];
    put(o, {0xFF, 0xC4});
    put16(o, 2 + 1 + 16 + static_cast<int>(tb.values.size()));
    o.push_back(static_cast<char>(((t % 2) << 4) | (t / 2)));  // class (0 DC, 1 AC), id
    o.append(reinterpret_cast<const char*>(tb.bits + 1), 16);
    o.append(reinterpret_cast<const char*>(tb.values.data()), tb.values.size());
  }
  if (f.mcu_rows > 1) {
    put(o, {0xFF, 0xDD, 0, 4});  // DRI: one row of MCUs
    put16(o, f.mcus_x);
  }
  put(o, {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});  // SOS
  std::size_t total = o.size() + 2;
  for (int r = 0; r < f.mcu_rows; ++r) total += f.coded_size[static_cast<std::size_t>(r)] + 2;
  o.reserve(total);
  for (int r = 0; r < f.mcu_rows; ++r) {
    if (r) put(o, {0xFF, static_cast<std::uint8_t>(0xD0 + (r - 1) % 8)});
    o.append(reinterpret_cast<const char*>(f.coded[static_cast<std::size_t>(r)].data()),
             f.coded_size[static_cast<std::size_t>(r)]);
  }
  put(o, {0xFF, 0xD9});  // EOI
}

void BandedJpegEncoder::transform_all(const ConstPixels& image,
                                      const std::function<void(unsigned, int, int)>& prepare) {
  Impl& m = *impl_;
  Frame& f = m.frame;
  if (!m.in_frame) throw std::logic_error("JPEG encoder: transform without begin");
  if (!image.data || image.width != f.width || image.height != f.height ||
      image.stride < image.width * 4)
    throw std::invalid_argument("JPEG encoder: image does not match the frame begun");
  // Pieces of whole MCU rows, a few per thread, taken in turn by whichever thread is free
  // (each through its own compressor): a thread that woke late, or ran slower, leaves
  // more of the frame to the others instead of making them wait.
  const std::size_t slots =
      std::min<std::size_t>(m.pool->size(), static_cast<std::size_t>(f.mcu_rows));
  const std::size_t parts =
      slots == 1
          ? 1
          : std::min<std::size_t>(slots * kPiecesPerThread, static_cast<std::size_t>(f.mcu_rows));
  for (std::size_t i = 0; i < slots; ++i) m.compressor(i);
  std::fill(f.dirty.begin(), f.dirty.end(), 1);
  std::fill(f.counted.begin(), f.counted.end(), 0);
  std::vector<std::string> errors(parts);
  std::vector<std::size_t> made(parts, 0);
  auto piece = [&](std::size_t slot, std::size_t i) {
    const int r0 = static_cast<int>(f.mcu_rows * i / parts),
              r1 = static_cast<int>(f.mcu_rows * (i + 1) / parts);
    const int y_end = std::min(f.height, r1 * 16);
    int ready = r0 * 16;
    bool failed = false;
    const std::function<int(int)> wait_rows = [&](int n) {
      if (n > ready) {
        // Whole MCU rows at a time: what libjpeg takes next. A failure must not unwind
        // through libjpeg's compressor mid-image: the rest goes through as it is, and
        // the piece fails afterwards.
        const int upto = failed ? y_end : std::min(y_end, std::max(n, ready + 16));
        if (!failed) {
          try {
            prepare(static_cast<unsigned>(slot), ready, upto);
          } catch (const std::exception& e) {
            errors[i] = std::string("JPEG encoder: rows not made: ") + e.what();
            failed = true;
          }
        }
        ready = failed ? y_end : upto;
      }
      return ready;
    };
    try {
      made[i] = m.transform(slot, image, 0, r0, f.mcus_x, r1, prepare ? &wait_rows : nullptr);
    } catch (const std::exception& e) {
      if (errors[i].empty()) errors[i] = e.what();
    }
  };
  std::atomic<std::size_t> next{0};
  auto take = [&](std::size_t slot) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts;) piece(slot, i);
  };
  if (slots == 1) {
    take(0);
  } else {
    m.pool->run(slots, [&](std::size_t b, std::size_t e) {
      for (std::size_t slot = b; slot < e; ++slot) take(slot);
    });
  }
  for (const std::size_t n : made) f.missing -= n;
  for (const auto& e : errors)
    if (!e.empty()) {
      reset();
      throw std::runtime_error(e);
    }
}

std::span<const std::uint8_t> BandedJpegEncoder::encode_bgrx(const ConstPixels& image,
                                                             int quality) {
  if (!image.data || image.width < 1 || image.height < 1 || image.stride < image.width * 4)
    throw std::invalid_argument("JPEG encoder: empty image or stride shorter than a row");
  reset();
  begin(image.width, image.height, quality);
  transform_all(image, {});
  return finish();
}

}  // namespace quorvel::image
