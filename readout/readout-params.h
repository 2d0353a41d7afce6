// The input of one readout, built by the agent's entry and handed by value
// to the readout engine.
#pragma once

#include <cstdint>
#include <string>

#include "common/timepoint.h"

namespace trv {

struct ReadoutParams {
  int64_t ConnectionType = 0;  // 2 printer library, 3 FSP over UDP, 4 cash-register library
  std::string ConnectionParams;
  std::string ConnectionPassword;
  std::string ArchiveFile;
  std::string ArchivesFolder;
  std::string DeviceName;
  int64_t CommDebugLevel = 0;  // 0 or 2147483647
  std::string CommLogFile;
  bool NoFM = false;
  bool RangeNum = false;
  int64_t NumFrom = 0;
  int64_t NumTo = 0;
  bool RangeDate = false;
  TimePoint DateFrom;
  TimePoint DateTo;
};

}  // namespace trv
