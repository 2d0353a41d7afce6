// What a journfetch child prints, taken apart: its output cut into whole
// lines and progress lines, and the state of its readout that those lines
// tell. The child writes to a pipe, which hands its bytes over in pieces of
// any size; nothing here depends on where a piece ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace trv::fleet {

// Cuts a stream of bytes into pieces: a whole line ends in "\n", a progress
// line in "\r" (the next one overwrites it on a console). A progress line
// goes on as soon as its "\r" arrives; when a "\n" follows at once (a line
// ended the Windows way), the same text goes on as a whole line too. A line longer than kMaxLine
// bytes is cut there, at a character's start: memory stays bounded
// whatever the child writes.
class LineSplitter {
 public:
  enum class Kind { kLine, kProgress };
  static constexpr size_t kMaxLine = 64 * 1024;
  // Receives each piece without its end.
  using Sink = std::function<void(std::string_view text, Kind kind)>;

  // Hands the whole pieces that `bytes` completes to `sink`; the rest waits
  // for more.
  void Feed(std::string_view bytes, const Sink& sink);
  // At the end of the stream: what is left, as a whole line.
  void Finish(const Sink& sink);

 private:
  void Emit(const Sink& sink, Kind kind);

  std::string pending_;
  bool pending_cr_ = false;  // the last byte seen was a "\r"
  std::string cr_text_;      // the progress line it ended
};

// The state of one child's readout as its standard output tells it, in the
// order journfetch prints its steps.
class ChildProgress {
 public:
  enum class Phase {
    kStarting,     // nothing printed yet
    kListing,      // "Odczytuję listę plików z urządzenia", "Odnaleziono: N"
    kArchive,      // the archive opened or created
    kSelecting,    // "Wyznaczanie zestawu plików do pobrania"
    kDownloading,  // "Plików do pobrania: N, ...", "Postęp plików: I of N"
    kFinished,     // "Zakończono poprawnie"
    kFailed,       // "Błąd wykonania:  ..."
  };

  // Takes one piece of the child's standard output.
  void Note(std::string_view text, LineSplitter::Kind kind);

  Phase phase() const { return phase_; }
  // The files the readout found to fetch, -1 before it told.
  int64_t to_fetch() const { return to_fetch_; }
  // The path of the archive the readout opened or created, "" before.
  const std::string& archive() const { return archive_; }
  // The first line of the failure's text ("Błąd wykonania:  " cut off), ""
  // when the child printed none.
  const std::string& failure() const { return failure_; }
  // The last whole line printed, the refusal of a setting when the child
  // ended before its readout began.
  const std::string& last_line() const { return last_line_; }

  // A few words for the combined progress line: "lista 340", "archiwum",
  // "120/3006", "gotowe", "błąd".
  std::string Short() const;

 private:
  Phase phase_ = Phase::kStarting;
  int64_t found_ = -1;
  int64_t to_fetch_ = -1;
  int64_t fetched_ = 0;
  std::string archive_;
  std::string failure_;
  std::string last_line_;
};

// The archive path named by the text of a run that found the archive
// locked by another run, "" when `error` is another error.
std::string LockedArchivePath(std::string_view error);

}  // namespace trv::fleet
