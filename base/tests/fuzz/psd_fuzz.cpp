// Any byte string: open it as a PSD and stream every row in every format.
#include <cstdint>
#include <vector>

#include "pelnara/base/psd.hpp"

using namespace pelnara::base::psd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (PixelFormat format : {PixelFormat::native, PixelFormat::rgb, PixelFormat::rgba}) {
    MemorySource source({data, size});
    auto reader = CompositeReader::open(source);
    if (!reader) return 0;
    std::vector<std::uint8_t> row(reader->row_bytes(format));
    while (reader->rows_read() < reader->info().height)
      if (!reader->read_row(row, format)) break;
  }
  return 0;
}
