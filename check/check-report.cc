#include "check/check-report.h"

#include "check/journal-report.h"
#include "common/json-writer.h"

namespace trv::check {

namespace {

// "2024-01-02 10:00:00" as the archive shows the time.
std::string TimeText(const TimePoint& t) {
  std::string s = t.ClockText();
  size_t cut = s.find('T');
  if (cut != std::string::npos) s[cut] = ' ';
  return s;
}

std::string Volumes(const std::vector<int64_t>& list) {
  std::string out;
  for (int64_t v : list) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kIntact:
      return "nienaruszone";
    case Verdict::kDamaged:
      return "uszkodzone";
    case Verdict::kNotChecked:
      break;
  }
  return "niesprawdzone";
}

std::string Num(int64_t v) { return std::to_string(v); }
std::string Num(uint64_t v) { return std::to_string(v); }

}  // namespace

void AddToSummary(const ArchiveCheck& c, CheckSummary* s) {
  ++s->archives;
  switch (c.verdict) {
    case Verdict::kIntact:
      ++s->intact;
      break;
    case Verdict::kDamaged:
      ++s->damaged;
      break;
    case Verdict::kNotChecked:
      ++s->not_checked;
      break;
  }
  s->entries += c.entries;
  s->documents += c.documents;
  s->damaged_entries += c.damaged_entries;
  s->bytes += c.size;
  s->reclaimable += c.reclaimable;
  s->missing = AddCounts(s->missing, c.journal.missing);
  s->with_gaps += c.journal.missing > 0 ? 1 : 0;
  s->stale += c.journal.stale ? 1 : 0;
}

std::string ArchiveLine(const ArchiveCheck& c) {
  std::string line = c.path + ": ";
  if (c.verdict == Verdict::kNotChecked) return line + "NIESPRAWDZONE - " + c.not_checked + "\n";
  if (c.verdict == Verdict::kDamaged) {
    line += "USZKODZONE" + StaleWords(c.journal) + " - ";
    for (size_t i = 0; i < c.damage.size(); ++i) line += (i ? "; " : "") + c.damage[i];
  } else {
    line += "nienaruszone" + StaleWords(c.journal) + " - wpisów: " + Num(c.entries) +
            ", dokumentów: " + Num(c.documents) + ", woluminów: " + Num(static_cast<int64_t>(c.volumes.size()));
    if (!c.volumes.empty()) line += " (" + Volumes(c.volumes) + ")";
    if (!c.oldest.IsZero()) line += ", dokumenty z okresu " + TimeText(c.oldest) + " - " + TimeText(c.newest);
    line +=
        ", starszych kopii: " + Num(c.superseded) + ", do odzyskania przez journrezip: " + Num(c.reclaimable) + " B";
  }
  std::string journal = JournalText(c.journal);
  if (!journal.empty()) line += "; " + journal;
  if (!c.recovery_record.empty()) {
    line += " (niedokończony odczyt: zapis odzyskiwania " + c.recovery_record +
            " zostanie zastosowany przy następnym odczycie)";
  }
  return line + "\n";
}

std::string SummaryLine(const CheckSummary& s) {
  return "Podsumowanie: archiwów " + Num(s.archives) + ", nienaruszonych " + Num(s.intact) + ", uszkodzonych " +
         Num(s.damaged) + ", niesprawdzonych " + Num(s.not_checked) +
         (s.max_age_days >= 0 ? ", nieaktualnych " + Num(s.stale) : "") + "\n";
}

LogFields SummaryFields(const CheckSummary& s) {
  LogFields fields = {{"archives", s.archives},
                      {"intact", s.intact},
                      {"damaged", s.damaged},
                      {"notChecked", s.not_checked},
                      {"entries", s.entries},
                      {"documents", s.documents},
                      {"damagedEntries", s.damaged_entries},
                      {"bytes", s.bytes},
                      {"reclaimable", s.reclaimable},
                      {"millis", s.millis},
                      {"missing", s.missing},
                      {"withGaps", s.with_gaps}};
  if (s.max_age_days >= 0) {
    fields.push_back({"stale", s.stale});
    fields.push_back({"maxAgeDays", s.max_age_days});
  }
  return fields;
}

LogFields ArchiveFields(const ArchiveCheck& c) {
  LogFields fields = {{"archive", c.path},
                      {"uniq", c.uniq},
                      {"name", c.device_name},
                      {"status", VerdictName(c.verdict)},
                      {"bytes", c.size},
                      {"entries", c.entries},
                      {"documents", c.documents},
                      {"damagedEntries", c.damaged_entries},
                      {"superseded", c.superseded},
                      {"reclaimable", c.reclaimable}};
  AddJournalFields(c.journal, &fields);
  return fields;
}

std::string ReportJson(const std::vector<ArchiveCheck>& checks, const CheckSummary& s) {
  std::string out = "{\n  \"archiwa\": [";
  for (size_t i = 0; i < checks.size(); ++i) {
    const ArchiveCheck& c = checks[i];
    out += i ? ",\n    {" : "\n    {";
    out += "\"plik\": " + JsonQuote(c.path);
    out += ", \"stan\": " + JsonQuote(VerdictName(c.verdict));
    out += ", \"powod\": " + JsonQuote(c.not_checked);
    out += ", \"uszkodzenia\": [";
    for (size_t k = 0; k < c.damage.size(); ++k) out += (k ? ", " : "") + JsonQuote(c.damage[k]);
    out += "]";
    out += ", \"zapisOdzyskiwania\": " + JsonQuote(c.recovery_record);
    out += ", \"rozmiar\": " + Num(c.size);
    out += ", \"wpisy\": " + Num(c.entries);
    out += ", \"wpisyUszkodzone\": " + Num(c.damaged_entries);
    out += ", \"dokumenty\": " + Num(c.documents);
    out += ", \"woluminy\": [" + Volumes(c.volumes) + "]";
    out += ", \"najstarszy\": " + (c.oldest.IsZero() ? std::string("null") : JsonQuote(c.oldest.RFC3339()));
    out += ", \"najnowszy\": " + (c.newest.IsZero() ? std::string("null") : JsonQuote(c.newest.RFC3339()));
    out += ", \"starszeKopie\": " + Num(c.superseded);
    out += ", \"doOdzyskania\": " + Num(c.reclaimable);
    out += ", \"zaRekordemKonca\": " + Num(c.trailing);
    out += ", \"unikatowy\": " + JsonQuote(c.uniq) + ", \"nazwa\": " + JsonQuote(c.device_name);
    out += ", \"dziennik\": " + JournalJson(c.journal) + ", \"nieaktualne\": " + StaleJson(c.journal);
    out += "}";
  }
  out += checks.empty() ? "],\n" : "\n  ],\n";
  out += "  \"podsumowanie\": {\"archiwa\": " + Num(s.archives) + ", \"nienaruszone\": " + Num(s.intact) +
         ", \"uszkodzone\": " + Num(s.damaged) + ", \"niesprawdzone\": " + Num(s.not_checked) +
         ", \"wpisy\": " + Num(s.entries) + ", \"dokumenty\": " + Num(s.documents) +
         ", \"wpisyUszkodzone\": " + Num(s.damaged_entries) + ", \"bajty\": " + Num(s.bytes) +
         ", \"doOdzyskania\": " + Num(s.reclaimable) + ", \"milisekundy\": " + Num(s.millis) +
         ", \"brakujace\": " + Num(s.missing) + ", \"zLukami\": " + Num(s.with_gaps) +
         ", \"nieaktualne\": " + (s.max_age_days >= 0 ? Num(s.stale) : std::string("null")) +
         ", \"maksWiekDni\": " + (s.max_age_days >= 0 ? Num(s.max_age_days) : std::string("null")) + "}\n}\n";
  return out;
}

}  // namespace trv::check
