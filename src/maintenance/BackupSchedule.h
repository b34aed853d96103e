#pragma once
// When the daily backup runs, and the stamps in the names of its files.
// Times of day are milliseconds since local midnight.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using TClockTime = std::chrono::system_clock::time_point;

inline constexpr int kMillisecondsPerDay = 24 * 60 * 60 * 1000;
// 0.0005 day on either side of the backup time.
inline constexpr int kBackupWindowMs = 43'200;

// "H:MM", "HH:MM" or "HH:MM:SS", 24-hour; nullopt for anything else
// (empty, out of range, other characters).
std::optional<int> ParseTimeOfDay(std::string_view text);

// The conversion error for a backup time that does not convert.
std::string InvalidTimeMessage(std::string_view text);

// Local time of day of `moment`.
int TimeOfDayMs(TClockTime moment);

// Whether a tick at `now` (time of day) lies within the window around
// `backup` (time of day), edges included. The window does not wrap around
// midnight.
bool InBackupWindow(int now, int backup);

// Whether a tick at `now` starts a run: in the window, and more than 12
// hours after the end of the last run.
bool BackupDue(TClockTime now, int backup, TClockTime last_backup);

// "YYYY_MM_DD_HH_NN_SS" in local time.
std::string BackupStamp(TClockTime moment);

}  // namespace velmora
