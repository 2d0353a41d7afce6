/*
 * Turns the results of archive checks into what the user and the log see: one Polish text line per
 * archive, a summary line, log fields, and one JSON report holding every archive, the run's
 * problems and the summary. CheckSummary is built by calling AddToSummary once for each
 * ArchiveCheck before SummaryLine, SummaryFields or ReportJson read it. Every text that may hold
 * bytes from the disk goes into JSON through ReportJsonString, so the report stays valid JSON even
 * when a path or entry name is not valid UTF-8.
 */
#include "check/check-report.h"

#include <cstdio>

#include "check/journal-report.h"
#include "common/json-writer.h"
#include "common/utf8.h"

namespace trv::check {

namespace {

// Joins the ascending volume numbers with ", ", e.g. {1, 3} gives "1, 3"; an empty list gives "",
// so ReportJson writes "[]" and ArchiveLine leaves out the parentheses.
std::string Volumes(const std::vector<int64_t>& list) {
  std::string out;
  for (int64_t v : list) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

// kNotChecked falls through to the final return, which also answers for any value outside the four
// named verdicts.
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

// Two overloads so that signed counts and unsigned byte sizes both format without a cast at the
// call site.
std::string Num(int64_t v) { return std::to_string(v); }
std::string Num(uint64_t v) { return std::to_string(v); }

// Each text is quoted by ReportJsonString, so a damaged entry's name with stray bytes cannot break
// the list; an empty vector gives "[]".
std::string JsonList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + ReportJsonString(texts[i]);
  return out + "]";
}

}  // namespace

std::string ReportJsonString(const std::string& text) {
  std::string out = "\"";
  // Runs are flushed only when an undecodable byte or the end is reached, so a valid stretch is
  // quoted in one JsonQuote call.
  size_t run = 0;  // where the valid UTF-8 not yet written starts
  auto write_run = [&](size_t end) {
    // Two undecodable bytes in a row leave an empty run between them; returning here writes
    // nothing for it.
    if (end == run) return;
    std::string quoted = JsonQuote(text.substr(run, end - run));
    // JsonQuote's own surrounding quotes are dropped (from index 1, two characters shorter)
    // because this function writes the outer quotes once itself.
    out.append(quoted, 1, quoted.size() - 2);
  };
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, i, &cp);
    // A length of zero marks a byte that does not start a valid sequence at i; only that single
    // byte is escaped and decoding resumes at the next one.
    if (len > 0) {
      i += len;
      continue;
    }
    write_run(i);
    char escape[8];
    // Casting through unsigned char keeps bytes above 0x7F from sign-extending, so the escape
    // always has two hex digits; the six characters and the terminator fit the eight-byte buffer.
    std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
    out += escape;
    // The next valid run starts just after the escaped byte.
    run = ++i;
  }
  write_run(text.size());
  return out + "\"";
}

// Each archive is counted in exactly one verdict bucket, while the totals are added whatever the
// verdict, so an archive not checked adds whatever counts its ArchiveCheck holds. with_gaps counts
// archives, not missing documents.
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
  s->fiscal_memory += c.fiscal_memory;
  s->damaged_entries += c.damaged_entries;
  s->bytes += c.size;
  s->reclaimable += c.reclaimable;
  s->missing = AddCounts(s->missing, c.journal.missing);
  s->with_gaps += c.journal.missing > 0 ? 1 : 0;
  s->stale += c.journal.stale ? 1 : 0;
}

// Leftovers end every line, each after a space. A not-checked line gives only its reason; an
// unfinished one gives the recovery record and plan, then any damage found so far; only damaged
// and intact lines carry the journal text and remarks. The document period is shown only when
// oldest is not zero.
std::string ArchiveLine(const ArchiveCheck& c) {
  std::string line = c.path + ": ";
  std::string remarks;
  for (const std::string& r : c.leftovers) remarks += " " + r;
  if (c.verdict == Verdict::kNotChecked) return line + "NIESPRAWDZONE - " + c.not_checked + remarks + "\n";
  if (c.verdict == Verdict::kUnfinished) {
    line += "NIEDOKOŃCZONY ODCZYT - nieukończony odczyt zostawił plik odzyskiwania " + c.recovery_record + ": " +
            c.recovery_plan;
    if (!c.damage.empty()) line += "; stan archiwum do tego czasu: ";
    for (size_t i = 0; i < c.damage.size(); ++i) line += (i ? "; " : "") + c.damage[i];
    return line + remarks + "\n";
  }
  if (c.verdict == Verdict::kDamaged) {
    line += "USZKODZONE" + StaleWords(c.journal) + " - ";
    for (size_t i = 0; i < c.damage.size(); ++i) line += (i ? "; " : "") + c.damage[i];
  } else {
    line += "nienaruszone" + StaleWords(c.journal) + " - wpisów: " + Num(c.entries) +
            ", dokumentów: " + Num(c.documents) + ", plików pamięci fiskalnej: " + Num(c.fiscal_memory) +
            ", woluminów: " + Num(static_cast<int64_t>(c.volumes.size()));
    if (!c.volumes.empty()) line += " (" + Volumes(c.volumes) + ")";
    if (!c.oldest.IsZero()) line += ", dokumenty z okresu " + EntryTimeText(c.oldest) + " - " + EntryTimeText(c.newest);
    line += ", starszych kopii: " + Num(c.superseded) +
            ", miejsca do zwolnienia przez journrezip: " + Num(c.reclaimable) + " B";
  }
  std::string journal = JournalText(c.journal);
  if (!journal.empty()) line += "; " + journal;
  for (const std::string& r : c.remarks) line += "; uwaga: " + r;
  return line + remarks + "\n";
}

// The unfinished count appears only when above zero, and the stale count only when max_age_days is
// zero or more.
std::string SummaryLine(const CheckSummary& s) {
  return "Podsumowanie: archiwów " + Num(s.archives) + ", nienaruszonych " + Num(s.intact) + ", uszkodzonych " +
         Num(s.damaged) + ", niesprawdzonych " + Num(s.not_checked) +
         (s.unfinished > 0 ? ", z nieukończonym odczytem " + Num(s.unfinished) : std::string()) +
         (s.max_age_days >= 0 ? ", nieaktualnych " + Num(s.stale) : "") + "\n";
}

// stale and maxAgeDays are appended only when max_age_days is zero or more; otherwise the fields
// are absent, not zero.
LogFields SummaryFields(const CheckSummary& s) {
  LogFields fields = {{"archives", s.archives},
                      {"intact", s.intact},
                      {"damaged", s.damaged},
                      {"notChecked", s.not_checked},
                      {"unfinished", s.unfinished},
                      {"entries", s.entries},
                      {"documents", s.documents},
                      {"fiscalMemoryFiles", s.fiscal_memory},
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
                      {"fiscalMemoryFiles", c.fiscal_memory},
                      {"damagedEntries", c.damaged_entries},
                      {"superseded", c.superseded},
                      {"reclaimable", c.reclaimable}};
  AddJournalFields(c.journal, &fields);
  return fields;
}

// Remarks and leftovers are merged into one "uwagi" list, remarks first. Zero oldest or newest
// times become null, as do the stale count and age limit when max_age_days is negative.
std::string ReportJson(const std::vector<ArchiveCheck>& checks, const std::vector<std::string>& problems,
                       const CheckSummary& s) {
  std::string out = "{\n  \"archiwa\": [";
  for (size_t i = 0; i < checks.size(); ++i) {
    const ArchiveCheck& c = checks[i];
    out += i ? ",\n    {" : "\n    {";
    out += "\"plik\": " + ReportJsonString(c.path);
    out += ", \"stan\": " + ReportJsonString(VerdictName(c.verdict));
    out += ", \"powod\": " + ReportJsonString(c.not_checked);
    out += ", \"uszkodzenia\": " + JsonList(c.damage);
    std::vector<std::string> remarks = c.remarks;
    remarks.insert(remarks.end(), c.leftovers.begin(), c.leftovers.end());
    out += ", \"uwagi\": " + JsonList(remarks);
    out += ", \"zapisOdzyskiwania\": " + ReportJsonString(c.recovery_record);
    out += ", \"odzyskiwanie\": " + ReportJsonString(c.recovery_plan);
    out += ", \"rozmiar\": " + Num(c.size);
    out += ", \"wpisy\": " + Num(c.entries);
    out += ", \"wpisyUszkodzone\": " + Num(c.damaged_entries);
    out += ", \"dokumenty\": " + Num(c.documents);
    out += ", \"plikiPamieciFiskalnej\": " + Num(c.fiscal_memory);
    out += ", \"woluminy\": [" + Volumes(c.volumes) + "]";
    out += ", \"najstarszy\": " + (c.oldest.IsZero() ? std::string("null") : JsonQuote(c.oldest.RFC3339()));
    out += ", \"najnowszy\": " + (c.newest.IsZero() ? std::string("null") : JsonQuote(c.newest.RFC3339()));
    out += ", \"starszeKopie\": " + Num(c.superseded);
    out += ", \"doZwolnienia\": " + Num(c.reclaimable);
    out += ", \"zaRekordemKonca\": " + Num(c.trailing);
    out += ", \"unikatowy\": " + ReportJsonString(c.uniq) + ", \"nazwa\": " + ReportJsonString(c.device_name);
    out += ", \"dziennik\": " + JournalJson(c.journal) + ", \"nieaktualne\": " + StaleJson(c.journal);
    out += "}";
  }
  // With no archives the opening "[" is followed at once by "]", since no line break was written
  // after it.
  out += checks.empty() ? "],\n" : "\n  ],\n";
  out += "  \"problemy\": " + JsonList(problems) + ",\n";
  out += "  \"podsumowanie\": {\"archiwa\": " + Num(s.archives) + ", \"nienaruszone\": " + Num(s.intact) +
         ", \"uszkodzone\": " + Num(s.damaged) + ", \"niesprawdzone\": " + Num(s.not_checked) +
         ", \"nieukonczone\": " + Num(s.unfinished) + ", \"wpisy\": " + Num(s.entries) +
         ", \"dokumenty\": " + Num(s.documents) + ", \"plikiPamieciFiskalnej\": " + Num(s.fiscal_memory) +
         ", \"wpisyUszkodzone\": " + Num(s.damaged_entries) + ", \"bajty\": " + Num(s.bytes) +
         ", \"doZwolnienia\": " + Num(s.reclaimable) + ", \"milisekundy\": " + Num(s.millis) +
         ", \"brakujace\": " + Num(s.missing) + ", \"zLukami\": " + Num(s.with_gaps) +
         ", \"nieaktualne\": " + (s.max_age_days >= 0 ? Num(s.stale) : std::string("null")) +
         ", \"maksWiekDni\": " + (s.max_age_days >= 0 ? Num(s.max_age_days) : std::string("null")) + "}\n}\n";
  return out;
}

}  // namespace trv::check
