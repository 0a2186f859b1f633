#include "core/image/jpeg_encoder.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace quorvel::image {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return. A C++ exception
// thrown through libjpeg's C frames is undefined, so error_exit longjmps back to the one
// plain function below that called libjpeg, and the C++ side throws from there.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

extern "C" void on_output_message(j_common_ptr) {}  // warnings are not worth a log line per frame

// Growing memory destination over a vector that lives as long as the encoder.
struct Destination {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* buffer;
  std::size_t used;
};

bool grow(Destination* d) noexcept {
  try {
    d->buffer->resize(std::max<std::size_t>(d->buffer->size() * 2, 64 * 1024));
  } catch (...) {
    return false;
  }
  return true;
}

extern "C" void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  if (d->buffer->size() < 64 * 1024 && !grow(d)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->used = 0;
  d->pub.next_output_byte = d->buffer->data();
  d->pub.free_in_buffer = d->buffer->size();
}

extern "C" boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  // libjpeg asks for more room only when the buffer is full.
  const std::size_t used = d->buffer->size();
  if (!grow(d)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = d->buffer->data() + used;
  d->pub.free_in_buffer = d->buffer->size() - used;
  return TRUE;
}

extern "C" void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->used = d->buffer->size() - d->pub.free_in_buffer;
}

// Each libjpeg call goes through one of these plain functions: only trivially
// destructible state lives in their frames, so the longjmp out of libjpeg is safe.
bool start(jpeg_compress_struct* cinfo, ErrorManager* err, int width, int height, int quality) {
  if (setjmp(err->jump)) {
    jpeg_abort_compress(cinfo);
    return false;
  }
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(cinfo);  // YCbCr with 2x2 luma sampling: 4:2:0
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->optimize_coding = TRUE;
  jpeg_start_compress(cinfo, TRUE);
  return true;
}

bool write(jpeg_compress_struct* cinfo, ErrorManager* err, JSAMPROW* rows, int count) {
  if (setjmp(err->jump)) {
    jpeg_abort_compress(cinfo);
    return false;
  }
  JDIMENSION done = 0;
  while (done < static_cast<JDIMENSION>(count)) {
    const JDIMENSION n = jpeg_write_scanlines(cinfo, rows + done, static_cast<JDIMENSION>(count) - done);
    if (n == 0) break;  // more rows than the image has; finish reports the mismatch
    done += n;
  }
  return true;
}

bool end(jpeg_compress_struct* cinfo, ErrorManager* err) {
  if (setjmp(err->jump)) {
    jpeg_abort_compress(cinfo);
    return false;
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

struct JpegEncoder::Impl {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  Destination dest{};
  std::vector<std::uint8_t> buffer;
  std::vector<JSAMPROW> rows;
  bool active = false;
  int width = 0;
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.cinfo.err = jpeg_std_error(&m.err.pub);
  m.err.pub.error_exit = on_error_exit;
  m.err.pub.output_message = on_output_message;
  if (setjmp(m.err.jump)) throw std::runtime_error(std::string("JPEG encoder: ") + m.err.message);
  jpeg_create_compress(&m.cinfo);
  m.dest.pub.init_destination = dest_init;
  m.dest.pub.empty_output_buffer = dest_empty;
  m.dest.pub.term_destination = dest_term;
  m.dest.buffer = &m.buffer;
  m.cinfo.dest = &m.dest.pub;
}

JpegEncoder::~JpegEncoder() { jpeg_destroy_compress(&impl_->cinfo); }

std::span<const std::uint8_t> JpegEncoder::encode_bgrx(const ConstPixels& image, int quality) {
  if (!image.data || image.stride < image.width * 4)
    throw std::invalid_argument("JPEG encoder: empty image or stride shorter than a row");
  begin_bgrx(image.width, image.height, quality);
  write_rows(image.data, image.height, image.stride);
  return finish();
}

void JpegEncoder::begin_bgrx(int width, int height, int quality) {
  Impl& m = *impl_;
  if (m.active) {
    jpeg_abort_compress(&m.cinfo);
    m.active = false;
  }
  if (width < 1 || height < 1) throw std::invalid_argument("JPEG encoder: empty image");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    throw std::invalid_argument("JPEG encoder: image too large");
  if (!start(&m.cinfo, &m.err, width, height, std::clamp(quality, 1, 100)))
    throw std::runtime_error(std::string("JPEG encoder: ") + m.err.message);
  m.active = true;
  m.width = width;
}

void JpegEncoder::write_rows(const std::uint8_t* rows, int count, int stride) {
  Impl& m = *impl_;
  if (!m.active) throw std::logic_error("JPEG encoder: write_rows without begin_bgrx");
  if (!rows || count < 0 || stride < m.width * 4) {
    jpeg_abort_compress(&m.cinfo);
    m.active = false;
    throw std::invalid_argument("JPEG encoder: no rows or stride shorter than a row");
  }
  if (static_cast<long long>(m.cinfo.next_scanline) + count > m.cinfo.image_height) {
    jpeg_abort_compress(&m.cinfo);
    m.active = false;
    throw std::invalid_argument("JPEG encoder: more rows than the image has");
  }
  m.rows.resize(static_cast<std::size_t>(count));
  for (int y = 0; y < count; ++y) m.rows[y] = const_cast<JSAMPROW>(rows + static_cast<std::size_t>(y) * stride);
  if (!write(&m.cinfo, &m.err, m.rows.data(), count)) {
    m.active = false;
    throw std::runtime_error(std::string("JPEG encoder: ") + m.err.message);
  }
}

std::span<const std::uint8_t> JpegEncoder::finish() {
  Impl& m = *impl_;
  if (!m.active) throw std::logic_error("JPEG encoder: finish without begin_bgrx");
  m.active = false;
  if (m.cinfo.next_scanline < m.cinfo.image_height) {
    jpeg_abort_compress(&m.cinfo);
    throw std::runtime_error("JPEG encoder: image ended before its last row");
  }
  if (!end(&m.cinfo, &m.err)) throw std::runtime_error(std::string("JPEG encoder: ") + m.err.message);
  return {m.buffer.data(), m.dest.used};
}

}  // namespace quorvel::image
