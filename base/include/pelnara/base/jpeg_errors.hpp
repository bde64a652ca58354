// libjpeg reports errors by longjmp: the error manager every libjpeg user
// installs keeps the formatted text and the jump target.
#pragma once
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace pelnara::base {

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Points `info.err` at `error`: failures jump to error.jump, warnings are
// dropped.
void install_jpeg_errors(jpeg_common_struct& info, JpegError& error);

}  // namespace pelnara::base
