/*
 * Declares the logging options shared by the programs on an option parser and words the refusal of
 * an unknown level.
 */
#include "program/common-options.h"

#include "common/optparse.h"

namespace trv {

void DeclareLoggingOptions(OptionParser* p, LoggingOptions* o, const char* logplik_help) {
  // A null logplik_help keeps the default text.
  p->AddString(
      "logplik", &o->logplik, "",
      logplik_help != nullptr ? logplik_help : "Plik do zapisu informacji diagnostycznych, jeśli nie podano - ekran");
  // WARN is the level when the option is absent.
  p->AddString("poziomlogu", &o->poziomlogu, "WARN",
               "Poziom szczegółowości informacji diagnostycznej (ERROR,WARN,INFO,DEBUG,TRACE)");
  p->AddBool("wersja", &o->wersja, "Wyświetla wersję aplikacji i kończy pracę");
}

std::string BadLevelMessage(const std::string& name) {
  return "Niewłaściwy poziom informacji diagnostycznych -> " + name + " dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE";
}

}  // namespace trv
