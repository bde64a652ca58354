// Makes the thumbnails of one folder as the get_thumbnails command does (12
// photos in flight, each on a thread of its own): thumbnail_bench <folder>
#include <iostream>
#include <thread>

#include "lib/thumbnails.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: thumbnail_bench <photo folder>\n";
    return 2;
  }
  auto reply =
      pelnara::lib::get_thumbnails(argv[1], [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  if (!reply) {
    std::cerr << reply.error() << "\n";
    return 1;
  }
  std::cout << reply->size() << " photos\n";
  return 0;
}
