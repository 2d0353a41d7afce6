/*
 * Prints each child's whole lines with its entry's name in front and, on a console, keeps one
 * progress line below them, redrawn with carriage returns. Output and Ended feed bytes through
 * each device's two LineSplitters: standard-output pieces update its ChildProgress, and whole
 * lines go through PrintLineLocked, which writes over the progress line and draws it again. Tick
 * redraws at most once per kRedrawMillis when something changed, and after Close lines are printed
 * plainly. Methods ending in Locked expect the caller to hold mu_.
 */
#include "fleet/fleet-console.h"

namespace trv::fleet {

namespace {

// The first `width` characters of a UTF-8 text.
std::string CutToWidth(std::string_view text, size_t width) {
  // Counts lead bytes only, skipping continuation bytes (10xxxxxx), and cuts before the lead byte
  // of character width+1. For "ąb" (bytes C4 85 62) and width 1 the cut falls at byte 2, giving
  // "ą". A text of at most width characters comes back whole.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == width) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

size_t TextWidth(std::string_view text) {
  size_t n = 0;
  // Adds one for each byte that is not a UTF-8 continuation byte, so "ąb" counts 2 though it is 3
  // bytes.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

FleetConsole::FleetConsole(Env* env, std::vector<std::string> entries, int columns)
    : env_(env), columns_(columns < 0 ? 0 : columns), devices_(entries.size()) {
  for (size_t i = 0; i < entries.size(); ++i) devices_[i].entry = std::move(entries[i]);
}

void FleetConsole::Started(size_t device) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_[device].started = true;
  // Only marks the line changed; the device appears at the next Tick or redraw.
  dirty_ = true;
}

void FleetConsole::PrintLineLocked(const Device& d, ChildStream stream, std::string_view text) {
  std::string line = d.entry + ": " + std::string(text);
  // With no console, or after Close, the line goes plainly to the stream the child used.
  if (columns_ == 0 || closed_) {
    line += "\n";
    stream == ChildStream::kStdout ? env_->WriteStdout(line) : env_->WriteStderr(line);
    return;
  }
  // The cursor stands at the start of the progress line: the whole line
  // takes its place (blanks cover what is left of it), and the progress
  // line is drawn again below.
  if (stream == ChildStream::kStdout) {
    size_t width = TextWidth(line);
    // Blanks cover the rest of the progress line: with 30 characters drawn and a 12-character
    // line, 18 blanks follow it.
    if (width < drawn_width_) line.append(drawn_width_ - width, ' ');
    drawn_width_ = 0;
    env_->WriteStdout(line + "\n");
  } else {
    // The progress line is on standard output, so it is blanked there and the cursor brought back
    // before the line goes to standard error.
    env_->WriteStdout(std::string(drawn_width_, ' ') + "\r");
    drawn_width_ = 0;
    env_->WriteStderr(line + "\n");
  }
  // DrawLocked also clears dirty_ and restarts the redraw interval.
  DrawLocked();
}

void FleetConsole::Output(size_t device, ChildStream stream, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  Device& d = devices_[device];
  if (stream == ChildStream::kStdout) {
    d.out.Feed(bytes, [&](std::string_view text, LineSplitter::Kind kind) {
      d.progress.Note(text, kind);
      dirty_ = true;
      if (kind == LineSplitter::Kind::kLine) PrintLineLocked(d, stream, text);
    });
  } else {
    d.err.Feed(bytes, [&](std::string_view text, LineSplitter::Kind kind) {
      // Partial pieces of standard error are dropped; only whole lines are printed and remembered.
      if (kind != LineSplitter::Kind::kLine) return;
      d.last_error_line = std::string(text);
      PrintLineLocked(d, stream, text);
    });
  }
}

void FleetConsole::Ended(size_t device, const std::string& word) {
  std::lock_guard<std::mutex> lock(mu_);
  Device& d = devices_[device];
  // Finish hands over what is left without a line end, so a last line the child never ended is
  // still printed.
  d.out.Finish([&](std::string_view text, LineSplitter::Kind kind) {
    d.progress.Note(text, kind);
    if (kind == LineSplitter::Kind::kLine) PrintLineLocked(d, ChildStream::kStdout, text);
  });
  d.err.Finish([&](std::string_view text, LineSplitter::Kind kind) {
    if (kind != LineSplitter::Kind::kLine) return;
    d.last_error_line = std::string(text);
    PrintLineLocked(d, ChildStream::kStderr, text);
  });
  // Set here too, so a device whose child could not start is shown with its word.
  d.started = true;
  d.end_word = word;
  dirty_ = true;
}

void FleetConsole::Tick() {
  std::lock_guard<std::mutex> lock(mu_);
  if (columns_ == 0 || closed_ || !dirty_) return;
  // Throttled: a Tick within kRedrawMillis of the last draw leaves dirty_ set, so a later Tick
  // draws it.
  if (env_->MonotonicMillis() - drawn_at_ < kRedrawMillis) return;
  DrawLocked();
}

void FleetConsole::DrawLocked() {
  if (columns_ == 0 || closed_) return;
  std::string text = ProgressLineLocked();
  size_t width = TextWidth(text);
  std::string out = "\r" + text;
  // The cursor ends at the line's start, which PrintLineLocked relies on. Blanks cover a longer
  // earlier line, e.g. 15 blanks after 25 characters when 40 were drawn.
  if (width < drawn_width_) out.append(drawn_width_ - width, ' ');
  env_->WriteStdout(out + "\r");
  drawn_width_ = width;
  drawn_at_ = env_->MonotonicMillis();
  dirty_ = false;
}

void FleetConsole::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Erases only what was drawn; once closed_ is set, DrawLocked and Tick draw nothing.
  if (columns_ > 0 && !closed_ && drawn_width_ > 0) env_->WriteStdout(std::string(drawn_width_, ' ') + "\r");
  drawn_width_ = 0;
  closed_ = true;
}

ChildProgress FleetConsole::Progress(size_t device) const {
  std::lock_guard<std::mutex> lock(mu_);
  return devices_[device].progress;
}

std::string FleetConsole::LastErrorLine(size_t device) const {
  std::lock_guard<std::mutex> lock(mu_);
  return devices_[device].last_error_line;
}

std::string FleetConsole::ProgressLine() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ProgressLineLocked();
}

std::string FleetConsole::ProgressLineLocked() const {
  // Every started device with its state, then how many wait; when that is
  // too long, the ended ones only counted; when that is still too long, cut.
  std::vector<std::string> all, running;
  size_t waiting = 0, ended = 0;
  for (const Device& d : devices_) {
    if (!d.started) {
      ++waiting;
      continue;
    }
    std::string item = d.entry + " " + (d.end_word.empty() ? d.progress.Short() : d.end_word);
    all.push_back(item);
    if (d.end_word.empty()) {
      running.push_back(item);
    } else {
      ++ended;
    }
  }
  std::string waits = waiting > 0 ? "czeka: " + std::to_string(waiting) : "";
  if (!waits.empty()) all.push_back(waits);
  // Keeps the line one character short of the console's width: 80 columns give 79. A width of 0 or
  // 1 falls back to 79.
  size_t max = columns_ > 1 ? static_cast<size_t>(columns_) - 1 : 79;
  std::string line = Join(all);
  if (TextWidth(line) <= max) return line;
  // The second form counts ended devices out of all entries, e.g. "zakończone: 2/5", followed by
  // the running ones and the waiting count.
  std::vector<std::string> compact = {"zakończone: " + std::to_string(ended) + "/" + std::to_string(devices_.size())};
  compact.insert(compact.end(), running.begin(), running.end());
  if (!waits.empty()) compact.push_back(waits);
  line = Join(compact);
  if (TextWidth(line) <= max) return line;
  // Three dots rather than an ellipsis character, which an old console's
  // font may lack.
  return max > 3 ? CutToWidth(line, max - 3) + "..." : "";
}

}  // namespace trv::fleet
