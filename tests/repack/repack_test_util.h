// Helpers for the repack tests: archives written with the zip library or
// by hand, what a written archive holds, and the folder's file names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test-util.h"
#include "tests/zip/zip_test_util.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv::repack::testing {

// One entry to write: name, bytes and modification time (seconds since
// 1970; 0: none, as the agent writes its two metadata entries).
struct Entry {
  std::string name;
  std::string data;
  int64_t mtime = 0;
  uint16_t method = zip::kDeflate;
};

// Writes the entries through a writer made by `make` (a new archive, or
// one continuing an archive).
inline void AddEntries(zip::Writer* w, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = e.name;
    fh->Method = e.method;
    if (e.mtime != 0) fh->SetModTime(TimePoint::FromUnix(e.mtime));
    auto sink = w->CreateHeader(fh);
    if (!sink.ok()) continue;
    sink.value()->Write(e.data.data(), e.data.size()).IgnoreError();
  }
}

// A new archive of the entries.
inline std::string NewArchive(const std::vector<Entry>& entries) {
  std::string out;
  zip::StringSink sink(&out);
  auto w = zip::NewWriter(&sink);
  AddEntries(w.get(), entries);
  w->Close().IgnoreError();
  return out;
}

// The archive continued with the entries, as the agent appends a readout;
// an entry of an existing name supersedes the old one.
inline std::string AppendArchive(const std::string& archive, const std::vector<Entry>& entries) {
  std::string out = archive;
  zip::StringReaderAt at(&archive);
  auto r = zip::NewReader(&at, static_cast<int64_t>(archive.size()));
  if (!r.ok()) return out;
  zip::StringSink sink(&out);
  auto w = r.value()->Append(&sink);
  AddEntries(w.get(), entries);
  w->Close().IgnoreError();
  return out;
}

// One entry as a written archive lists it, with its whole content.
struct Listed {
  std::string name;
  uint16_t method = 0;
  int64_t mtime = 0;  // the instant the reader reports
  uint64_t size = 0;
  std::string data;
  std::string status;  // the read's outcome: "" when whole and checked
};

// The archive's entries, or an empty list with *error set.
inline std::vector<Listed> ListArchive(const std::string& bytes, std::string* error = nullptr) {
  std::vector<Listed> out;
  zip::StringReaderAt at(&bytes);
  auto r = zip::NewReader(&at, static_cast<int64_t>(bytes.size()));
  if (!r.ok()) {
    if (error) *error = r.status().message();
    return out;
  }
  for (const zip::File& f : r.value()->files()) {
    Listed l;
    l.name = f.header().Name;
    l.method = f.header().Method;
    l.mtime = f.header().Modified.Unix();
    l.size = f.header().UncompressedSize64;
    Status s = zip::testing::ReadEntry(f, &l.data);
    if (!s.IsEndOfData()) l.status = s.message();
    out.push_back(std::move(l));
  }
  return out;
}

// The names in a folder, sorted.
inline std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
    names.push_back(reinterpret_cast<const char*>(e.path().filename().u8string().c_str()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that deflate well but are not one repeated run.
inline std::string TextBytes(size_t n, uint32_t seed = 1) {
  std::string s;
  s.reserve(n + 64);
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += "linia " + std::to_string(x % 1000) + " paragon;";
  }
  s.resize(n);
  return s;
}

}  // namespace trv::repack::testing
