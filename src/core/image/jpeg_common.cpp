/*
 * Adapts libjpeg's C callbacks to a reusable vector and a longjmp error exit. For each image
 * dest_init rewinds the buffer, dest_empty enlarges it whenever it fills, and dest_term records
 * the final length.
 */
#include "core/image/jpeg_common.hpp"

#include <algorithm>

#include <jerror.h>

namespace quorvel::image::detail {

namespace {

extern "C" void on_error_exit(j_common_ptr cinfo) {
  // Valid only while pub stays the first member of JpegErrors; the same holds for
  // VectorDestination below.
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

extern "C" void on_output_message(j_common_ptr) {}

bool grow(VectorDestination* d) noexcept {
  try {
    // Sizes run 0, 64 KiB, 128 KiB and so on; resize keeps the bytes written but may move them, so
    // callers must set next_output_byte again.
    d->buffer.resize(std::max<std::size_t>(d->buffer.size() * 2, 64 * 1024));
  } catch (...) {
    return false;  // out of memory: libjpeg's error path ends the frame (no throw through C)
  }
  return true;
}

extern "C" void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  if (d->buffer.size() < 64 * 1024 && !grow(d)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->used = 0;
  d->pub.next_output_byte = d->buffer.data();
  d->pub.free_in_buffer = d->buffer.size();
}

extern "C" boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  // libjpeg asks for more room only when the buffer is full.
  const std::size_t used = d->buffer.size();
  if (!grow(d)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  // After growth from 65536 to 131072, writing resumes at offset 65536 with 65536 bytes free.
  d->pub.next_output_byte = d->buffer.data() + used;
  d->pub.free_in_buffer = d->buffer.size() - used;
  return TRUE;
}

extern "C" void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  d->used = d->buffer.size() - d->pub.free_in_buffer;
}

}  // namespace

void install_errors(jpeg_common_struct* cinfo, JpegErrors& errors) {
  // jpeg_std_error fills in every handler, so the overrides must follow it.
  cinfo->err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = on_error_exit;
  errors.pub.output_message = on_output_message;
  errors.message[0] = 0;
}

void install_destination(jpeg_compress_struct* cinfo, VectorDestination& dest) {
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_empty;
  dest.pub.term_destination = dest_term;
  cinfo->dest = &dest.pub;
}

}  // namespace quorvel::image::detail
