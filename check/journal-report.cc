/*
 * Turns a read Journal into three outputs: the archive line's text (JournalText), JSON values
 * (JournalJson, StaleJson) and log fields (AddJournalFields). Each gives "", "null" or nothing for
 * a journal that was not read. The text and the log fields share FirstMissingText, so the listed
 * missing numbers read alike in both.
 */
#include "check/journal-report.h"

#include "common/json-writer.h"

namespace trv::check {

namespace {

std::string Num(int64_t v) { return std::to_string(v); }
std::string Num(uint64_t v) { return std::to_string(v); }

std::string JoinNumbers(const std::vector<int64_t>& list, const char* sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? sep : "") + Num(list[i]);
  return out;
}

std::string VolumeText(const JournalVolume& v) {
  std::string out = "wolumin " + Num(v.volume) + ": ";
  // The descriptor's first number is shown only when it is above 0. With documents 5..9 and
  // descriptor 3 the volume reads "numery 5 - 9 (pierwszy wg deskryptora: 3), "; with no documents
  // it reads "pierwszy wg deskryptora: 3, ".
  std::string start = v.descriptor_first > 0 ? "pierwszy wg deskryptora: " + Num(v.descriptor_first) : "";
  if (v.documents > 0) {
    out += "numery " + Num(v.first) + " - " + Num(v.last) + (start.empty() ? "" : " (" + start + ")") + ", ";
  } else if (!start.empty()) {
    out += start + ", ";
  }
  out += "dokumentów: " + Num(v.documents);
  // Without documents, first and last are 0 and no missing count is shown.
  if (v.documents > 0) {
    out += ", brakujących: " + Num(v.missing);
    if (v.missing > 0) out += " (" + FirstMissingText(v) + ")";
  }
  if (v.foreign > 0) out += ", innych plików w EJ0/DOC: " + Num(v.foreign);
  return out;
}

// Lets a JSON value print null when it is unknown, instead of a misleading 0.
std::string NumberOrNull(bool known, int64_t v) { return known ? Num(v) : std::string("null"); }

}  // namespace

std::string EntryTimeText(const TimePoint& t) {
  std::string s = t.ClockText();
  // Only the first 'T' becomes a space, so "2024-01-02T10:00:00" becomes "2024-01-02 10:00:00"; a
  // text without a 'T' is returned unchanged.
  size_t cut = s.find('T');
  if (cut != std::string::npos) s[cut] = ' ';
  return s;
}

std::string FirstMissingText(const JournalVolume& v) {
  std::string out = JoinNumbers(v.first_missing, ", ");
  // The ellipsis marks counted numbers that were not listed. For example, 25 missing with 10
  // listed prints the ten numbers and then ", ...".
  if (v.missing > v.first_missing.size()) out += ", ...";
  return out;
}

std::string StaleWords(const Journal& j) {
  if (!j.stale) return "";
  return ", NIEAKTUALNE (dopuszczalny wiek w dniach: " + Num(j.max_age_days) + ")";
}

std::string JournalText(const Journal& j) {
  if (!j.read) return "";
  std::string out = "dziennik: ";
  if (j.volumes.empty()) out += "brak";
  for (size_t i = 0; i < j.volumes.size(); ++i) out += (i ? "; " : "") + VolumeText(j.volumes[i]);
  if (!j.newest.IsZero()) {
    out += "; najnowszy dokument dziennika: " + EntryTimeText(j.newest);
    if (j.age_known) out += ", wiek w dniach: " + Num(j.age_days);
  }
  return out;
}

std::string JournalJson(const Journal& j) {
  if (!j.read) return "null";
  std::string out = "{\"woluminy\": [";
  for (size_t i = 0; i < j.volumes.size(); ++i) {
    const JournalVolume& v = j.volumes[i];
    bool any = v.documents > 0;
    out += i ? ", {" : "{";
    out += "\"wolumin\": " + Num(v.volume);
    out += ", \"pierwszy\": " + NumberOrNull(any, v.first);
    out += ", \"ostatni\": " + NumberOrNull(any, v.last);
    out += ", \"dokumenty\": " + Num(v.documents);
    out += ", \"pierwszyWgDeskryptora\": " + NumberOrNull(v.descriptor_first > 0, v.descriptor_first);
    out += ", \"brakujace\": " + Num(v.missing);
    // This lists at most kListedMissing numbers, while "brakujace" counts every missing number.
    out += ", \"brakujacePierwsze\": [" + JoinNumbers(v.first_missing, ", ") + "]";
    out += ", \"inneNazwy\": " + Num(v.foreign);
    out += "}";
  }
  out += "], \"dokumenty\": " + Num(j.documents);
  out += ", \"brakujace\": " + Num(j.missing);
  out += ", \"inneNazwy\": " + Num(j.foreign);
  out += ", \"najnowszy\": " + (j.newest.IsZero() ? std::string("null") : JsonQuote(j.newest.RFC3339()));
  out += ", \"wiekDni\": " + NumberOrNull(j.age_known, j.age_days);
  return out + "}";
}

std::string StaleJson(const Journal& j) {
  // A negative max_age_days means no limit was asked for, so there is no verdict to give.
  if (!j.read || j.max_age_days < 0) return "null";
  return j.stale ? "true" : "false";
}

void AddJournalFields(const Journal& j, LogFields* fields) {
  if (!j.read) return;
  std::string first_missing;
  // Only volumes with gaps take part, joined as "1: 5, 6; 3: 10, ...".
  for (const JournalVolume& v : j.volumes) {
    if (v.missing == 0) continue;
    if (!first_missing.empty()) first_missing += "; ";
    first_missing += Num(v.volume) + ": " + FirstMissingText(v);
  }
  fields->push_back({"volumes", static_cast<int64_t>(j.volumes.size())});
  fields->push_back({"journalDocuments", j.documents});
  fields->push_back({"missing", j.missing});
  fields->push_back({"firstMissing", first_missing});
  fields->push_back({"foreign", j.foreign});
  fields->push_back({"newest", j.newest.IsZero() ? std::string() : j.newest.RFC3339()});
  // ageDays appears only when a newest document exists; stale and maxAgeDays appear only with a
  // limit.
  if (j.age_known) fields->push_back({"ageDays", j.age_days});
  if (j.max_age_days >= 0) {
    fields->push_back({"stale", j.stale});
    fields->push_back({"maxAgeDays", j.max_age_days});
  }
}

}  // namespace trv::check
