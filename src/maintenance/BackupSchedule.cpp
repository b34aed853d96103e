/*
 * Converts wall-clock moments and configured text to milliseconds since local midnight, decides
 * when the daily backup is due, and formats local-time stamps for backup file names. BackupDue
 * passes the tick's TimeOfDayMs and the parsed backup time to InBackupWindow, then requires a gap
 * of 12 hours since the last run.
 */
#include "maintenance/BackupSchedule.h"

#include <cstdio>
#include <ctime>

namespace velmora {

namespace {

// localtime_r writes into the caller's struct rather than shared storage; its result is unchecked,
// so a failed conversion returns the zeroed fields.
std::tm LocalTime(TClockTime moment) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

// One or two digits at `text[*i]`, advancing `*i`; -1 when there is none.
int Digits(std::string_view text, std::size_t* i, std::size_t max_digits) {
  int value = 0;
  std::size_t count = 0;
  while (*i < text.size() && count < max_digits && text[*i] >= '0' && text[*i] <= '9') {
    value = value * 10 + (text[*i] - '0');
    ++*i;
    ++count;
  }
  return count == 0 ? -1 : value;
}

}  // namespace

// Hours take one or two digits, minutes and seconds exactly two; for example "7:05:30" gives
// ((7*60+5)*60+30)*1000 = 25,530,000.
std::optional<int> ParseTimeOfDay(std::string_view text) {
  std::size_t i = 0;
  const int hours = Digits(text, &i, 2);
  if (hours < 0 || hours > 23 || i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  const std::size_t minutes_at = i;
  const int minutes = Digits(text, &i, 2);
  if (minutes < 0 || minutes > 59 || i - minutes_at != 2) return std::nullopt;
  int seconds = 0;
  if (i < text.size()) {
    if (text[i] != ':') return std::nullopt;
    ++i;
    const std::size_t seconds_at = i;
    seconds = Digits(text, &i, 2);
    if (seconds < 0 || seconds > 59 || i - seconds_at != 2) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return ((hours * 60 + minutes) * 60 + seconds) * 1000;
}

std::string InvalidTimeMessage(std::string_view text) {
  return "''" + std::string(text) + "'' is not a valid time";
}

int TimeOfDayMs(TClockTime moment) {
  const auto second = std::chrono::floor<std::chrono::seconds>(moment);
  const std::tm local = LocalTime(second);
  const auto within_second =
      std::chrono::duration_cast<std::chrono::milliseconds>(moment - second).count();
  return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
         static_cast<int>(within_second);
}

// With backup 36,000,000 (10:00), ticks from 35,956,800 to 36,043,200 qualify, so 86 or 87
// one-second ticks fall inside; BackupDue's 12-hour gap keeps that to one run.
bool InBackupWindow(int now, int backup) {
  return now - kBackupWindowMs <= backup && now + kBackupWindowMs >= backup;
}

bool BackupDue(TClockTime now, int backup, TClockTime last_backup) {
  if (!InBackupWindow(TimeOfDayMs(now), backup)) return false;
  return now - last_backup > std::chrono::hours(12);
}

std::string BackupStamp(TClockTime moment) {
  const std::tm t = LocalTime(moment);
  char text[96];
  std::snprintf(text, sizeof text, "%04d_%02d_%02d_%02d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace velmora
