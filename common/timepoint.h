// A point in time together with the zone in which it is shown.
//
// Several rules of the system compare clock texts (a file's time as the
// device listed it against the time an archive entry shows), so the zone is
// part of the value: the same instant in UTC and in Europe/Warsaw gives two
// different clock texts. The local zone's offset is computed for each
// instant (daylight saving differs by date), never once at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace trv {

// Calendar fields of a point in time as its zone shows them.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The name of a fixed zone, kept as a number: names are interned for the
// life of the process, so a zone (and a TimePoint) is small and trivially
// copyable. Number 0 is the empty name; only a small fixed set of names is
// ever meant to be made (tests and tools give "CET" and the like).
class ZoneLabel {
 public:
  ZoneLabel() = default;
  // The label of `name`, interning it on its first use.
  static ZoneLabel Of(std::string_view name);

  bool empty() const { return id_ == 0; }
  // The name's text; valid for the life of the process.
  std::string_view view() const;
  std::string str() const { return std::string(view()); }

  friend bool operator==(ZoneLabel a, ZoneLabel b) { return a.id_ == b.id_; }
  friend bool operator==(ZoneLabel a, std::string_view b) { return a.view() == b; }

 private:
  uint32_t id_ = 0;
};

struct Zone {
  enum class Kind : uint8_t { kUTC, kLocal, kFixed };
  Kind kind = Kind::kUTC;
  int32_t offset = 0;  // seconds east of UTC, for kFixed
  ZoneLabel name;      // for kFixed; may be empty

  static Zone UTC() { return Zone{}; }
  static Zone Local() { return Zone{Kind::kLocal, 0, {}}; }
  static Zone Fixed(int32_t offset_seconds, std::string_view name = {}) {
    return Zone{Kind::kFixed, offset_seconds, name.empty() ? ZoneLabel() : ZoneLabel::Of(name)};
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date; month and day may be
// out of range and roll over as calendar arithmetic does (month 0 is December
// of the year before, day 0 the last day of the month before).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
// The calendar date of a day count since 1970-01-01.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);
// True when year-month-day is a real calendar date.
bool IsValidDate(int64_t year, int month, int day);

class TimePoint {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  TimePoint() = default;

  static TimePoint FromUnix(int64_t sec, int32_t nsec = 0, Zone zone = Zone::UTC());
  // Calendar fields taken in `zone`, rolling over out-of-range values.
  static TimePoint FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                             int32_t nsec, Zone zone);
  // The current time in the local zone.
  static TimePoint Now();

  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  const Zone& zone() const { return zone_; }
  bool IsZero() const;

  // The same instant shown in another zone.
  TimePoint In(Zone zone) const { return FromUnix(sec_, nsec_, zone); }
  TimePoint UTC() const { return In(Zone::UTC()); }
  TimePoint Local() const { return In(Zone::Local()); }

  // Offset of the zone from UTC at this instant, in seconds.
  int32_t OffsetSeconds() const;
  // The zone's name at this instant ("UTC", a local abbreviation, or the
  // fixed zone's name, which may be empty).
  std::string ZoneName() const;
  Civil ToCivil() const;

  // "2006-01-02T15:04:05+01:00" (or "Z" for offset 0), whole seconds.
  std::string RFC3339() const;
  // "2006-01-02T15:04:05": no fraction, no zone.
  std::string ClockText() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST": date, time, numeric offset and
  // zone name (the offset again when the name is empty).
  std::string ToString() const;

  bool Before(const TimePoint& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const TimePoint& o) const { return o.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const TimePoint& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

 private:
  int64_t sec_ = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  Zone zone_;
};

// Reads "YYYY-MM-DDTHH:MM:SS" exactly, as a calendar date and clock time in
// UTC. The error text says what did not read.
Result<TimePoint> ParseClockTextUTC(const std::string& text);

}  // namespace trv
