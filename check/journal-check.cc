#include "check/journal-check.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "readout/arch-trelvo-dat.h"
#include "readout/entry-names.h"
#include "readout/medium-detect.h"
#include "readout/zip-handler.h"
#include "zip/reader.h"

namespace trv::check {

namespace {

// The descriptor's fields lie in its first 28 bytes: no more than this is
// read, however long the entry.
constexpr size_t kDescriptorBytes = 64;

// What the walk over the directory gathers for one volume folder.
struct VolumeNames {
  std::vector<int64_t> numbers;  // as met
  bool ascending = true;
  int64_t foreign = 0;
  // The volume's paths that take part in medium detection, keyed as the
  // device lists them ("EJ0/TRELVO.DAT"), each with its entry.
  FileDir medium;
  std::vector<std::pair<std::string, const zip::File*>> medium_entries;
};

std::string JoinNumbers(const std::vector<int64_t>& list) {
  std::string out;
  for (int64_t v : list) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

// Reads the first bytes of an entry, up to `limit`.
Status ReadHead(const zip::File& f, size_t limit, std::vector<uint8_t>* data) {
  std::unique_ptr<zip::ReadCloser> in;
  Status s = f.Open(&in);
  data->resize(limit);
  size_t have = 0;
  while (s.ok() && have < limit) {
    size_t got = 0;
    s = in->Read(data->data() + have, limit - have, &got);
    have += got;
  }
  data->resize(have);
  return s.ok() || s.IsEndOfData() ? Status::OK() : s;
}

// The first document number of the volume's archived medium descriptor, or
// 0 when none is archived, it gives none (the old layout) or it does not
// read.
int64_t DescriptorFirst(int64_t volume, const VolumeNames& v, const std::string& archive) {
  MediumFiles medium = DetectMedium(v.medium);
  if (!medium.found) return 0;
  const zip::File* entry = nullptr;
  for (const auto& [path, f] : v.medium_entries) {
    if (path == medium.descriptor) entry = f;  // a later copy of a name counts
  }
  if (entry == nullptr) return 0;
  std::string name(entry->name());
  std::vector<uint8_t> data;
  Status s = ReadHead(*entry, kDescriptorBytes, &data);
  TrelvoDat dat;
  if (s.ok() && !dat.FromMedium(data, medium.old_type)) s = Status::Error("niepoprawna zawartość");
  if (!s.ok()) {
    LogWarning("Nie można odczytać deskryptora nośnika z archiwum",
               {{"archive", archive}, {"filename", name}, {"error", s.message()}});
    return 0;
  }
  if (dat.VolId != static_cast<uint64_t>(volume)) {
    LogWarning("Deskryptor nośnika w archiwum podaje inny wolumin niż jego folder",
               {{"archive", archive}, {"filename", name}, {"volume", static_cast<int64_t>(dat.VolId)}});
    return 0;
  }
  return dat.FirstDoc;
}

// The volume's figures from its numbers (sorted, distinct) and the
// descriptor's first number.
void CountGaps(const std::vector<int64_t>& numbers, JournalVolume* out) {
  out->documents = static_cast<int64_t>(numbers.size());
  if (numbers.empty()) return;
  out->first = numbers.front();
  out->last = numbers.back();
  // Every difference is taken unsigned: it fits whatever the numbers are.
  auto note = [out](int64_t from, int64_t to) {  // the numbers from..to are missing
    out->missing += static_cast<uint64_t>(to) - static_cast<uint64_t>(from) + 1;
    for (int64_t n = from; out->first_missing.size() < kListedMissing; ++n) {
      out->first_missing.push_back(n);
      if (n == to) break;
    }
  };
  if (out->descriptor_first > 0 && out->descriptor_first < out->first) note(out->descriptor_first, out->first - 1);
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] - 1 != numbers[i - 1]) note(numbers[i - 1] + 1, numbers[i] - 1);
  }
}

}  // namespace

void ReadJournal(const zip::Reader& reader, const std::string& archive, Journal* out) {
  *out = Journal();
  std::map<int64_t, VolumeNames> volumes;
  VolumeNames* last = nullptr;  // most entries follow one of the same volume
  int64_t last_volume = -1;
  for (const zip::File& f : reader.files()) {
    std::string_view name = f.name();
    int64_t volume = 0;
    if (!VolumeOf(name, &volume)) continue;
    if (last == nullptr || volume != last_volume) {
      last = &volumes[volume];
      last_volume = volume;
    }
    if (name.back() == '/') continue;  // a folder
    std::string_view path = name.substr(name.find('/') + 1);
    if (TakesPartInDetection(path)) {
      FileDirItem item;
      item.FileName = path;
      last->medium.Set(path, item);
      last->medium_entries.emplace_back(std::string(path), &f);
    }
    if (path.compare(0, kDocumentFolder.size(), kDocumentFolder) != 0) continue;
    int64_t number = 0;
    if (!DocumentNumber(path, &number)) {
      ++last->foreign;
      continue;
    }
    // A document's files follow each other: another file of the number
    // just met is no other document of the day.
    bool again = !last->numbers.empty() && number == last->numbers.back();
    if (!last->numbers.empty() && number <= last->numbers.back()) last->ascending = false;
    last->numbers.push_back(number);
    TimePoint modified = f.modified();
    // Times before 1970 are not real ones (an unset clock).
    if (modified.Unix() <= 0) continue;
    if (out->newest.IsZero() || modified.After(out->newest)) out->newest = modified;
    if (!again) {
      Civil date = modified.ToCivil();
      out->days.Add(DaysFromCivil(date.year, date.month, date.day));
    }
  }

  for (auto& [volume, v] : volumes) {
    if (!v.ascending) {
      std::sort(v.numbers.begin(), v.numbers.end());
      v.numbers.erase(std::unique(v.numbers.begin(), v.numbers.end()), v.numbers.end());
    }
    JournalVolume& jv = out->volumes.emplace_back();
    jv.volume = volume;
    jv.foreign = v.foreign;
    jv.descriptor_first = DescriptorFirst(volume, v, archive);
    CountGaps(v.numbers, &jv);
    out->documents += jv.documents;
    out->missing = AddCounts(out->missing, jv.missing);
    out->foreign += jv.foreign;
    if (jv.missing > 0) {
      LogWarning("Brak dokumentów dziennika o kolejnych numerach", {{"archive", archive},
                                                                    {"volume", volume},
                                                                    {"missing", jv.missing},
                                                                    {"first", JoinNumbers(jv.first_missing)}});
    }
    if (jv.foreign > 0) {
      LogInfo("Pliki w EJ0/DOC bez numeru dokumentu",
              {{"archive", archive}, {"volume", volume}, {"foreign", jv.foreign}});
    }
  }
  out->read = true;
}

void JudgeCurrency(const TimePoint& now, int64_t max_age_days, const std::string& archive, Journal* j) {
  if (!j->read) return;
  j->max_age_days = max_age_days;
  j->age_known = !j->newest.IsZero();
  if (j->age_known) {
    // The entry's time is the date and clock it shows (the agent records
    // the device's time as the local clock shows it); today is the local
    // date.
    Civil today = now.Local().ToCivil();
    Civil newest = j->newest.ToCivil();
    j->age_days =
        DaysFromCivil(today.year, today.month, today.day) - DaysFromCivil(newest.year, newest.month, newest.day);
  }
  j->stale = max_age_days >= 0 && (!j->age_known || j->age_days > max_age_days);
  if (j->stale) {
    LogWarning("Archiwum nieaktualne", {{"archive", archive},
                                        {"newest", j->age_known ? j->newest.RFC3339() : std::string()},
                                        {"ageDays", j->age_days},
                                        {"maxAgeDays", max_age_days}});
  }
}

}  // namespace trv::check
