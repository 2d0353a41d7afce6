// What journall prints while its children run: whole lines with the entry
// in front whatever the threads and pieces, no progress line outside a
// console, and on a console one combined line within its width.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "fleet/fleet-console.h"
#include "tests/support/test-util.h"

namespace trv::fleet {
namespace {

using testing::CaptureEnv;
using testing::Lines;

TEST(FleetConsoleTest, LinesOfChildrenWritingAtOnceStayWhole) {
  CaptureEnv env;
  FleetConsole console(&env, {"Kasa1", "Drukarka 2"}, 0);
  console.Started(0);
  console.Started(1);
  // Two children, each line handed over a byte at a time from its own
  // thread, with progress lines in between.
  auto child = [&](size_t device) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
      bytes += "Postęp plików: " + std::to_string(i) + " of 300       \r";
      bytes += "wiersz " + std::to_string(i) + " urządzenia " + std::to_string(device) + " zażółć\n";
    }
    for (char c : bytes) console.Output(device, ChildStream::kStdout, std::string_view(&c, 1));
    console.Output(device, ChildStream::kStderr, "time=\"...\" level=error msg=\"bez końca\"");
    console.Ended(device, "gotowe");
  };
  std::thread a(child, 0), b(child, 1);
  a.join();
  b.join();
  console.Close();
  int next[2] = {0, 0};
  for (const std::string& line : Lines(env.out())) {
    size_t device = line.rfind("Kasa1: ", 0) == 0 ? 0 : 1;
    EXPECT_EQ(line, (device == 0 ? "Kasa1: " : "Drukarka 2: ") + ("wiersz " + std::to_string(next[device]++)) +
                        " urządzenia " + std::to_string(device) + " zażółć");
  }
  EXPECT_EQ(next[0], 300);
  EXPECT_EQ(next[1], 300);
  // Redirected output holds whole lines only: no progress line at all.
  EXPECT_EQ(env.out().find('\r'), std::string::npos);
  // Standard error's lines go there, the last one ended with its stream.
  EXPECT_EQ(Lines(env.err()).size(), 2u);
  EXPECT_NE(env.err().find("Drukarka 2: time=\"...\" level=error msg=\"bez końca\"\n"), std::string::npos);
  EXPECT_EQ(console.Progress(1).to_fetch(), 300);
  EXPECT_EQ(console.LastErrorLine(0), "time=\"...\" level=error msg=\"bez końca\"");
}

TEST(FleetConsoleTest, ProgressLineShowsEachStartedDeviceAndTheWaitingCount) {
  CaptureEnv env;
  FleetConsole console(&env, {"Kasa1", "Kasa2", "Kasa3", "Kasa4"}, 80);
  console.Started(0);
  console.Started(1);
  console.Started(2);
  console.Output(0, ChildStream::kStdout,
                 "Plików do pobrania: 3006, Plików do pominięcia: 0\nPostęp plików: 120 of 3006  \r");
  console.Output(2, ChildStream::kStdout, "Odczytuję listę plików z urządzenia\nOdnaleziono: 340   \r");
  console.Ended(1, "gotowe");
  EXPECT_EQ(console.ProgressLine(), "Kasa1 120/3006, Kasa2 gotowe, Kasa3 lista 340, czeka: 1");
  // Drawn in place: the whole lines pass above it, the children's own
  // progress lines never show.
  std::string out = env.out();
  EXPECT_EQ(out.find("Postęp plików"), std::string::npos);
  EXPECT_EQ(out.find("Odnaleziono"), std::string::npos);
  EXPECT_NE(out.find("Kasa3: Odczytuję listę plików z urządzenia"), std::string::npos);
  console.Close();
  // The last thing written blanks the line out and returns to its start.
  EXPECT_EQ(env.out().back(), '\r');
  size_t last_cr = env.out().rfind('\r', env.out().size() - 2);
  std::string blank = env.out().substr(last_cr + 1);
  EXPECT_EQ(blank.find_first_not_of(' '), blank.size() - 1) << blank;
}

TEST(FleetConsoleTest, ProgressLineKeepsWithinTheConsoleWidth) {
  CaptureEnv env;
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("Kasa sklepowa " + std::to_string(i));
  for (int columns : {120, 80, 40, 20}) {
    FleetConsole console(&env, names, columns);
    for (size_t i = 0; i < names.size(); ++i) {
      console.Started(i);
      if (i < 8) console.Ended(i, i % 2 ? "gotowe" : "błąd");
    }
    console.Output(8, ChildStream::kStdout, "Plików do pobrania: 2000, Plików do pominięcia: 0\n");
    std::string line = console.ProgressLine();
    EXPECT_LE(TextWidth(line), static_cast<size_t>(columns - 1)) << line;
    if (columns >= 80) {
      // The ended ones counted, the running ones shown.
      EXPECT_EQ(line.rfind("zakończone: 8/12, Kasa sklepowa 9 0/2000", 0), 0u) << line;
    } else {
      EXPECT_EQ(line.substr(line.size() - 3), "...") << line;
    }
  }
}

}  // namespace
}  // namespace trv::fleet
