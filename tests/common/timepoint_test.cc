/*
 * Tests the calendar and time-point code. Civil dates convert to day counts, and out-of-range
 * months and days roll over. An instant is formatted in UTC, in fixed zones and in the local zone.
 * Zone names become small labels that are shared across threads. Wall-clock text is parsed
 * strictly as UTC. The local-offset test reads TZ, checks the Warsaw or UTC expectations, and
 * skips under any other zone.
 */
#include "common/timepoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <type_traits>
#include <vector>

namespace trv {
namespace {

TEST(CivilDays, RollOverAsCalendarArithmetic) {
  // Month 0 is December of the year before, day 0 the last day of the month before.
  EXPECT_EQ(DaysFromCivil(1980, 0, 0), DaysFromCivil(1979, 11, 30));
  // Day 0 is the Unix epoch, so the count is days since 1970-01-01.
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // 2000 is a leap year, so going from 28 February to 1 March takes two days through 29 February.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28), 2);
  int64_t y;
  int m, d;
  // A round trip through a leap day checks that CivilFromDays inverts DaysFromCivil.
  CivilFromDays(DaysFromCivil(2024, 2, 29), &y, &m, &d);
  EXPECT_EQ(y, 2024);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(d, 29);
}

TEST(TimePoint, FormatsInItsOwnZone) {
  TimePoint t = TimePoint::FromUnix(1546300800, 0, Zone::UTC());  // 2019-01-01T00:00:00Z
  EXPECT_EQ(t.RFC3339(), "2019-01-01T00:00:00Z");
  EXPECT_EQ(t.ClockText(), "2019-01-01T00:00:00");
  TimePoint f = t.In(Zone::Fixed(3600));
  EXPECT_EQ(f.RFC3339(), "2019-01-01T01:00:00+01:00");
  // ToString shows the date, the time, the numeric offset and then the zone name; a fixed zone
  // given no name shows its offset again as the name.
  EXPECT_EQ(f.ToString(), "2019-01-01 01:00:00 +0100 +0100");
  // 18:30 on the day before is 00:00 minus 5 h 30 min, and the half hour shows in both the RFC
  // 3339 form and the numeric form.
  TimePoint neg = t.In(Zone::Fixed(-(5 * 3600 + 30 * 60), "X"));
  EXPECT_EQ(neg.RFC3339(), "2018-12-31T18:30:00-05:30");
  EXPECT_EQ(neg.ToString(), "2018-12-31 18:30:00 -0530 X");
  // A default-constructed TimePoint is the zero value; an instant built from Unix seconds is not.
  EXPECT_TRUE(TimePoint().IsZero());
  EXPECT_FALSE(t.IsZero());
}

TEST(TimePoint, ZoneNamesAreKeptByNumber) {
  // TimePoint must stay trivially copyable and at most 24 bytes, so it can carry its zone name
  // only as a ZoneLabel, never as an owning std::string.
  static_assert(std::is_trivially_copyable_v<TimePoint>);
  static_assert(sizeof(TimePoint) <= 24);
  // Names given from several threads at once: equal names share a label,
  // each label gives back its own text.
  std::vector<std::thread> threads;
  std::vector<std::vector<ZoneLabel>> labels(4);
  const char* const names[] = {"CET", "CEST", "X", "EET", "CET"};
  for (size_t t = 0; t < labels.size(); t++) {
    // Four threads each turn the same five names into labels 200 times; CET comes twice in each
    // round, so a thread also meets names it has already seen.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        for (const char* n : names) labels[t].push_back(Zone::Fixed(3600, n).name);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& list : labels) {
    // 5 names times 200 rounds gives 1000 labels per thread.
    ASSERT_EQ(list.size(), 200 * std::size(names));
    for (size_t i = 0; i < list.size(); i++) {
      EXPECT_EQ(list[i], names[i % std::size(names)]);
      // Comparing with thread 0 checks that the same name got the same label in every thread.
      EXPECT_EQ(list[i], labels[0][i]);
    }
  }
  // Different names get different labels even when the offsets are equal.
  EXPECT_FALSE(Zone::Fixed(0, "CET").name == Zone::Fixed(0, "CEST").name);
  EXPECT_TRUE(Zone::Fixed(0, "").name.empty());
  // A fixed zone given no name shares the UTC zone's label.
  EXPECT_TRUE(Zone::Fixed(0).name == Zone::UTC().name);
  TimePoint t = TimePoint::FromUnix(1546300800, 0, Zone::Fixed(7200, std::string("CEST")));
  // The copy keeps the label, so the name still resolves after a plain byte copy.
  TimePoint copy = t;
  EXPECT_EQ(copy.ZoneName(), "CEST");
  EXPECT_EQ(copy.ToString(), "2019-01-01 02:00:00 +0200 CEST");
  // Moving the instant into another zone replaces both its offset and its name.
  EXPECT_EQ(copy.In(Zone::Fixed(3600, "CET")).ToString(), "2019-01-01 01:00:00 +0100 CET");
}

// Only the exact form YYYY-MM-DDTHH:MM:SS of a date that exists is accepted: no space, no missing
// seconds, no trailing Z, no hour 24, and no 29 February outside leap years.
TEST(ParseClockTextUTC, AcceptsOnlyRealDates) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2019-01-01T00:00:00", true},   {"2020-02-29T23:59:59", true},
      {"2019-02-29T00:00:00", false},  {"2019-02-30T00:00:00", false},
      {"2019-13-01T00:00:00", false},  {"2019-01-01T24:00:00", false},
      {"2019-01-01 00:00:00", false},  {"2019-01-01T00:00", false},
      {"2019-01-01T00:00:00Z", false}, {"", false},
      {"abcd-ef-ghTij:kl:mn", false},
  };
  for (const auto& c : cases) {
    auto r = ParseClockTextUTC(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  auto r = ParseClockTextUTC("2019-01-01T00:00:00");
  ASSERT_TRUE(r.ok());
  // Midnight of 2019-01-01, read as UTC, gives the same Unix seconds used in the formatting test.
  EXPECT_EQ(r.value().Unix(), 1546300800);
}

}  // namespace
}  // namespace trv

namespace trv {
namespace {

// Runs under TZ=Europe/Warsaw and TZ=UTC: the local offset follows each
// instant's own date.
TEST(TimePoint, LocalOffsetPerInstant) {
  // The expected values depend on TZ, so the test picks them by its value.
  const char* tz = std::getenv("TZ");
  std::string zone = tz ? tz : "";
  TimePoint winter = TimePoint::FromUnix(1546300800, 0, Zone::Local());  // 2019-01-01T00:00:00Z
  TimePoint summer = TimePoint::FromUnix(1561939200, 0, Zone::Local());  // 2019-07-01T00:00:00Z
  if (zone == "Europe/Warsaw") {
    // Warsaw is one hour ahead in January and two in July, so each instant's offset follows its
    // own date.
    EXPECT_EQ(winter.OffsetSeconds(), 3600);
    EXPECT_EQ(summer.OffsetSeconds(), 7200);
    EXPECT_EQ(winter.RFC3339(), "2019-01-01T01:00:00+01:00");
    EXPECT_EQ(summer.RFC3339(), "2019-07-01T02:00:00+02:00");
    // Local wall-clock fields map back to their instant on both sides of a change.
    EXPECT_EQ(TimePoint::FromCivil(2019, 7, 1, 2, 0, 0, 0, Zone::Local()).Unix(), 1561939200);
    // The January wall time 01:00 maps back to the same instant as the winter value above, just as
    // 02:00 does in July.
    EXPECT_EQ(TimePoint::FromCivil(2019, 1, 1, 1, 0, 0, 0, Zone::Local()).Unix(), 1546300800);
  } else if (zone == "UTC") {
    EXPECT_EQ(winter.OffsetSeconds(), 0);
    EXPECT_EQ(summer.RFC3339(), "2019-07-01T00:00:00Z");
  } else {
    GTEST_SKIP() << "runs under TZ=Europe/Warsaw and TZ=UTC";
  }
}

}  // namespace
}  // namespace trv
