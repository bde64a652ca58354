// The 40 places shared by synchronous endpoints, synchronous request checks
// and background jobs. It is a counting semaphore in front of the work, not a
// thread pool: requests are served on their own connection threads, so
// inline handlers (the bridge check, polling endpoints) never queue behind
// slow synchronous work.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace pelnara::engine::http {

class WorkPlaces {
 public:
  explicit WorkPlaces(std::size_t count) : free_(count) {}

  // Holds one place for its lifetime; waits while all places are taken.
  class Place {
   public:
    explicit Place(WorkPlaces& places) : places_(places) { places_.acquire(); }
    ~Place() { places_.release(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    WorkPlaces& places_;
  };

  // Runs `job` on a thread of its own once it holds a place. A fault of the
  // job is written to the error output and ends only the job.
  void start_job(std::function<void()> job);

  std::size_t in_use_peak() const;

 private:
  void acquire();
  void release();

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t free_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
};

inline constexpr std::size_t kWorkPlaceCount = 40;

// The process-wide places (kWorkPlaceCount of them).
WorkPlaces& work_places();

}  // namespace pelnara::engine::http
