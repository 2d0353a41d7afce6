#include "check/check-report.h"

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
    case Verdict::kUnfinished:
      return "nieukończony odczyt";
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
    case Verdict::kUnfinished:
      ++s->unfinished;
      break;
  }
  s->entries += c.entries;
  s->documents += c.documents;
  s->damaged_entries += c.damaged_entries;
  s->bytes += c.size;
  s->reclaimable += c.reclaimable;
}

std::string ArchiveLine(const ArchiveCheck& c) {
  std::string line = c.path + ": ";
  std::string remarks;
  for (const std::string& r : c.remarks) remarks += " " + r;
  if (c.verdict == Verdict::kNotChecked) return line + "NIESPRAWDZONE - " + c.not_checked + remarks + "\n";
  if (c.verdict == Verdict::kUnfinished) {
    line += "NIEDOKOŃCZONY ODCZYT - nieukończony odczyt zostawił plik odzyskiwania " + c.recovery_record + ": " +
            c.recovery_plan;
    if (!c.damage.empty()) line += "; stan archiwum do tego czasu: ";
    for (size_t i = 0; i < c.damage.size(); ++i) line += (i ? "; " : "") + c.damage[i];
    return line + remarks + "\n";
  }
  if (c.verdict == Verdict::kDamaged) {
    line += "USZKODZONE - ";
    for (size_t i = 0; i < c.damage.size(); ++i) line += (i ? "; " : "") + c.damage[i];
  } else {
    line += "nienaruszone - wpisów: " + Num(c.entries) + ", dokumentów: " + Num(c.documents) +
            ", woluminów: " + Num(static_cast<int64_t>(c.volumes.size()));
    if (!c.volumes.empty()) line += " (" + Volumes(c.volumes) + ")";
    if (!c.oldest.IsZero()) line += ", dokumenty z okresu " + TimeText(c.oldest) + " - " + TimeText(c.newest);
    line +=
        ", starszych kopii: " + Num(c.superseded) + ", do odzyskania przez journrezip: " + Num(c.reclaimable) + " B";
  }
  return line + remarks + "\n";
}

std::string SummaryLine(const CheckSummary& s) {
  return "Podsumowanie: archiwów " + Num(s.archives) + ", nienaruszonych " + Num(s.intact) + ", uszkodzonych " +
         Num(s.damaged) + ", niesprawdzonych " + Num(s.not_checked) +
         (s.unfinished > 0 ? ", z nieukończonym odczytem " + Num(s.unfinished) : std::string()) + "\n";
}

LogFields SummaryFields(const CheckSummary& s) {
  return {{"archives", s.archives},  //
          {"intact", s.intact},
          {"damaged", s.damaged},
          {"notChecked", s.not_checked},
          {"unfinished", s.unfinished},
          {"entries", s.entries},
          {"documents", s.documents},
          {"damagedEntries", s.damaged_entries},
          {"bytes", s.bytes},
          {"reclaimable", s.reclaimable},
          {"millis", s.millis}};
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
    out += ", \"odzyskiwanie\": " + JsonQuote(c.recovery_plan);
    out += ", \"uwagi\": [";
    for (size_t k = 0; k < c.remarks.size(); ++k) out += (k ? ", " : "") + JsonQuote(c.remarks[k]);
    out += "]";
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
    out += "}";
  }
  out += checks.empty() ? "],\n" : "\n  ],\n";
  out += "  \"podsumowanie\": {\"archiwa\": " + Num(s.archives) + ", \"nienaruszone\": " + Num(s.intact) +
         ", \"uszkodzone\": " + Num(s.damaged) + ", \"niesprawdzone\": " + Num(s.not_checked) +
         ", \"nieukonczone\": " + Num(s.unfinished) + ", \"wpisy\": " + Num(s.entries) +
         ", \"dokumenty\": " + Num(s.documents) + ", \"wpisyUszkodzone\": " + Num(s.damaged_entries) +
         ", \"bajty\": " + Num(s.bytes) + ", \"doOdzyskania\": " + Num(s.reclaimable) +
         ", \"milisekundy\": " + Num(s.millis) + "}\n}\n";
  return out;
}

}  // namespace trv::check
