#include "work_places.hpp"

#include <thread>

#include "fault_text.hpp"
#include "pelnara/base/console.hpp"

namespace pelnara::engine::http {

namespace console = base::console;

void WorkPlaces::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
  ++in_use_;
  if (in_use_ > peak_) peak_ = in_use_;
}

void WorkPlaces::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
    --in_use_;
  }
  freed_.notify_one();
}

std::size_t WorkPlaces::in_use_peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void WorkPlaces::start_job(std::function<void()> job) {
  std::thread([this, job = std::move(job)] {
    // Declared outside the try block, so the place is given back only after a fault has been
    // written out.
    Place place(*this);
    try {
      job();
    } catch (...) {
      console::err_line("ERROR:    Exception in background job");
      console::err_line(current_fault_text());
    }
  }).detach();
}

WorkPlaces& work_places() {
  static WorkPlaces places(kWorkPlaceCount);
  return places;
}

}  // namespace pelnara::engine::http
