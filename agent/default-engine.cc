#include "agent/journfetch.h"

namespace trv {

ReadoutEngine DefaultReadoutEngine() {
  return [](const ReadoutParams&) {
    return Status::Error("odczyt urządzeń nie jest jeszcze dostępny w tej wersji programu");
  };
}

}  // namespace trv
