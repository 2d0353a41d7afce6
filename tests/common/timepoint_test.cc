#include "common/timepoint.h"

#include <gtest/gtest.h>

namespace trv {
namespace {

TEST(CivilDays, RollOverAsCalendarArithmetic) {
  // Month 0 is December of the year before, day 0 the last day of the month before.
  EXPECT_EQ(DaysFromCivil(1980, 0, 0), DaysFromCivil(1979, 11, 30));
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28), 2);
  int64_t y;
  int m, d;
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
  EXPECT_EQ(f.ToString(), "2019-01-01 01:00:00 +0100 +0100");
  TimePoint neg = t.In(Zone::Fixed(-(5 * 3600 + 30 * 60), "X"));
  EXPECT_EQ(neg.RFC3339(), "2018-12-31T18:30:00-05:30");
  EXPECT_EQ(neg.ToString(), "2018-12-31 18:30:00 -0530 X");
  EXPECT_TRUE(TimePoint().IsZero());
  EXPECT_FALSE(t.IsZero());
}

TEST(ParseClockTextUTC, AcceptsOnlyRealDates) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2019-01-01T00:00:00", true},  {"2020-02-29T23:59:59", true},
      {"2019-02-29T00:00:00", false}, {"2019-02-30T00:00:00", false},
      {"2019-13-01T00:00:00", false}, {"2019-01-01T24:00:00", false},
      {"2019-01-01 00:00:00", false}, {"2019-01-01T00:00", false},
      {"2019-01-01T00:00:00Z", false}, {"", false},
      {"abcd-ef-ghTij:kl:mn", false},
  };
  for (const auto& c : cases) {
    auto r = ParseClockTextUTC(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  auto r = ParseClockTextUTC("2019-01-01T00:00:00");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().Unix(), 1546300800);
}

}  // namespace
}  // namespace trv
