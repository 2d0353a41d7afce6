/*
 * Converts between instants held as Unix seconds plus nanoseconds and civil dates and clock times,
 * formats them as text, and parses one fixed UTC layout. Day counts come from DaysFromCivil and
 * CivilFromDays. A TimePoint keeps its zone and asks the Env for a local zone's offset and name
 * whenever they are needed. Zone names are interned in a process-wide table and referred to by
 * ZoneLabel's number.
 */
#include "common/timepoint.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/env.h"

namespace trv {

namespace {

// Division that rounds toward minus infinity: FloorDiv(-7, 2) is -4 where / gives -3, so splitting
// times before 1970 into days and seconds leaves the remainder in range.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Zero-pads to `width` digits, so Pad(7, 2) is "07"; a value wider than `width` is not cut.
std::string Pad(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

// The interned zone names: number i + 1 is names[i]. A deque keeps each
// name where it is while others are added.
struct ZoneNames {
  std::mutex mu;
  std::deque<std::string> names;
};

ZoneNames& Names() {
  static ZoneNames* names = new ZoneNames;  // never destroyed: labels outlive static destructors
  return *names;
}

}  // namespace

// Searches the stored names under the mutex, so the same name always gets the same number; an
// empty name gets the default label and is never stored.
ZoneLabel ZoneLabel::Of(std::string_view name) {
  ZoneLabel label;
  if (name.empty()) return label;
  ZoneNames& t = Names();
  std::lock_guard<std::mutex> lock(t.mu);
  for (size_t i = 0; i < t.names.size(); i++) {
    if (t.names[i] == name) {
      label.id_ = static_cast<uint32_t>(i + 1);
      return label;
    }
  }
  t.names.emplace_back(name);
  label.id_ = static_cast<uint32_t>(t.names.size());
  return label;
}

std::string_view ZoneLabel::view() const {
  if (id_ == 0) return {};
  ZoneNames& t = Names();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.names[id_ - 1];
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Normalise the month first so that rollover works for any month value.
  int64_t m0 = m - 1;
  // Month rollover example: (2023, 13) becomes (2024, 1), and (2023, 0) becomes (2022, 12) because
  // FloorDiv(-1, 12) is -1.
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t mm = m0 + 1;
  // Howard Hinnant's days_from_civil for the first of the month.
  int64_t yy = y - (mm <= 2 ? 1 : 0);
  int64_t era = FloorDiv(yy, 400);
  int64_t yoe = yy - era * 400;
  int64_t mp = (mm + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5;  // day 1
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is added as an offset from the first of the month, so day 0 or 32 rolls into the
  // neighbouring month; DaysFromCivil(1970, 1, 1) is 0.
  return era * 146097 + doe - 719468 + (d - 1);
}

// The inverse of DaysFromCivil: day 0 gives 1970-01-01 and day -1 gives 1969-12-31.
void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (m <= 2 ? 1 : 0);
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool IsValidDate(int64_t year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  // Gregorian leap rule: 2000 and 2024 allow 29 February, 1900 does not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) max = 29;
  return day <= max;
}

TimePoint TimePoint::FromUnix(int64_t sec, int32_t nsec, Zone zone) {
  TimePoint t;
  // Folds a nanosecond value outside 0..999999999 into the seconds: nsec -1 gives one second less
  // and 999999999.
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.zone_ = zone;
  return t;
}

TimePoint TimePoint::FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                               int32_t nsec, Zone zone) {
  int64_t wall = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  int64_t offset = 0;
  switch (zone.kind) {
    case Zone::Kind::kUTC:
      break;
    case Zone::Kind::kFixed:
      offset = zone.offset;
      break;
    case Zone::Kind::kLocal: {
      // Find the instant whose local clock shows `wall`: try the offset of
      // the naive instant, then correct once for a change of offset.
      offset = Env::Default()->LocalZoneAt(wall).offset;
      int64_t second_try = Env::Default()->LocalZoneAt(wall - offset).offset;
      if (second_try != offset) offset = second_try;
      break;
    }
  }
  return FromUnix(wall - offset, nsec, zone);
}

TimePoint TimePoint::Now() {
  int64_t ns = Env::Default()->NowUnixNanos();
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000),
                  Zone::Local());
}

bool TimePoint::IsZero() const { return sec_ == -62135596800 && nsec_ == 0; }

// A local zone's offset is looked up for this instant on every call, so instants on either side of
// an offset change get different offsets.
int32_t TimePoint::OffsetSeconds() const {
  switch (zone_.kind) {
    case Zone::Kind::kUTC:
      return 0;
    case Zone::Kind::kFixed:
      return zone_.offset;
    case Zone::Kind::kLocal:
      return Env::Default()->LocalZoneAt(sec_).offset;
  }
  return 0;
}

std::string TimePoint::ZoneName() const {
  switch (zone_.kind) {
    case Zone::Kind::kUTC:
      return "UTC";
    case Zone::Kind::kFixed:
      return zone_.name.str();
    case Zone::Kind::kLocal:
      return Env::Default()->LocalZoneAt(sec_).name;
  }
  return {};
}

Civil TimePoint::ToCivil() const {
  // FloorDiv keeps `rem` in 0..86399, so one second before 1970 in UTC shows 1969-12-31 23:59:59
  // rather than a negative hour.
  int64_t wall = sec_ + OffsetSeconds();
  int64_t days = FloorDiv(wall, 86400);
  int64_t rem = wall - days * 86400;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string TimePoint::ClockText() const {
  Civil c = ToCivil();
  return Pad(c.year, 4) + "-" + Pad(c.month, 2) + "-" + Pad(c.day, 2) + "T" + Pad(c.hour, 2) + ":" + Pad(c.minute, 2) +
         ":" + Pad(c.second, 2);
}

std::string TimePoint::RFC3339() const {
  int32_t off = OffsetSeconds();
  std::string s = ClockText();
  // A zero offset is written as "Z"; otherwise the sign, hours and minutes follow, so -5400
  // seconds gives "-01:30".
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  return s + sign + Pad(a / 3600, 2) + ":" + Pad(a / 60 % 60, 2);
}

std::string TimePoint::ToString() const {
  Civil c = ToCivil();
  std::string s = Pad(c.year, 4) + "-" + Pad(c.month, 2) + "-" + Pad(c.day, 2) + " " + Pad(c.hour, 2) + ":" +
                  Pad(c.minute, 2) + ":" + Pad(c.second, 2);
  // Fractional seconds appear only when non-zero, with trailing zeros dropped: 500000000 ns gives
  // ".5".
  if (nsec_ != 0) {
    std::string frac = Pad(nsec_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  int32_t off = OffsetSeconds();
  char sign = off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  std::string num = std::string(1, sign) + Pad(a / 3600, 2) + Pad(a / 60 % 60, 2);
  std::string name = ZoneName();
  // Without a zone name the numeric offset is repeated in its place, so +3600 with no name ends in
  // "+0100 +0100".
  return s + " " + num + " " + (name.empty() ? num : name);
}

Result<TimePoint> ParseClockTextUTC(const std::string& text) {
  // Layout: YYYY-MM-DDTHH:MM:SS
  static const char kLayout[] = "dddd-dd-ddTdd:dd:dd";
  // Only exactly 19 characters pass. Each position is then matched against the layout, with a 'd'
  // taking any digit, and a mismatch is reported by its 1-based position.
  if (text.size() != sizeof kLayout - 1) {
    return Status::Error("niewłaściwa długość tekstu daty, oczekiwano formatu RRRR-MM-DDTGG:MM:SS");
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char want = kLayout[i];
    char got = text[i];
    bool fits = want == 'd' ? (got >= '0' && got <= '9') : got == want;
    if (!fits) {
      return Status::Error("niewłaściwy znak na pozycji " + std::to_string(i + 1) +
                           ", oczekiwano formatu RRRR-MM-DDTGG:MM:SS");
    }
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // Digits alone cannot bound the fields, so each is range-checked in turn and the first bad one
  // is named. The month is checked before IsValidDate so that it gets its own message.
  if (month < 1 || month > 12) return Status::Error("miesiąc poza zakresem");
  if (!IsValidDate(year, month, day)) return Status::Error("dzień poza zakresem");
  if (hour > 23) return Status::Error("godzina poza zakresem");
  if (minute > 59) return Status::Error("minuta poza zakresem");
  if (second > 59) return Status::Error("sekunda poza zakresem");
  // The fields are read as UTC, so no offset is looked up in the Env.
  return TimePoint::FromCivil(year, month, day, hour, minute, second, 0, Zone::UTC());
}

}  // namespace trv
