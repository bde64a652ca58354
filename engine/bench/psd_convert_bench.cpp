// One convert_psd call, as the conversion task makes it:
// psd_convert_bench <file.psd> <output folder> [format]
// Prints the result record; exits 1 when the conversion failed.
#include <iostream>

#include "core/psdConverter.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: psd_convert_bench <file.psd> <output folder> [format]\n";
    return 2;
  }
  const auto result = pelnara::engine::psdConverter::convert_psd(argv[1], argv[2], argc == 4 ? argv[3] : "jpg");
  std::cout << result.dump() << '\n';
  return result["status"] == "success" ? 0 : 1;
}
