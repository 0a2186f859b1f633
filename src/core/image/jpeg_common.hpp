// libjpeg plumbing shared by the encoders: the error manager and a growing destination.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace quorvel::image::detail {

// libjpeg reports fatal errors through error_exit, which must not return. A C++ exception
// thrown through libjpeg's C frames is undefined, so error_exit longjmps back to the plain
// function that called libjpeg (only trivially destructible state lives in such frames),
// and the C++ side throws from there with message.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Points cinfo at errors: fatal errors longjmp to errors.jump; warnings are dropped (not
// worth a log line per frame).
void install_errors(jpeg_common_struct* cinfo, JpegErrors& errors);

// A memory destination over a vector kept between images, grown (doubling) as libjpeg
// needs room; jpeg_mem_dest would drop a caller's buffer whenever it has to grow it.
// After jpeg_finish_compress, buffer[0, used) holds the file.
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t> buffer;
  std::size_t used = 0;
};

void install_destination(jpeg_compress_struct* cinfo, VectorDestination& dest);

}  // namespace quorvel::image::detail
