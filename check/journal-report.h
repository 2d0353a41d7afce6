// The journal's figures and the currency verdict as journcheck reports
// them: on the archive's line, in the JSON report and as log fields (which
// reach Graylog).
#pragma once

#include <string>

#include "check/journal-check.h"
#include "common/logger.h"

namespace trv::check {

// "2024-01-02 10:00:00": an entry's time as the archive shows it.
std::string EntryTimeText(const TimePoint& t);

// A volume's listed missing numbers, "1, 2, 3", with ", ..." when more
// are missing.
std::string FirstMissingText(const JournalVolume& v);

// What follows the status word of a stale archive:
// ", NIEAKTUALNE (dopuszczalny wiek w dniach: N)"; "" otherwise.
std::string StaleWords(const Journal& j);

// The journal part of an archive's line: "dziennik: " and each volume
// ("wolumin 1: numery 1 - 40, dokumentów: 40, brakujących: 0", the
// descriptor's first number, the first missing numbers and the names
// apart where there are any), then "; najnowszy dokument dziennika: <time>,
// wiek w dniach: N" when there is a newest document. "" when the journal
// was not read.
std::string JournalText(const Journal& j);

// The JSON values of the archive's keys "dziennik" (an object, null when the
// journal was not read) and "nieaktualne" (true or false with a limit, null
// without one).
std::string JournalJson(const Journal& j);
std::string StaleJson(const Journal& j);

// Appends the journal's figures as log fields: volumes, journalDocuments,
// missing, firstMissing (text), foreign, newest (RFC 3339 text), ageDays,
// and stale and maxAgeDays with a limit. Nothing when it was not read.
void AddJournalFields(const Journal& j, LogFields* fields);

}  // namespace trv::check
