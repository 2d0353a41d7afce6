/*
 * Loads the library's error catalogue, a text file of "code name text" lines, into a map from code
 * to message, and builds the text shown for a status code. LoadFromFile reads the file through
 * LineReader in fixed chunks, keeps each line ParseCatalogueLine accepts, and replaces Errors only
 * once the whole file is read. The start path saved by SetProgramStartPath decides where
 * CatalogueFilePath looks; without it the executable's path is used.
 */
#include "devlib/trelvo-errors.h"

#include <memory>
#include <mutex>
#include <vector>

#include "common/logger.h"
#include "common/timepoint.h"
#include "platform/env.h"

namespace trv {

namespace {

// A longer line ends the reading: the lines before it are kept and the rest of the file is
// skipped.
constexpr size_t kMaxCatalogueLine = 65536;

// Go's and Perl's \s: tab, line feed, form feed, carriage return, blank.
bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Digits are not name characters, so in "5 E1 text" the name stops at "1" and the line is
// rejected.
bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Guards g_start_path, which SetProgramStartPath writes and CatalogueFilePath reads.
std::mutex g_start_mu;
std::string* g_start_path = nullptr;

// Reads a file line by line: each line without its "\n" and a "\r" before
// it.
class LineReader {
 public:
  explicit LineReader(File* file) : file_(file) {}
  // The next line; false at the end, on a read error, or for a line longer
  // than the limit.
  bool Next(std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
      // At the end a final line without a newline is still returned; false comes only when no byte
      // was gathered, so a trailing newline yields no empty line.
      if (pos_ == buf_.size() && !Fill()) return any && Finish(line);
      any = true;
      size_t nl = buf_.find('\n', pos_);
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      line->append(buf_, pos_, end - pos_);
      pos_ = end;
      if (line->size() > kMaxCatalogueLine) return false;
      if (nl != std::string::npos) {
        ++pos_;
        return Finish(line);
      }
    }
  }

 private:
  static bool Finish(std::string* line) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
  bool Fill() {
    if (done_) return false;
    buf_.resize(16384);
    size_t got = 0;
    Status s = file_->ReadAt(offset_, buf_.data(), buf_.size(), &got);
    buf_.resize(got);
    pos_ = 0;
    offset_ += got;
    // Bytes from a read that reported an error are still used; the next Fill then returns false.
    if (!s.ok() || got == 0) done_ = true;
    return got > 0;
  }

  File* file_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t offset_ = 0;
  bool done_ = false;
};

std::string DirectoryPart(const std::string& path, char separator) {
  size_t cut = separator == '\\' ? path.find_last_of("\\/") : path.rfind('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

}  // namespace

bool ParseCatalogueLine(const std::string& line, uint32_t* code, TrelvoErrorMessage* message) {
  size_t i = 0;
  uint64_t value = 0;
  bool overflow = false;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    uint64_t digit = static_cast<uint64_t>(line[i] - '0');
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
    ++i;
  }
  if (i == 0 || i >= line.size() || !IsSpace(line[i])) return false;
  size_t name_begin = ++i;
  while (i < line.size() && IsNameChar(line[i])) ++i;
  // Example: "65539 TIMEOUT Time ran out" gives code 65539, name "TIMEOUT" and text "Time ran
  // out"; a line that ends right after the name is rejected.
  if (i == name_begin || i >= line.size() || !IsSpace(line[i])) return false;
  if (overflow) return false;
  *code = static_cast<uint32_t>(value);
  message->InternalName = line.substr(name_begin, i - name_begin);
  // Only the one whitespace character after the name is dropped: further blanks stay in the text,
  // and "12 NAME " gives an empty text.
  message->ExternalName = line.substr(i + 1);
  return true;
}

bool TrelvoErrorMessages::LoadFromFile(const std::string& path) {
  Env* env = Env::Default();
  std::unique_ptr<File> file;
  if (!env->OpenFile(path, OpenMode::kRead, &file).ok()) {
    Civil c = TimePoint::Now().ToCivil();
    env->WriteStderr(Format("%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(c.year), c.month, c.day, c.hour,
                            c.minute, c.second) +
                     "Ostrzeżenie: nie można załadować pliku komunikatów o błędzie -> " + " " + path + "\n");
    // Errors keeps its previous contents when the file can't be opened.
    return false;
  }
  std::map<uint32_t, TrelvoErrorMessage> errors;
  LineReader reader(file.get());
  std::string line;
  while (reader.Next(&line)) {
    uint32_t code = 0;
    TrelvoErrorMessage message;
    // Unparsable lines are skipped, and a code repeated later replaces the earlier message.
    if (ParseCatalogueLine(line, &code, &message)) errors[code] = std::move(message);
  }
  file->Close().IgnoreError();  // only read: all of it is in `errors` already
  Errors = std::move(errors);
  return true;
}

std::string TrelvoErrorMessages::ErrorForCode(uint32_t code) const {
  auto it = Errors.find(code);
  if (it != Errors.end()) {
    // Example: code 65539 appears as [0x00010003] before the catalogue text; an unknown code shows
    // both its decimal and its eight-digit hex form.
    return Format("Błąd biblioteki TRELVO [0x%08x] -> ", code) + it->second.ExternalName;
  }
  return Format("Błąd biblioteki TRELVO -> %u [0x%08x]", code, code);
}

void SetProgramStartPath(const std::string& argv0) {
  std::lock_guard<std::mutex> lock(g_start_mu);
  if (!g_start_path) g_start_path = new std::string;
  *g_start_path = argv0;
}

std::string CatalogueFilePathFor(const std::string& argv0, const std::string& name) {
  Env* env = Env::Default();
  std::string abs;
  if (!env->AbsolutePath(DirectoryPart(argv0, env->PathSeparator()), &abs).ok() || abs.empty()) {
    return "/" + name;
  }
  // The name is joined with "/" whatever the platform's separator.
  return abs + "/" + name;
}

std::string CatalogueFilePath(const std::string& name) {
  std::string start;
  {
    std::lock_guard<std::mutex> lock(g_start_mu);
    if (g_start_path) start = *g_start_path;
  }
  // Without the program's path the catalogue is looked for as "/" and the
  // name, which fails as a missing catalogue (the documented fallback).
  if (start.empty()) Env::Default()->ExecutablePath(&start).IgnoreError();
  return CatalogueFilePathFor(start, name);
}

}  // namespace trv
