// The child's output taken apart: whole lines and progress lines however
// the pipe cuts the bytes, bounded lines, and the readout's state from what
// journfetch prints.
#include <gtest/gtest.h>

#include "common/archive-lock.h"
#include "fleet/child-output.h"

namespace trv::fleet {
namespace {

// The pieces, "L:" a whole line, "P:" a progress line, when `bytes` arrive
// in pieces of `step` bytes.
std::vector<std::string> Split(const std::string& bytes, size_t step) {
  std::vector<std::string> got;
  LineSplitter s;
  auto sink = [&](std::string_view text, LineSplitter::Kind kind) {
    got.push_back((kind == LineSplitter::Kind::kLine ? "L:" : "P:") + std::string(text));
  };
  for (size_t i = 0; i < bytes.size(); i += step) s.Feed(std::string_view(bytes).substr(i, step), sink);
  s.Finish(sink);
  return got;
}

TEST(LineSplitterTest, PiecesDoNotDependOnWhereThePipeCutsTheBytes) {
  const struct {
    std::string bytes;
    std::vector<std::string> pieces;
  } kCases[] = {
      {"Odczytuję listę plików z urządzenia\nOdnaleziono: 5       \rOdnaleziono: 46       \rUtworzono\n",
       {"L:Odczytuję listę plików z urządzenia", "P:Odnaleziono: 5       ", "P:Odnaleziono: 46       ", "L:Utworzono"}},
      {"a\r\nb\n", {"P:a", "L:a", "L:b"}},  // a line end written the Windows way ends a line
      {"\n\n", {"L:", "L:"}},               // empty lines stay
      {"bez końca", {"L:bez końca"}},       // the rest at the end is a line
      {"postęp\r", {"P:postęp"}},           // a progress line at the very end
      {"a\r\rb\n", {"P:a", "P:", "L:b"}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.bytes.size() + 1}) {
      EXPECT_EQ(Split(c.bytes, step), c.pieces) << c.bytes << " in pieces of " << step;
    }
  }
}

TEST(LineSplitterTest, ALineWithoutEndIsCutAtACharacterWithinTheLimit) {
  // Two-byte letters from an odd start: the limit falls inside one.
  std::string text = "x" + std::string();
  for (size_t i = 0; i < LineSplitter::kMaxLine; ++i) text += "ł";
  std::vector<std::string> pieces = Split(text + "\n", 4096);
  ASSERT_GE(pieces.size(), 2u);
  std::string joined;
  for (const std::string& p : pieces) {
    ASSERT_EQ(p.substr(0, 2), "L:");
    EXPECT_LE(p.size() - 2, LineSplitter::kMaxLine);
    // Every piece is whole UTF-8: it starts and ends on a character.
    EXPECT_NE(static_cast<unsigned char>(p[2]) & 0xC0, 0x80u);
    joined += p.substr(2);
  }
  EXPECT_TRUE(joined == text);
}

ChildProgress Told(const std::string& bytes) {
  ChildProgress p;
  LineSplitter s;
  auto sink = [&](std::string_view text, LineSplitter::Kind kind) { p.Note(text, kind); };
  s.Feed(bytes, sink);
  s.Finish(sink);
  return p;
}

TEST(ChildProgressTest, FollowsTheStepsOfAReadout) {
  const std::string start = "Użyto konfiguracji: Kasa1\nOdczytuję listę plików z urządzenia\n";
  const struct {
    std::string bytes;
    ChildProgress::Phase phase;
    std::string shown;
    int64_t to_fetch;
    std::string archive, failure;
  } kCases[] = {
      {"", ChildProgress::Phase::kStarting, "start", -1, "", ""},
      {start + "Odnaleziono: 340       \r", ChildProgress::Phase::kListing, "lista 340", -1, "", ""},
      {start + "Utworzono plik archiwum: C:\\A\\k.zip\n", ChildProgress::Phase::kArchive, "archiwum", -1,
       "C:\\A\\k.zip", ""},
      {start + "Odczytuję zawartość pliku archiwum: /a/k.zip\nWyznaczanie zestawu plików do pobrania\n",
       ChildProgress::Phase::kSelecting, "wybór plików", -1, "/a/k.zip", ""},
      {start + "Odczytuję zawartość pliku archiwum: /a/k.zip\nPlików do pobrania: 3006, Plików do pominięcia: 2\n",
       ChildProgress::Phase::kDownloading, "0/3006", 3006, "/a/k.zip", ""},
      {start + "Plików do pobrania: 3006, Plików do pominięcia: 2\nPobieranie plików\n"
               "Postęp plików: 120 of 3006       \r",
       ChildProgress::Phase::kDownloading, "120/3006", 3006, "", ""},
      {start + "Plików do pobrania: 0, Plików do pominięcia: 21\nZakończono poprawnie\n",
       ChildProgress::Phase::kFinished, "gotowe", 0, "", ""},
      {start + "Błąd wykonania:  Nie pobrano części plików:\n Pobieranie zakończone niepowodzeniem: EJ0/A\n",
       ChildProgress::Phase::kFailed, "błąd", -1, "", "Nie pobrano części plików:"},
  };
  for (const auto& c : kCases) {
    ChildProgress p = Told(c.bytes);
    EXPECT_EQ(p.phase(), c.phase) << c.bytes;
    EXPECT_EQ(p.Short(), c.shown) << c.bytes;
    EXPECT_EQ(p.to_fetch(), c.to_fetch) << c.bytes;
    EXPECT_EQ(p.archive(), c.archive) << c.bytes;
    EXPECT_EQ(p.failure(), c.failure) << c.bytes;
  }
}

TEST(ChildProgressTest, TheLastLineIsTheRefusalOfASetting) {
  ChildProgress p = Told("Użyto konfiguracji: Zla\nNiewłaściwy rodzaj połączenia z urządzeniem: XX\n");
  EXPECT_EQ(p.phase(), ChildProgress::Phase::kStarting);
  EXPECT_EQ(p.failure(), "");
  EXPECT_EQ(p.last_line(), "Niewłaściwy rodzaj połączenia z urządzeniem: XX");
}

TEST(LockedArchivePathTest, TakesThePathOutOfTheLockText) {
  EXPECT_EQ(LockedArchivePath(ArchiveInUseText("C:\\Archiwa\\Kasy\\ABC_1__.zip")), "C:\\Archiwa\\Kasy\\ABC_1__.zip");
  EXPECT_EQ(LockedArchivePath(ArchiveInUseText("/a b/c.zip")), "/a b/c.zip");
  EXPECT_EQ(LockedArchivePath("Nie można połączyć się z urządzeniem"), "");
  EXPECT_EQ(LockedArchivePath(ArchiveInUseText("")), "");
}

}  // namespace
}  // namespace trv::fleet
