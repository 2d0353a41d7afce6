/*
 * Builds one self-contained HTML page of a check run: a header with the folder, the time of the
 * check, a verdict banner and the summary figures, then the folder's problems, an overview table
 * and one section per archive, then a footer. The style and the SVG status symbols are written
 * inline once, and every mark draws its symbol by id with <use>. HtmlPage sorts archive indexes by
 * Rank once, and both Overview and the sections walk that same order, so link "#aN" in the
 * overview reaches the section with id "aN". Every text taken from an archive goes through
 * HtmlText before it enters the page, and values are tagged with data-klucz keys.
 */
#include "check/html-report.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "check/journal-report.h"
#include "common/path-parts.h"
#include "common/utf8.h"
#include "platform/env.h"

namespace trv::check {

namespace {

// The page's look, fetched from nowhere: system fonts, colours that print,
// sections that a printed page does not cut.
constexpr char kStyle[] =
    "@page{size:A4;margin:12mm}\n"
    "*{box-sizing:border-box}\n"
    "html{-webkit-print-color-adjust:exact;print-color-adjust:exact}\n"
    "body{font:14px/1.45 \"Segoe UI\",Arial,\"DejaVu Sans\",sans-serif;color:#111;background:#fff;"
    "margin:0 auto;max-width:62em;padding:1em}\n"
    "h1{font-size:1.5em;margin:0 0 .3em}h2{font-size:1.15em;margin:.2em 0 .4em}\n"
    "p{margin:.3em 0}ul{margin:.2em 0;padding-left:1.3em}\n"
    ".symbole{position:absolute;width:0;height:0;overflow:hidden}\n"
    ".ik{width:1.1em;height:1.1em;vertical-align:-.2em;margin-right:.25em;flex:none}\n"
    ".znak{display:inline-block;font-weight:bold;white-space:nowrap;margin-right:.6em}\n"
    ".ok{color:#1a7f37}.zle{color:#c62828}.nie{color:#6a1b9a}.odczyt{color:#c45100}.stare{color:#8d6200}"
    ".luki{color:#1f5fa8}\n"
    ".werdykt{font-size:1.15em;font-weight:bold;border:2px solid;border-radius:6px;padding:.4em .7em;margin:.6em 0}\n"
    ".liczby{display:flex;flex-wrap:wrap;gap:.4em;list-style:none;padding:0;margin:.4em 0}\n"
    ".liczby li{border:1px solid #bbb;border-radius:6px;padding:.25em .6em;min-width:7.5em}\n"
    ".liczby b{display:block;font-size:1.35em}.liczby .uwaga{border:2px solid currentColor}\n"
    "table{border-collapse:collapse}\n"
    ".spis{width:100%;font-size:.93em}.spis th,.spis td{border-bottom:1px solid #ddd;padding:.2em .4em;"
    "text-align:left;vertical-align:top}\n"
    ".spis a{color:inherit}.spis tr{break-inside:avoid}\n"
    "section.archiwum{border:1px solid #aaa;border-left:7px solid currentColor;border-radius:6px;"
    "padding:.5em .9em;margin:1em 0;break-inside:avoid;page-break-inside:avoid}\n"
    "section.archiwum>*{color:#111}section.archiwum>h2 .znak{font-size:.95em}\n"
    ".dane{width:100%}.dane th{text-align:left;font-weight:normal;color:#444;vertical-align:top;"
    "padding:.1em 1em .1em 0;width:15em}.dane td{vertical-align:top;padding:.1em 0;overflow-wrap:anywhere}\n"
    ".woluminy{font-size:.93em}.woluminy th,.woluminy td{border:1px solid #ccc;padding:.05em .4em;"
    "text-align:right;white-space:nowrap}.woluminy th{font-weight:normal;color:#444}\n"
    ".woluminy td:last-child{text-align:left;white-space:normal}\n"
    ".bajt{font-family:Consolas,\"DejaVu Sans Mono\",monospace;border:1px dotted #777;padding:0 1px}\n"
    "figure{margin:.5em 0 0}figcaption{font-size:.9em;color:#333}\n"
    ".wykres{width:100%;max-width:640px;height:auto;display:block}\n"
    ".wykres text{font:11px Arial,\"DejaVu Sans\",sans-serif;fill:#222}\n"
    ".wykres .os{stroke:#222;fill:none}.wykres .slupek{fill:#2f6db5}.wykres .brak{fill:#c62828}"
    ".wykres .poza{fill:#e6e6e6}.wykres .najnowszy{fill:#111}\n"
    ".czas{color:#333}\n"
    "@media print{body{max-width:none;padding:0;font-size:10pt}.spis a{text-decoration:none}}\n";

// The status symbols, drawn once and used by every mark: a shape of its
// own for each, so that a mark reads without colour and in print.
constexpr char kSymbols[] =
    "<svg class=\"symbole\" aria-hidden=\"true\">"
    "<symbol id=\"s-ok\" viewBox=\"0 0 16 16\"><circle cx=\"8\" cy=\"8\" r=\"7.5\" fill=\"currentColor\"/>"
    "<path d=\"M4.3 8.3l2.5 2.5 4.9-5.3\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\"/></symbol>"
    "<symbol id=\"s-zle\" viewBox=\"0 0 16 16\"><circle cx=\"8\" cy=\"8\" r=\"7.5\" fill=\"currentColor\"/>"
    "<path d=\"M5 5l6 6M11 5l-6 6\" stroke=\"#fff\" stroke-width=\"2\"/></symbol>"
    "<symbol id=\"s-nie\" viewBox=\"0 0 16 16\"><circle cx=\"8\" cy=\"8\" r=\"7.5\" fill=\"currentColor\"/>"
    "<path d=\"M5.8 6.2a2.2 2.2 0 1 1 3 2c-.6.3-.8.7-.8 1.5\" fill=\"none\" stroke=\"#fff\" stroke-width=\"1.8\"/>"
    "<circle cx=\"8\" cy=\"12.2\" r=\"1.1\" fill=\"#fff\"/></symbol>"
    "<symbol id=\"s-uwaga\" viewBox=\"0 0 16 16\"><path d=\"M8 .6l7.6 14H.4z\" fill=\"currentColor\"/>"
    "<path d=\"M8 5.3v4.6\" stroke=\"#fff\" stroke-width=\"2\"/><circle cx=\"8\" cy=\"12.2\" r=\"1.1\" "
    "fill=\"#fff\"/></symbol>"
    "<symbol id=\"s-czas\" viewBox=\"0 0 16 16\"><circle cx=\"8\" cy=\"8\" r=\"7.5\" fill=\"currentColor\"/>"
    "<path d=\"M8 3.5V8l3 2\" fill=\"none\" stroke=\"#fff\" stroke-width=\"1.8\"/></symbol>"
    "<symbol id=\"s-luki\" viewBox=\"0 0 16 16\"><rect x=\".5\" y=\".5\" width=\"15\" height=\"15\" rx=\"2.5\" "
    "fill=\"currentColor\"/><path d=\"M2.5 8h4M9.5 8h4\" stroke=\"#fff\" stroke-width=\"2.2\"/></symbol>"
    "</svg>\n";

// How an outcome is shown: the class of its colour, its symbol and word.
struct Mark {
  // The CSS class from kStyle that colours the mark (.ok, .zle, .nie, .odczyt, .stare, .luki), the
  // id of a symbol in kSymbols, and the word written after the symbol.
  const char* look;
  const char* symbol;
  const char* word;
};

constexpr Mark kIntact{"ok", "s-ok", "nienaruszone"};
constexpr Mark kDamaged{"zle", "s-zle", "USZKODZONE"};
constexpr Mark kNotChecked{"nie", "s-nie", "NIESPRAWDZONE"};
constexpr Mark kUnfinished{"odczyt", "s-uwaga", "NIEDOKOŃCZONY ODCZYT"};
// Shares the class and symbol of kUnfinished and differs only in its word, so the two look alike
// and read apart.
constexpr Mark kSetAside{"odczyt", "s-uwaga", "DANE ODŁOŻONE"};
constexpr Mark kStale{"stare", "s-czas", "NIEAKTUALNE"};
constexpr Mark kGaps{"luki", "s-luki", "LUKI W NUMERACJI"};
constexpr Mark kFolder{"zle", "s-uwaga", "UWAGA"};  // what the folder itself shows

std::string Num(int64_t v) { return std::to_string(v); }

// A count as Polish text writes it: groups of three digits from 10000 on,
// kept together.
std::string Grouped(uint64_t v) {
  // Example: 1234567 has 7 digits; a space goes before index i when 7 - i is a multiple of 3, so
  // at i = 1 and i = 4, giving 1&nbsp;234&nbsp;567. Counts under five digits stay as they are, so
  // 9999 is unchanged while 10000 becomes 10&nbsp;000.
  std::string digits = std::to_string(v);
  if (digits.size() < 5) return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "&nbsp;";
    out += digits[i];
  }
  return out;
}
// Negating after the cast to uint64_t is done in unsigned arithmetic, so even the lowest int64_t
// gets its magnitude without overflow.
std::string Grouped(int64_t v) { return v < 0 ? "-" + Grouped(0 - static_cast<uint64_t>(v)) : Grouped(uint64_t(v)); }

// "4079 B", "1&nbsp;234&nbsp;567 B (1,2 MB)": the exact count and, from
// 10 KB on, its size as Explorer shows sizes.
std::string Bytes(uint64_t n) {
  std::string out = Grouped(n) + " B";
  // Below 10240 bytes only the exact count is shown.
  if (n < 10240) return out;
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  uint64_t unit = 1024;
  size_t u = 0;
  // Climbs to the largest unit under which the quotient is still at least 1024, stopping at TB.
  // Example: 1234567 / 1024 = 1205 moves to MB; 1234567 / 1048576 = 1 stops there.
  while (u + 1 < std::size(kUnits) && n / unit >= 1024) {
    unit *= 1024;
    ++u;
  }
  // Tenths of the unit, rounded half up: for 1234567 in MB, 1 * 10 + (185991 * 10 + 524288) /
  // 1048576 = 10 + 2 = 12, written as "1,2 MB" with a comma as the decimal sign.
  uint64_t tenths = n / unit * 10 + (n % unit * 10 + unit / 2) / unit;
  return out + " (" + Grouped(tenths / 10) + "," + Num(static_cast<int64_t>(tenths % 10)) + " " + kUnits[u] + ")";
}

// Pads a single digit with a zero, for months and days.
std::string Pad2(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// "2024-03-09" of a day count since 1970-01-01.
std::string DayText(int64_t day) {
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(day, &y, &m, &d);
  return std::to_string(y) + "-" + Pad2(m) + "-" + Pad2(d);
}

// "09.03" of a day count.
std::string ShortDayText(int64_t day) {
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(day, &y, &m, &d);
  return Pad2(d) + "." + Pad2(m);
}

// The span's class sets currentColor, which the symbol fills with, so the icon takes the mark's
// colour; the <use> reference finds nothing unless kSymbols is on the page.
std::string MarkHtml(const Mark& m) {
  return std::string("<span class=\"znak ") + m.look +
         "\"><svg class=\"ik\" viewBox=\"0 0 16 16\" aria-hidden=\"true\">"
         "<use href=\"#" +
         m.symbol + "\"/></svg>" + m.word + "</span>";
}

// Any verdict not matched by a case falls to the not-checked mark, so a value is always returned.
const Mark& MainMark(const ArchiveCheck& c) {
  switch (c.verdict) {
    case Verdict::kIntact:
      return kIntact;
    case Verdict::kDamaged:
      return kDamaged;
    case Verdict::kUnfinished:
      return kUnfinished;
    case Verdict::kNotChecked:
      break;
  }
  return kNotChecked;
}

// The marks of an archive: its status, then what else calls for a look.
std::vector<const Mark*> Marks(const ArchiveCheck& c) {
  // The main mark is always first; the other marks follow in a fixed order, each only when its
  // condition holds.
  std::vector<const Mark*> marks = {&MainMark(c)};
  if (c.needs_attention) marks.push_back(&kSetAside);
  if (c.journal.stale) marks.push_back(&kStale);
  if (c.journal.missing > 0) marks.push_back(&kGaps);
  return marks;
}

// The order of need: damaged, not checked, unfinished or with bytes set
// aside beside it, stale, with gaps, intact.
int Rank(const ArchiveCheck& c) {
  // Ranks from 0 (most pressing) to 5; HtmlPage sorts the sections by it, and Look picks a border
  // colour from it. The first test that matches wins, so a damaged archive with gaps ranks 0.
  if (c.verdict == Verdict::kDamaged) return 0;
  if (c.verdict == Verdict::kNotChecked) return 1;
  if (c.verdict == Verdict::kUnfinished || c.needs_attention) return 2;
  if (c.journal.stale) return 3;
  if (c.journal.missing > 0) return 4;
  return 5;
}

// The class a section's border takes: its most pressing mark's.
const char* Look(const ArchiveCheck& c) {
  switch (Rank(c)) {
    case 0:
    case 1:
    case 2:
      // An intact archive ranks here only for the data set aside beside it.
      return c.verdict == Verdict::kIntact ? kSetAside.look : MainMark(c).look;
    case 3:
      return kStale.look;
    case 4:
      return kGaps.look;
  }
  return kIntact.look;
}

std::string Device(const ArchiveCheck& c) {
  // Both texts are escaped here, so Title and the overview insert the result unescaped; an empty
  // string means neither is known.
  std::string name = HtmlText(c.device_name), uniq = HtmlText(c.uniq);
  if (name.empty() && uniq.empty()) return "";
  if (name.empty()) return uniq;
  if (uniq.empty()) return name;
  return name + " · " + uniq;
}

std::string BaseName(const std::string& path) { return BaseNameOfPath(path, Env::Default()->PathSeparator()); }

// The heading's name of an archive: its device, or its file's name.
std::string Title(const ArchiveCheck& c) {
  std::string device = Device(c);
  if (!device.empty()) return device;
  // Falls back to the escaped file name when there is no device text.
  return HtmlText(BaseName(c.path));
}

// The label and key go in unescaped, so they must be literal HTML-safe text; `html` must already
// be escaped.
std::string Row(const char* label, const char* key, const std::string& html) {
  std::string out = std::string("<tr><th>") + label + "</th><td";
  if (key != nullptr) out += std::string(" data-klucz=\"") + key + "\"";
  return out + ">" + html + "</td></tr>\n";
}

// Each item is escaped; the optional key tags every item with the same data-klucz.
std::string List(const std::vector<std::string>& texts, const char* key = nullptr) {
  std::string out = "<ul>";
  for (const std::string& t : texts) {
    out += key ? std::string("<li data-klucz=\"") + key + "\">" : std::string("<li>");
    out += HtmlText(t) + "</li>";
  }
  return out + "</ul>";
}

std::string NewestText(const Journal& j) {
  // A zero time means no dated document in the journal.
  if (j.newest.IsZero()) return "brak dokumentu z datą";
  std::string out = "<span data-klucz=\"dziennik.najnowszy\">" + HtmlText(EntryTimeText(j.newest)) + "</span>";
  // The age appears only when known; a stale journal adds its mark and the limit from the -maxwiek
  // option.
  if (j.age_known) out += ", wiek w dniach: <span data-klucz=\"dziennik.wiekDni\">" + Num(j.age_days) + "</span>";
  if (j.stale) out += " – " + MarkHtml(kStale) + "dopuszczalny wiek w dniach: " + Num(j.max_age_days);
  return out;
}

std::string VolumesTable(const Journal& j) {
  std::string out =
      "<table class=\"woluminy\"><tr><th>wolumin</th><th>numery</th><th>pierwszy wg deskryptora</th>"
      "<th>dokumentów</th><th>brakujących</th><th>pierwsze brakujące</th></tr>\n";
  for (const JournalVolume& v : j.volumes) {
    bool any = v.documents > 0;
    // Each row carries its volume number as data-wolumin.
    out += "<tr data-wolumin=\"" + Num(v.volume) + "\"><td data-klucz=\"wolumin\">" + Num(v.volume) + "</td><td>";
    // A volume with no documents has no number range to show, so a dash stands in.
    if (any) {
      out += "<span data-klucz=\"pierwszy\">" + Num(v.first) + "</span> – <span data-klucz=\"ostatni\">" + Num(v.last) +
             "</span>";
    } else {
      out += "–";
    }
    // A descriptor number that is not positive is shown as a dash.
    out += "</td><td>" + (v.descriptor_first > 0 ? Num(v.descriptor_first) : std::string("–"));
    out += "</td><td data-klucz=\"dokumenty\">" + Grouped(v.documents) + "</td><td data-klucz=\"brakujace\">" +
           Grouped(v.missing) + "</td><td data-klucz=\"brakujacePierwsze\">" + FirstMissingText(v);
    // Foreign files are appended after the first missing numbers, separated by "; " only when
    // there are missing ones.
    if (v.foreign > 0) out += (v.missing > 0 ? "; " : "") + std::string("innych plików w EJ0/DOC: ") + Num(v.foreign);
    out += "</td></tr>\n";
  }
  return out + "</table>";
}

// The chart's geometry, in the SVG's own units: one day is kDayWidth wide.
constexpr int kLeft = 46, kDayWidth = 6, kTop = 16, kBase = 112, kHeight = kBase - kTop;
constexpr int kRight = kLeft + kChartDays * kDayWidth;

// The left edge of window day i, from 46 for day 0 to 580 for day 89.
int DayX(int i) { return kLeft + i * kDayWidth; }

// The journal's documents per day over the last kChartDays days of its
// period, as an inline SVG with its axes labelled; days of the period
// without a document are marked under the axis, the days before the
// period's first document are shaded, the newest document's day is marked
// at the right end.
std::string Chart(const Journal& j) {
  const DayCounts& days = j.days;
  int64_t start = days.window_start();
  // Example: the window ends on day 100 and starts on day 11; if the first document is on day 50,
  // first_in is 39 and days 0 to 38 are shaded and left out of the totals.
  int first_in = static_cast<int>(std::max<int64_t>(0, days.first_day() - start));  // the period's first day
  // Starting at 1 keeps the bar height division away from zero.
  uint32_t top = 1;
  uint64_t total = 0;
  int empty = 0;
  int64_t last_empty = 0;
  // Only days from the period's first day onward count towards the total and the empty days.
  for (int i = first_in; i < kChartDays; ++i) {
    uint32_t n = days.at(i);
    top = std::max(top, n);
    total += n;
    if (n == 0) {
      ++empty;
      last_empty = start + i;
    }
  }
  std::string summary = "Dokumenty dziennika dziennie od " + DayText(start + first_in) + " do " +
                        DayText(days.last_day()) + ": razem " + Grouped(total) + ", dni bez dokumentów: " + Num(empty);
  if (empty > 0) summary += " (ostatni " + DayText(last_empty) + ")";

  std::string bars, gaps;
  for (int i = first_in; i < kChartDays; ++i) {
    uint32_t n = days.at(i);
    int x = DayX(i);
    if (n == 0) {
      // A 5 by 5 square 3 units under the base line marks a day of the period without documents.
      gaps += "M" + Num(x) + " " + Num(kBase + 3) + "h5v5h-5z";
      continue;
    }
    // At least one unit high: a day of one document among thousands shows.
    int h = static_cast<int>((uint64_t{n} * kHeight + top - 1) / top);
    // Each bar is 5 units of the 6-unit day, leaving one unit between bars.
    bars += "M" + Num(x) + " " + Num(kBase) + "v-" + Num(h) + "h5v" + Num(h) + "z";
  }
  // data-dni holds how many window days belong to the period.
  std::string out = "<figure><svg class=\"wykres\" viewBox=\"0 0 640 164\" role=\"img\" data-dni=\"" +
                    Num(kChartDays - first_in) + "\"><title>" + summary + "</title>\n";
  if (first_in > 0) {
    out += "<rect class=\"poza\" x=\"" + Num(kLeft) + "\" y=\"" + Num(kTop) + "\" width=\"" +
           Num(first_in * kDayWidth) + "\" height=\"" + Num(kHeight) + "\"/>\n";
  }
  if (!bars.empty()) out += "<path class=\"slupek\" d=\"" + bars + "\"/>\n";
  if (!gaps.empty()) out += "<path class=\"brak\" d=\"" + gaps + "\"/>\n";
  // The axes, a tick at each labelled day and a mark over the newest day.
  std::string axes = "M" + Num(kLeft) + " " + Num(kTop) + "V" + Num(kBase) + "H" + Num(kRight) + "M" + Num(kLeft - 4) +
                     " " + Num(kTop) + "h4";
  // Ticks at days 0, 30, 60 and 89; the labels below use the same days, with full dates at the
  // ends and day.month at 30 and 60.
  for (int i : {0, 30, 60, kChartDays - 1}) axes += "M" + Num(DayX(i) + 2) + " " + Num(kBase) + "v4";
  out += "<path class=\"os\" d=\"" + axes + "\"/>\n";
  // The triangle spans 579 to 587 with its tip at 583, over the last day's bar (580 to 585).
  out += "<path class=\"najnowszy\" d=\"M" + Num(kRight - 7) + " 8h8l-4 6z\"/>\n";
  out += "<text x=\"" + Num(kLeft - 7) + "\" y=\"" + Num(kTop + 4) + "\" text-anchor=\"end\">" +
         Grouped(uint64_t{top}) + "</text><text x=\"" + Num(kLeft - 7) + "\" y=\"" + Num(kBase + 4) +
         "\" text-anchor=\"end\">0</text>\n";
  out += "<text x=\"" + Num(kLeft) + "\" y=\"11\">dokumentów dziennie</text><text x=\"" + Num(kRight - 10) +
         "\" y=\"12\" text-anchor=\"end\">najnowszy dokument</text>\n";
  out += "<text x=\"" + Num(kLeft) + "\" y=\"134\">" + DayText(start) + "</text>";
  for (int i : {30, 60}) {
    out +=
        "<text x=\"" + Num(DayX(i) + 2) + "\" y=\"134\" text-anchor=\"middle\">" + ShortDayText(start + i) + "</text>";
  }
  out += "<text x=\"" + Num(kRight) + "\" y=\"134\" text-anchor=\"end\">" + DayText(days.last_day()) + "</text>\n";
  // The legend.
  out += "<rect class=\"slupek\" x=\"" + Num(kLeft) + "\" y=\"148\" width=\"9\" height=\"9\"/><text x=\"" +
         Num(kLeft + 13) + "\" y=\"156\">dokumenty danego dnia</text>";
  out += "<rect class=\"brak\" x=\"" + Num(kLeft + 150) + "\" y=\"148\" width=\"9\" height=\"9\"/><text x=\"" +
         Num(kLeft + 163) + "\" y=\"156\">dzień bez dokumentów</text>";
  if (first_in > 0) {
    out += "<rect class=\"poza\" x=\"" + Num(kLeft + 300) + "\" y=\"148\" width=\"9\" height=\"9\"/><text x=\"" +
           Num(kLeft + 313) + "\" y=\"156\">przed pierwszym dokumentem</text>";
  }
  // The same summary serves as the SVG's title and as the visible caption.
  out += "\n</svg><figcaption>" + summary + ".</figcaption></figure>\n";
  return out;
}

// What the status row says beside the word.
std::string StatusDetails(const ArchiveCheck& c) {
  std::string out;
  // All marks come first, then the text the verdict calls for.
  for (const Mark* m : Marks(c)) out += MarkHtml(*m);
  switch (c.verdict) {
    case Verdict::kNotChecked:
      out += "<p>" + HtmlText(c.not_checked) + "</p>";
      break;
    case Verdict::kUnfinished:
      out += "<p>Nieukończony odczyt zostawił plik odzyskiwania " + HtmlText(c.recovery_record) + ": " +
             HtmlText(c.recovery_plan) + "</p>";
      // An unfinished readout also lists the damage found up to the interruption, when there is
      // any.
      if (!c.damage.empty()) out += "<p>Stan archiwum do tego czasu:</p>" + List(c.damage, "uszkodzenie");
      break;
    case Verdict::kDamaged:
      out += List(c.damage, "uszkodzenie");
      break;
    case Verdict::kIntact:
      break;
  }
  return out;
}

std::string ArchiveSection(const ArchiveCheck& c, size_t number) {
  const Journal& j = c.journal;
  // The section id matches the overview link for the same position; data-stan holds the main
  // mark's word.
  std::string out = "<section class=\"archiwum " + std::string(Look(c)) + "\" id=\"a" + std::to_string(number) +
                    "\" data-stan=\"" + MainMark(c).word + "\">\n<h2>" + MarkHtml(MainMark(c)) + Title(c) +
                    "</h2>\n<table class=\"dane\">\n";
  out += Row("Plik", "plik", HtmlText(c.path));
  // device.json's texts as they are, empty when it does not read.
  out += Row("Urządzenie", nullptr,
             "<span data-klucz=\"nazwa\">" + HtmlText(c.device_name) + "</span>" +
                 (c.device_name.empty() ? "(brak nazwy)" : "") + ", numer unikatowy: <span data-klucz=\"unikatowy\">" +
                 HtmlText(c.uniq) + "</span>" + (c.uniq.empty() ? "(brak)" : ""));
  out += Row("Stan", nullptr, StatusDetails(c));
  // Counts and reclaimable bytes appear only for archives that were read; the journal rows depend
  // on j.read alone.
  bool read = c.verdict != Verdict::kNotChecked;
  if (read) {
    out += Row("Dokumenty dziennika", "dokumenty", Grouped(c.documents));
    out += Row("Pliki pamięci fiskalnej", "plikiPamieciFiskalnej", Grouped(c.fiscal_memory));
    out += Row("Wpisy archiwum", "wpisy", Grouped(c.entries));
    if (!c.oldest.IsZero()) {
      out += Row("Okres dokumentów", nullptr,
                 HtmlText(EntryTimeText(c.oldest)) + " – " + HtmlText(EntryTimeText(c.newest)));
    }
  }
  if (j.read) {
    out += Row("Najnowszy dokument dziennika", nullptr, NewestText(j));
    out += Row("Brakujące numery dokumentów", "dziennik.brakujace", Grouped(j.missing));
    if (!j.volumes.empty()) out += Row("Dziennik według woluminów", nullptr, VolumesTable(j));
  }
  if (c.damaged_entries > 0) {
    std::string names = List(c.damaged_names, "uszkodzonyWpis");
    // When fewer names were kept than entries were damaged, the rest is given as a count.
    if (c.damaged_entries > static_cast<int64_t>(c.damaged_names.size())) {
      names += "<p>i " + Grouped(c.damaged_entries - static_cast<int64_t>(c.damaged_names.size())) +
               " innych (wszystkie w dzienniku programu)</p>";
    }
    out += Row("Uszkodzone wpisy", nullptr,
               "<span data-klucz=\"wpisyUszkodzone\">" + Grouped(c.damaged_entries) + "</span>" + names);
  }
  if (read) out += Row("Miejsce do zwolnienia przez journrezip", "doZwolnienia", Bytes(c.reclaimable));
  if (!c.leftovers.empty()) out += Row("Pozostałości obok archiwum", nullptr, List(c.leftovers, "pozostalosc"));
  if (!c.remarks.empty()) out += Row("Uwagi", nullptr, List(c.remarks, "uwaga"));
  out += "</table>\n";
  // The chart needs a read journal with at least one dated document; a read archive without one
  // gets a note instead.
  if (j.read && !j.days.empty()) {
    out += Chart(j);
  } else if (read) {
    out += "<p class=\"bez-wykresu\">Brak dokumentów dziennika z datą: nie ma czego pokazać na wykresie.</p>\n";
  }
  return out + "</section>\n";
}

// One figure of the summary.
std::string Figure(const char* key, const std::string& value, const char* label, const char* look) {
  std::string out = std::string("<li data-klucz=\"") + key + "\"";
  // A figure with a class gets a border in its mark's colour.
  if (look != nullptr) out += std::string(" class=\"uwaga ") + look + "\"";
  return out + "><b>" + value + "</b>" + label + "</li>";
}

std::string SummaryList(const CheckSummary& s) {
  // A figure is emphasised only when its count is above zero.
  auto look = [](int64_t n, const char* l) { return n > 0 ? l : nullptr; };
  std::string out = "<ul class=\"liczby\">";
  out += Figure("archiwa", Grouped(s.archives), "archiwów", nullptr);
  out += Figure("nienaruszone", Grouped(s.intact), "nienaruszonych", nullptr);
  out += Figure("uszkodzone", Grouped(s.damaged), "uszkodzonych", look(s.damaged, kDamaged.look));
  out += Figure("zLukami", Grouped(s.with_gaps), "z lukami w numeracji", look(s.with_gaps, kGaps.look));
  // Without an age limit (max_age_days is -1), staleness was not checked, so a dash and an
  // explanation replace the count.
  out += Figure("nieaktualne", s.max_age_days >= 0 ? Grouped(s.stale) : std::string("–"),
                s.max_age_days >= 0 ? "nieaktualnych" : "nieaktualnych (nie sprawdzano: bez -maxwiek)",
                look(s.stale, kStale.look));
  out += Figure("niesprawdzone", Grouped(s.not_checked), "niesprawdzonych", look(s.not_checked, kNotChecked.look));
  out +=
      Figure("nieukonczone", Grouped(s.unfinished), "z nieukończonym odczytem", look(s.unfinished, kUnfinished.look));
  return out + "</ul>\n";
}

std::string Banner(const PageInput& in) {
  const CheckSummary& s = *in.summary;
  // all_well comes from the caller; when it is false, the banner sends the reader to the sections
  // below, sorted most pressing first.
  if (!in.all_well) {
    return "<p class=\"werdykt zle\"><svg class=\"ik\" viewBox=\"0 0 16 16\" aria-hidden=\"true\"><use "
           "href=\"#s-uwaga\"/></svg>Wymaga uwagi: szczegóły niżej, najpierw to, co jej wymaga.</p>\n";
  }
  std::string out =
      "<p class=\"werdykt ok\"><svg class=\"ik\" viewBox=\"0 0 16 16\" aria-hidden=\"true\"><use "
      "href=\"#s-ok\"/></svg>Wszystkie archiwa są nienaruszone";
  // "i aktualne" is claimed only when an age limit was set.
  if (s.max_age_days >= 0) out += " i aktualne";
  if (s.with_gaps > 0) out += "; w numeracji dokumentów są luki (niżej)";
  return out + ".</p>\n";
}

// The folder's problems and the files left in it without their archive.
std::string Problems(const PageInput& in) {
  // With no problems and no leftovers the section is left out entirely.
  if (in.problems->empty() && in.leftovers->empty()) return "";
  std::string out = "<section class=\"problemy\">\n<h2>" + MarkHtml(kFolder) + "W katalogu archiwów</h2>\n<ul>";
  for (const std::string& p : *in.problems) out += "<li data-klucz=\"problem\">" + HtmlText(p) + "</li>";
  for (const Leftover& l : *in.leftovers) {
    std::string line = LeftoverLine(l);
    // The console line's last character is dropped before escaping; an empty line stays empty,
    // since size() - 1 wraps to npos.
    out += "<li data-klucz=\"pozostalosc\">" + HtmlText(line.substr(0, line.size() - 1)) + "</li>";
  }
  return out + "</ul>\n</section>\n";
}

// The overview: every archive in the order of the sections, with its
// device, status and newest document.
std::string Overview(const std::vector<ArchiveCheck>& checks, const std::vector<size_t>& order) {
  std::string out =
      "<table class=\"spis\"><tr><th>stan</th><th>urządzenie</th><th>plik</th><th>najnowszy dokument</th>"
      "<th>wiek w dniach</th><th>brakujących numerów</th></tr>\n";
  // Numbering from k + 1 matches the section ids written by HtmlPage in the same order.
  for (size_t k = 0; k < order.size(); ++k) {
    const ArchiveCheck& c = checks[order[k]];
    const Journal& j = c.journal;
    out += "<tr><td>";
    for (const Mark* m : Marks(c)) out += MarkHtml(*m);
    out += "</td><td><a href=\"#a" + std::to_string(k + 1) + "\">" + Title(c) + "</a></td><td>" +
           HtmlText(BaseName(c.path)) + "</td><td>" +
           (j.newest.IsZero() ? std::string("–") : HtmlText(EntryTimeText(j.newest))) + "</td><td>" +
           (j.age_known ? Num(j.age_days) : std::string("–")) + "</td><td>" +
           (j.read ? Grouped(j.missing) : std::string("–")) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

}  // namespace

std::string HtmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0 || cp < 0x20 || cp == 0x7f) {
      // The longest span written here is about 40 characters, within 48.
      char shown[48];
      if (len == 0) {
        std::snprintf(shown, sizeof shown, "<span class=\"bajt\">\\udc%02x</span>",
                      static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      } else {
        std::snprintf(shown, sizeof shown, "<span class=\"bajt\">\\u%04x</span>", static_cast<unsigned>(cp));
      }
      out += shown;
      // An undecodable byte advances by one, so decoding resumes at the next byte.
      i += len == 0 ? 1 : len;
      continue;
    }
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string HtmlPage(const PageInput& in) {
  const std::vector<ArchiveCheck>& checks = *in.checks;
  std::vector<size_t> order(checks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort keeps the given order among archives of equal rank.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return Rank(checks[a]) < Rank(checks[b]); });

  TimePoint at = in.checked_at.Local();
  std::string out;
  // Reserving about a section per archive up front means the string grows at most once.
  out.reserve(16384 + checks.size() * 6144);  // about what a section takes: the page grows once at most
  out +=
      "<!DOCTYPE html>\n<html lang=\"pl\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Archiwa urządzeń fiskalnych – sprawdzenie journcheck</title>\n<style>\n";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
  out += kSymbols;
  out += "<header>\n<h1>Archiwa urządzeń fiskalnych</h1>\n";
  // An empty folder means the archives were named on the command line.
  out += in.folder.empty()
             ? std::string("<p>Archiwa podane w wierszu polecenia</p>\n")
             : "<p>Katalog archiwów: <span data-klucz=\"katalog\">" + HtmlText(in.folder) + "</span></p>\n";
  out += "<p class=\"czas\">Sprawdzono: <time datetime=\"" + at.RFC3339() + "\">" + EntryTimeText(at) + "</time></p>\n";
  out += Banner(in);
  out += SummaryList(*in.summary);
  out += "</header>\n";
  out += Problems(in);
  // With no archives the overview table is replaced by a note; the section loop below then writes
  // nothing.
  if (checks.empty()) {
    out += "<p class=\"bez-archiwow\">Nie sprawdzono żadnego archiwum.</p>\n";
  } else {
    out += "<section class=\"przeglad\">\n<h2>Przegląd</h2>\n" + Overview(checks, order) + "</section>\n";
  }
  // Sections are numbered from 1 in the sorted order, matching the overview's links.
  for (size_t k = 0; k < order.size(); ++k) out += ArchiveSection(checks[order[k]], k + 1);
  out +=
      "<footer><p>Strona zapisana przez journcheck. Stany archiwów: nienaruszone – każdy plik archiwum "
      "odczytuje się w całości; USZKODZONE – części plików nie da się odczytać; NIESPRAWDZONE – archiwum "
      "nie zostało sprawdzone; NIEDOKOŃCZONY ODCZYT – odczyt urządzenia został przerwany, następny odczyt "
      "go dokończy; NIEAKTUALNE – najnowszy dokument dziennika jest starszy niż dopuszczalny wiek; LUKI W "
      "NUMERACJI – archiwum nie ma dokumentów o niektórych numerach.</p></footer>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace trv::check
