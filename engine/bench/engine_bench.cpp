// Signed round trips to the Engine's /get-projects, each on a new connection
// as the desktop program makes them: nonces taken as the desktop takes them
// (the later of the clock's milliseconds and the last nonce plus one, under
// one lock for the process) and a replay refusal resent with a fresh nonce,
// up to kReplayResends times. Latency of one client, then throughput and
// worst latency with 8 concurrent clients. Only answered requests (200)
// count; each run prints how many answered requests needed how many resends
// and the last replies of the failed ones.
//
// Above 1000 requests a second the nonces run ahead of the clock, and the
// Engine refuses a nonce more than kMaxNonceLead (5 minutes) ahead: at
// 10,000 to 15,000 requests a second an 8-client run of more than 20 to 30 s ends in
// "Invalid Security Parameters", as the desktop's requests would.
//
//   build/engine/bench/engine_bench [sequential-requests] [seconds-of-8-client-run] [cpus]
//
// With `cpus` (a count), the clients and the Engine are pinned to the same
// first `cpus` CPUs this process may use.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/crypto.hpp"
#include "pelnara/testing/engine_process.hpp"
#include "side_by_side.hpp"

using namespace pelnara::testing;
namespace bench = pelnara::engine::bench;
using Clock = std::chrono::steady_clock;

namespace {

std::string next_nonce() {
  static std::mutex mutex;
  static std::int64_t last = 0;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::lock_guard lock(mutex);
  last = std::max(now, last + 1);
  return std::to_string(last);
}

// Requests by the number of resends they needed; the last place counts those
// still refused after kReplayResends resends.
using Resends = std::array<std::atomic<int>, kReplayResends + 2>;

// Failed requests by their last reply ("403 Bridge Signature Mismatch").
std::mutex g_failures_mutex;
std::map<std::string, int> g_failures;

bool one_request(std::uint16_t port, double& micros, Resends& resends) {
  auto start = Clock::now();
  auto sent = signed_request(port, "GET", "get-projects", next_nonce);
  micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const bool refused = sent.reply.status == 403 && sent.resends == kReplayResends;
  if (sent.reply.status == 200) {
    ++resends[sent.resends];
    return true;
  }
  if (refused) ++resends[kReplayResends + 1];
  auto body = nlohmann::json::parse(sent.reply.body, nullptr, false);
  const std::string detail = body.is_object() && body["detail"].is_string() ? body["detail"].get<std::string>() : "";
  std::lock_guard lock(g_failures_mutex);
  ++g_failures[std::to_string(sent.reply.status) + (detail.empty() ? "" : " " + detail)];
  return false;
}

std::string failure_replies() {
  std::lock_guard lock(g_failures_mutex);
  std::string text;
  for (const auto& [reply, n] : g_failures) text += (text.empty() ? "" : ", ") + std::to_string(n) + " x " + reply;
  g_failures.clear();
  return text.empty() ? "none" : text;
}

std::string resend_counts(Resends& resends) {
  std::string text;
  for (std::size_t i = 0; i < resends.size(); ++i) {
    const int n = resends[i].exchange(0);
    if (n == 0) continue;
    text += (text.empty() ? "" : ", ") + std::to_string(n) +
            (i == resends.size() - 1 ? " still refused" : " with " + std::to_string(i));
  }
  return text;
}

// Takes the samples by value so sorting does not disturb the caller's order. The 0.5 rounds to the
// nearest rank: for 5000 samples p = 0.99 gives 0.99 * 4999 + 0.5 = 4949.51, so index 4949 of the
// sorted values.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int sequential = argc > 1 ? std::atoi(argv[1]) : 5000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int cpus = argc > 3 ? std::atoi(argv[3]) : 0;
  if (cpus > 0) {
    auto allowed = bench::allowed_cpus();
    allowed.resize(std::min<std::size_t>(allowed.size(), static_cast<std::size_t>(cpus)));
    if (!bench::pin_to(allowed)) {
      std::fprintf(stderr, "cannot pin to %d CPUs\n", cpus);
      return 1;
    }
  }
  std::printf("CPUs %s (clients and Engine alike), load %s at start\n", bench::cpu_list(bench::allowed_cpus()).c_str(),
              bench::load_average().c_str());
  auto appdata = std::filesystem::temp_directory_path() /
                 ("pelnara-bench-" + pelnara::base::hex_lower(pelnara::base::random_bytes(6)));
  std::filesystem::create_directories(appdata);
  int status = 0;
  {
    EngineProcess engine(PELNARA_ENGINE_BINARY, appdata);
    if (!engine.wait_running()) {
      std::fprintf(stderr, "engine did not start:\n%s\n", engine.error_output().c_str());
      return 1;
    }
    const auto port = engine.port();
    Resends resends{};

    for (int i = 0; i < 200; ++i) {  // warm-up
      double ignored;
      one_request(port, ignored, resends);
    }
    resend_counts(resends);
    failure_replies();
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(sequential));
    int failures = 0;
    for (int i = 0; i < sequential; ++i) {
      double us;
      if (!one_request(port, us, resends)) ++failures;
      latencies.push_back(us);
    }
    std::printf("one client, %d signed requests, new connection each:\n", sequential);
    std::printf("  median %.0f us, p99 %.0f us, max %.0f us, failures %d\n", percentile(latencies, 0.5),
                percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()), failures);
    std::printf("  requests by resends: %s\n", resend_counts(resends).c_str());
    std::printf("  failed replies: %s\n", failure_replies().c_str());

    std::atomic<bool> stop{false};
    std::mutex merge;
    std::vector<double> all;
    std::atomic<int> errors{0};
    std::vector<std::thread> clients;
    auto started = Clock::now();
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        std::vector<double> mine;
        while (!stop) {
          double us;
          if (!one_request(port, us, resends)) ++errors;
          mine.push_back(us);
        }
        std::lock_guard lock(merge);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    double worst = *std::max_element(all.begin(), all.end());
    std::printf("8 clients for %d s, %zu requests:\n", seconds, all.size());
    std::printf("  %.0f requests/s, median %.0f us, p99 %.0f us, max %.0f us, failures %d\n",
                static_cast<double>(all.size() - static_cast<std::size_t>(errors.load())) / elapsed,
                percentile(all, 0.5), percentile(all, 0.99), worst, errors.load());
    std::printf("  requests by resends: %s\n", resend_counts(resends).c_str());
    std::printf("  failed replies: %s\n", failure_replies().c_str());
    if (percentile(latencies, 0.5) >= 1000.0 || worst >= 1e6 || failures || errors) status = 2;
  }
  std::printf("load %s at end\n", bench::load_average().c_str());
  std::filesystem::remove_all(appdata);
  return status;
}
