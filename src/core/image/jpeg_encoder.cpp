/*
 * Compresses a BGRX image to a JPEG in memory, reusing one libjpeg compressor. encode_bgrx checks
 * the image, builds a table of row pointers and hands it to compress, which runs libjpeg from
 * settings to finish. A libjpeg failure there jumps back into compress, comes out as false and is
 * thrown by encode_bgrx.
 */
#include "core/image/jpeg_encoder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image/jpeg_common.hpp"

namespace quorvel::image {

namespace {

// The one plain function that calls libjpeg for an image: only trivially destructible
// state lives in its frame, so the longjmp out of libjpeg is safe.
bool compress(jpeg_compress_struct* cinfo, detail::JpegErrors* err, JSAMPROW* rows, int width,
              int height, int quality) {
  if (setjmp(err->jump)) {
    // Returns the compressor to idle but keeps it allocated, so the next image can start on it.
    jpeg_abort_compress(cinfo);
    return false;
  }
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRX;
  // Needs in_color_space set first, and resets optimize_coding, so that flag is set afterwards.
  jpeg_set_defaults(cinfo);  // YCbCr with 2x2 luma sampling: 4:2:0
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->optimize_coding = TRUE;
  jpeg_start_compress(cinfo, TRUE);
  // One call takes all rows, since the destination grows instead of suspending.
  jpeg_write_scanlines(cinfo, rows, static_cast<JDIMENSION>(height));
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

struct JpegEncoder::Impl {
  jpeg_compress_struct cinfo{};
  detail::JpegErrors err{};
  detail::VectorDestination dest{};
  std::vector<JSAMPROW> rows;
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  detail::install_errors(reinterpret_cast<j_common_ptr>(&m.cinfo), m.err);
  // This jump target is for jpeg_create_compress; compress sets its own for each image.
  if (setjmp(m.err.jump)) throw std::runtime_error(std::string("JPEG encoder: ") + m.err.message);
  jpeg_create_compress(&m.cinfo);
  detail::install_destination(&m.cinfo, m.dest);
}

JpegEncoder::~JpegEncoder() { jpeg_destroy_compress(&impl_->cinfo); }

std::span<const std::uint8_t> JpegEncoder::encode_bgrx(const ConstPixels& image, int quality) {
  if (!image.data || image.stride < image.width * 4)
    throw std::invalid_argument("JPEG encoder: empty image or stride shorter than a row");
  if (image.width < 1 || image.height < 1) throw std::invalid_argument("JPEG encoder: empty image");
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    throw std::invalid_argument("JPEG encoder: image too large");
  Impl& m = *impl_;
  m.rows.resize(static_cast<std::size_t>(image.height));
  // Rows point into the caller's pixels without a copy; the cast only meets libjpeg's non-const
  // type, as compression just reads them.
  for (int y = 0; y < image.height; ++y)
    m.rows[y] = const_cast<JSAMPROW>(image.data + static_cast<std::size_t>(y) * image.stride);
  if (!compress(&m.cinfo, &m.err, m.rows.data(), image.width, image.height,
                std::clamp(quality, 1, 100)))
    throw std::runtime_error(std::string("JPEG encoder: ") + m.err.message);
  return {m.dest.buffer.data(), m.dest.used};
}

}  // namespace quorvel::image
