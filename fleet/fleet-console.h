// What journall prints while its children run: each child's whole lines
// with its entry's name in front, never cut into by another child's, and,
// on a console only, one line with the progress of all, redrawn in place of
// the children's own progress lines ("Kasa1 120/3006, Kasa2 gotowe, ...").
// Printed to a file or a pipe (a scheduled task), the output holds whole
// lines only. Every call may come from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/child-output.h"
#include "platform/env.h"

namespace trv::fleet {

class FleetConsole {
 public:
  // The progress line is redrawn at most this often.
  static constexpr int64_t kRedrawMillis = 100;

  // `entries` in the run's order; `columns` of the console, 0 when standard
  // output is no console (then no progress line is drawn).
  FleetConsole(Env* env, std::vector<std::string> entries, int columns);

  // The child of entry `device` started.
  void Started(size_t device);
  // Takes bytes that the child of `device` wrote to `stream`: whole lines
  // are printed with the entry's name in front (on standard output or
  // error, as the child wrote them); progress lines only update its state.
  void Output(size_t device, ChildStream stream, std::string_view bytes);
  // The child's streams ended: what is left of a line is printed. Its
  // place in the progress line shows `word` from then on ("gotowe").
  void Ended(size_t device, const std::string& word);
  // Redraws the progress line when it changed since it was last drawn.
  void Tick();
  // Erases the progress line for good (before the summary).
  void Close();

  // The state the child's standard output told.
  ChildProgress Progress(size_t device) const;
  // The last whole line the child wrote on standard error, "" when none.
  std::string LastErrorLine(size_t device) const;
  // The progress line as it would be drawn now, at most columns - 1
  // characters.
  std::string ProgressLine() const;

 private:
  struct Device {
    std::string entry;
    bool started = false;
    std::string end_word;  // set once the child ended
    LineSplitter out, err;
    ChildProgress progress;
    std::string last_error_line;
  };

  std::string ProgressLineLocked() const;
  void PrintLineLocked(const Device& d, ChildStream stream, std::string_view text);
  void DrawLocked();

  Env* const env_;
  const int columns_;
  mutable std::mutex mu_;
  std::vector<Device> devices_;
  bool dirty_ = false;      // the progress line changed since it was drawn
  size_t drawn_width_ = 0;  // characters of the progress line on screen
  int64_t drawn_at_ = 0;    // when it was drawn (Env::MonotonicMillis)
  bool closed_ = false;
};

// The characters (not bytes) of a UTF-8 text.
size_t TextWidth(std::string_view text);

}  // namespace trv::fleet
