/*
 * Tests log formatting and the Logger singleton. FormatLogValue leaves a value bare or quotes and
 * escapes it, and FormatLogLine writes time, level and msg, then the fields in the order they are
 * stored. The fixture sends Logger output and the fatal handler into its own members and restores
 * them and the level in TearDown, because Logger::Get() state carries over between tests.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

namespace trv {
namespace {

TEST(LogValue, BareQuotedAndEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"A-z.0_9/@^+", "A-z.0_9/@^+"},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"2019-01-01T00:00:00Z", "\"2019-01-01T00:00:00Z\""},
      {"Połączenie", "\"Połączenie\""},
      {"a\nb\r\t", "\"a\\nb\\r\\t\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {std::string("\x01\x1b\x7f", 3), "\"\\x01\\x1b\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc5", "\"\\xc5\""},
      {"a\u2028b", "\"a\\u2028b\""},
      {"\u00a0", "\"\\u00a0\""},
      {std::string("\0", 1), "\"\\x00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogValue(c.in), c.want) << c.in;
}

TEST(LogLine, OrderAndFormat) {
  LogEntry e;
  e.time = TimePoint::FromUnix(1546300800, 0, Zone::Fixed(3600));
  e.level = Level::kWarning;
  e.message = "Zapis do archiwum nie powiódł się";
  e.fields = {{"filename", "7/EJ0/DOC/00000001.XML"}, {"code", 12}, {"archive", "a b"}};
  // FormatLogLine keeps the stored order, so the fields are sorted here to get archive, code,
  // filename.
  std::sort(e.fields.begin(), e.fields.end(), [](auto& a, auto& b) { return a.key < b.key; });
  // Unix time 1546300800 is 2019-01-01T00:00:00Z; in the fixed +3600 s zone it prints as
  // 01:00:00+01:00.
  EXPECT_EQ(FormatLogLine(e),
            "time=\"2019-01-01T01:00:00+01:00\" level=warning msg=\"Zapis do archiwum nie powiódł się\" "
            "archive=\"a b\" code=12 filename=7/EJ0/DOC/00000001.XML\n");
  e.message.clear();
  e.fields.clear();
  e.time = e.time.UTC();
  e.level = Level::kInfo;
  // With an empty message and no fields, msg is left out, and a UTC time ends in Z.
  EXPECT_EQ(FormatLogLine(e), "time=\"2019-01-01T00:00:00Z\" level=info\n");
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Get().SetOutputForTest([this](const std::string& l) { lines_.push_back(l); });
    Logger::Get().SetFatalHandlerForTest([this] { ++fatals_; });
  }
  void TearDown() override {
    Logger::Get().SetOutputForTest(nullptr);
    Logger::Get().SetFatalHandlerForTest(nullptr);
    Logger::Get().SetLevel(Level::kInfo);
  }
  std::vector<std::string> lines_;
  int fatals_ = 0;
};

TEST_F(LoggerTest, ThresholdSortedFieldsAndFatal) {
  Logger::Get().SetLevel(Level::kWarning);
  LogInfo("hidden");
  // The fields are passed out of order but expected sorted as a, m, z. The int64 -5 prints signed
  // and the uint64 maximum prints in full.
  LogWarning("shown", {{"z", "1"}, {"a", int64_t{-5}}, {"m", uint64_t{18446744073709551615u}}});
  // At the warning threshold the fatal line is still written, and the handler runs exactly once.
  LogFatal("the end");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(" level=warning msg=shown a=-5 m=18446744073709551615 z=1\n"), std::string::npos)
      << lines_[0];
  EXPECT_NE(lines_[1].find(" level=fatal msg=\"the end\"\n"), std::string::npos);
  EXPECT_EQ(fatals_, 1);
  Logger::Get().SetLevel(Level::kTrace);
  LogTrace("t");
  EXPECT_EQ(lines_.size(), 3u);
}

TEST(Format, Printf) { EXPECT_EQ(Format("Exit code: %d", 1), "Exit code: 1"); }

}  // namespace
}  // namespace trv
