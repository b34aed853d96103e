/*
 * Implements the sharded counters declared in Metrics.h. Each thread is given a shard number once,
 * on its first count, and every later add goes into that shard; reading walks all shards with
 * relaxed loads and sums them. The process-wide counters sit in one function-local static built on
 * first use. TRequestStats turns a status and a duration into array slots and adds one to each in
 * the caller's shard.
 */
#include "base/Metrics.h"

#include <algorithm>

namespace velmora {

namespace {

// Round-robin source of shard numbers: with 8 shards the ninth thread to count shares shard 0 with
// the first.
std::atomic<std::size_t> next_shard{0};

struct TProcessMetrics {
  TCounter bytes_in;
  TCounter bytes_out;
  TCounter mails_sent;
  TCounter mails_failed;
  TCounter backups_run;
  TCounter backups_failed;
};

TProcessMetrics& Process() {
  static TProcessMetrics metrics;
  return metrics;
}

// Linear search of the 12 counted statuses; any other, e.g. 418, yields 12, the extra last slot
// that stands for kOtherStatus.
std::size_t StatusSlot(int status) {
  const auto* found = std::find(kCountedStatuses.begin(), kCountedStatuses.end(), status);
  return static_cast<std::size_t>(found - kCountedStatuses.begin());  // size() for the rest
}

// lower_bound makes each bound inclusive: 1,000,000 ns (0.001 s) lands in slot 1, and anything
// above 10 s gives 14, the unbounded bucket.
std::size_t LatencySlot(std::uint64_t nanoseconds) {
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  const auto* found = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  return static_cast<std::size_t>(found - kLatencyBounds.begin());
}

}  // namespace

std::size_t MetricShard() {
  // Fixed for the thread's life once its first call has run.
  thread_local const std::size_t shard =
      next_shard.fetch_add(1, std::memory_order_relaxed) % kMetricShards;
  return shard;
}

std::uint64_t TCounter::Value() const {
  std::uint64_t sum = 0;
  for (const TShard& shard : shards_) sum += shard.value.load(std::memory_order_relaxed);
  return sum;
}

void TRequestStats::Record(int status, std::uint64_t nanoseconds) {
  TShard& shard = shards_[MetricShard()];
  shard.by_status[StatusSlot(status)].fetch_add(1, std::memory_order_relaxed);
  shard.buckets[LatencySlot(nanoseconds)].fetch_add(1, std::memory_order_relaxed);
  shard.nanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
}

// Shards are summed one by one without a lock, so requests recorded meanwhile can make nanoseconds
// or by_status disagree slightly with count.
TRequestStats::TSnapshot TRequestStats::Read() const {
  TSnapshot snapshot;
  for (const TShard& shard : shards_) {
    for (std::size_t i = 0; i < snapshot.by_status.size(); ++i) {
      snapshot.by_status[i] += shard.by_status[i].load(std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < snapshot.buckets.size(); ++i) {
      snapshot.buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
    }
    snapshot.nanoseconds += shard.nanoseconds.load(std::memory_order_relaxed);
  }
  // The count is the buckets' sum, so that it always agrees with them.
  for (std::uint64_t bucket : snapshot.buckets) snapshot.count += bucket;
  return snapshot;
}

namespace Metrics {

void AddBytesIn(std::uint64_t bytes) { Process().bytes_in.Add(bytes); }
void AddBytesOut(std::uint64_t bytes) { Process().bytes_out.Add(bytes); }
void MailSent() { Process().mails_sent.Add(); }
void MailFailed() { Process().mails_failed.Add(); }
void BackupRun() { Process().backups_run.Add(); }
void BackupFailed() { Process().backups_failed.Add(); }

TProcessCounters Read() {
  TProcessMetrics& metrics = Process();
  TProcessCounters counters;
  counters.bytes_in = metrics.bytes_in.Value();
  counters.bytes_out = metrics.bytes_out.Value();
  counters.mails_sent = metrics.mails_sent.Value();
  counters.mails_failed = metrics.mails_failed.Value();
  counters.backups_run = metrics.backups_run.Value();
  counters.backups_failed = metrics.backups_failed.Value();
  return counters;
}

}  // namespace Metrics

}  // namespace velmora
