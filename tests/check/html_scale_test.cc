// Figures, not a timed test: the page of a check of 1,000 archives, its
// size per archive, and what writing it adds to the check's time and peak
// memory (medians of three runs each, one after the other).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/logger.h"
#include "tests/readout/readout-test-util.h"

namespace trv {
namespace {

using namespace trv::testing;

constexpr int kArchives = 1000;

std::string Doc(int number) { return Format("EJ0/DOC/%08d.XML", number); }

int64_t NoonOf(int64_t day) {
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(day, &y, &m, &d);
  return TimePoint::FromCivil(y, m, d, 12, 0, 0, 0, Zone::Local()).Unix();
}

struct Measured {
  double seconds = 0;
  long peak_kb = 0;
  int exit_code = -1;
};

// journcheck over the archives under /usr/bin/time, which gives the peak
// memory.
Measured Check(const std::vector<std::string>& archives, const std::vector<std::string>& options, const TempDir& io) {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", io.File("time.txt"), ProgramPath("journcheck")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), archives.begin(), archives.end());
  auto t0 = std::chrono::steady_clock::now();
  ProcessResult r;
  EXPECT_TRUE(RunProcess(argv, "", "", &r).ok());
  Measured out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.exit_code = r.exit_code;
  std::string peak = ReadFileBytes(io.File("time.txt"));
  out.peak_kb = std::atol(peak.substr(peak.find_last_of('\n', peak.size() - 2) + 1).c_str());
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST(HtmlPageScale, TheFiguresOfAThousandArchives) {
  // One device's archive with documents on 105 days, one to three a day
  // and none on every seventh, copied under 1,000 names.
  Civil c = TimePoint::Now().ToCivil();
  int64_t newest = DaysFromCivil(c.year, c.month, c.day) - 1;
  auto on = [](int back) { return back % 7 == 5 ? 0 : 1 + back % 3; };
  int documents = 0;
  for (int back = 0; back < 105; ++back) documents += on(back);
  SampleDeviceOptions o;
  o.documents = documents;
  o.doc_size_min = 100;
  o.doc_size_max = 1000;
  TestDevice device(o);
  int n = 0;
  for (int back = 104; back >= 0; --back) {
    for (int k = 0; k < on(back); ++k) {
      ++n;
      device.Write(Doc(n), device.Read(Doc(n)), NoonOf(newest - back) + k * 60);
    }
  }
  TempDir dir, io;
  std::string first = dir.File("kasa-0000.zip");
  RunResult readout = RunReadout(Params(device, first));
  ASSERT_TRUE(readout.status.ok()) << readout.status.message();
  std::string bytes = ReadFileBytes(first);
  std::vector<std::string> archives = {first};
  for (int i = 1; i < kArchives; ++i) {
    archives.push_back(dir.File(Format("kasa-%04d.zip", i)));
    WriteFileBytes(archives.back(), bytes);
  }

  std::vector<double> plain, with_page;
  std::vector<double> plain_kb, page_kb;
  std::string page = io.File("strona.html");
  for (int round = 0; round < 3; ++round) {
    Measured a = Check(archives, {"-json", io.File("a.json")}, io);
    Measured b = Check(archives, {"-json", io.File("b.json"), "-html", page}, io);
    ASSERT_EQ(a.exit_code, 0);
    ASSERT_EQ(b.exit_code, 0);
    plain.push_back(a.seconds);
    with_page.push_back(b.seconds);
    plain_kb.push_back(static_cast<double>(a.peak_kb));
    page_kb.push_back(static_cast<double>(b.peak_kb));
  }
  std::string html = ReadFileBytes(page);
  size_t sections = 0;
  for (size_t at = html.find("<section class=\"archiwum"); at != std::string::npos;
       at = html.find("<section class=\"archiwum", at + 1)) {
    ++sections;
  }
  EXPECT_EQ(sections, static_cast<size_t>(kArchives));
  double per_archive = static_cast<double>(html.size()) / kArchives;
  std::printf("archives: %d of %zu bytes, %d documents each\n", kArchives, bytes.size(), documents);
  std::printf("page: %zu bytes, %.0f bytes per archive\n", html.size(), per_archive);
  std::printf("check with -json: %.2f s, peak %.0f KB (medians of 3)\n", Median(plain), Median(plain_kb));
  std::printf("check with -json and -html: %.2f s, peak %.0f KB; the page adds %.2f s (%.1f %%) and %.0f KB\n",
              Median(with_page), Median(page_kb), Median(with_page) - Median(plain),
              100.0 * (Median(with_page) - Median(plain)) / Median(plain), Median(page_kb) - Median(plain_kb));
  // A few kilobytes per archive: the chart is drawn as two paths.
  EXPECT_LT(per_archive, 8192.0);
}

}  // namespace
}  // namespace trv
