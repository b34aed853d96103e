#pragma once
// Counters for monitoring, cheap enough for every request: adding is one
// relaxed atomic add into a cache line that belongs to a few threads only
// (the calling thread's shard); reading sums the shards and may be a little
// behind the adds of other threads. No locks.
//
// Two kinds: the process-wide counters below (bytes, mails, backups), which
// any layer adds to through the Metrics functions, and TRequestStats, one
// per command, owned by whoever counts the command's requests (the
// dispatcher).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora {

// Shards per counter. Threads are spread over them in the order they first
// count; more shards than processors gains nothing.
inline constexpr std::size_t kMetricShards = 8;

// The shard of the calling thread, 0 .. kMetricShards - 1.
std::size_t MetricShard();

// A monotonic count added to from any thread.
class TCounter {
 public:
  void Add(std::uint64_t amount = 1) {
    shards_[MetricShard()].value.fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t Value() const;

 private:
  struct alignas(64) TShard {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<TShard, kMetricShards> shards_;
};

// Upper bounds of the latency buckets, in seconds (each bucket counts the
// requests that took at most its bound); a last, unbounded bucket follows.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// HTTP statuses counted each on its own; any other status counts as
// kOtherStatus.
inline constexpr std::array<int, 12> kCountedStatuses = {200, 206, 304, 400, 401, 403,
                                                         404, 405, 413, 416, 500, 503};
inline constexpr int kOtherStatus = 0;

// Requests of one command: how many by HTTP status, and how long they took.
class TRequestStats {
 public:
  // One finished request: its answer's status and the time it took.
  void Record(int status, std::uint64_t nanoseconds);

  struct TSnapshot {
    // Parallel to kCountedStatuses, then kOtherStatus last.
    std::array<std::uint64_t, kCountedStatuses.size() + 1> by_status{};
    // Non-cumulative: bucket i counts requests above bound i - 1 and at most
    // bound i; the last one those above every bound.
    std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};
    std::uint64_t count = 0;
    std::uint64_t nanoseconds = 0;  // summed over every request
  };
  TSnapshot Read() const;

 private:
  struct alignas(64) TShard {
    std::array<std::atomic<std::uint64_t>, kCountedStatuses.size() + 1> by_status{};
    std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets{};
    std::atomic<std::uint64_t> nanoseconds{0};
  };
  std::array<TShard, kMetricShards> shards_;
};

// The process-wide counters. Any thread, any time (also before and after
// the server runs).
namespace Metrics {

// Bytes read from and written to HTTP clients (headers and bodies).
void AddBytesIn(std::uint64_t bytes);
void AddBytesOut(std::uint64_t bytes);
// One mail handed to the SMTP server / one send that failed (refused
// before sending, or refused or broken off by the server).
void MailSent();
void MailFailed();
// One database backed up by the daily backup / one of them that failed
// (nothing archived, or the dumps kept).
void BackupRun();
void BackupFailed();

struct TProcessCounters {
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t mails_sent = 0;
  std::uint64_t mails_failed = 0;
  std::uint64_t backups_run = 0;
  std::uint64_t backups_failed = 0;
};
TProcessCounters Read();

}  // namespace Metrics

}  // namespace velmora
