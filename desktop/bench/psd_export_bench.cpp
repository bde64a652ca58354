// Runs one export, as the command would: psd_export_bench <psd> <folder> <format>
#include <iostream>

#include "converter/psd_export.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: psd_export_bench <psd> <output folder> <format>\n";
    return 2;
  }
  auto written = pelnara::converter::export_psd_to_image(argv[1], argv[2], argv[3]);
  if (!written) {
    std::cerr << written.error() << "\n";
    return 1;
  }
  std::cout << *written << "\n";
  return 0;
}
