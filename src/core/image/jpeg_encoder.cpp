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

// Only trivially destructible state lives in this frame, so longjmp out of libjpeg is safe.
bool compress(jpeg_compress_struct* cinfo, ErrorManager* err, JSAMPROW* rows, int width, int height,
              int quality) {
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
  while (cinfo->next_scanline < cinfo->image_height)
    jpeg_write_scanlines(cinfo, rows + cinfo->next_scanline, cinfo->image_height - cinfo->next_scanline);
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
  if (!image.data || image.width < 1 || image.height < 1 || image.stride < image.width * 4)
    throw std::invalid_argument("JPEG encoder: empty image or stride shorter than a row");
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    throw std::invalid_argument("JPEG encoder: image too large");
  Impl& m = *impl_;
  m.rows.resize(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    m.rows[y] = const_cast<JSAMPROW>(image.data + static_cast<std::size_t>(y) * image.stride);
  if (!compress(&m.cinfo, &m.err, m.rows.data(), image.width, image.height, std::clamp(quality, 1, 100)))
    throw std::runtime_error(std::string("JPEG encoder: ") + m.err.message);
  return {m.buffer.data(), m.dest.used};
}

}  // namespace quorvel::image
