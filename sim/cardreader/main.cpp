// Serves a card reader on a pseudo-terminal until interrupted; prints the port path.
//   sim_cardreader [--mid HEX16] [--tid HEX8] [--key HEX] [--card TYPE:NUMBER:BALANCE]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim/cardreader/cardreader.h"

int main(int argc, char** argv) {
  std::string err;
  auto twin = sim::CardReaderTwin::Start(&err);
  if (!twin) {
    std::cerr << "card reader twin: " << err << "\n";
    return 1;
  }
  // Collected here and applied together after the loop, because SetMidTid() replaces both values
  // and only one may have been given.
  std::string mid = "0123456789abcdef", tid = "a1b2c3d4";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--mid") {
      mid = val;
    } else if (opt == "--tid") {
      tid = val;
    } else if (opt == "--key") {
      twin->SetKey(val);
    } else if (opt == "--card") {
      // Splits at the first and last colon: "2:0123456789abcdef:50000" gives type 2, the number
      // and balance 50000. Equal positions mean there was only one colon.
      auto a = val.find(':'), b = val.rfind(':');
      if (a == std::string::npos || a == b) {
        std::cerr << "--card wants TYPE:NUMBER:BALANCE\n";
        return 2;
      }
      twin->PlaceCard({static_cast<std::uint8_t>(std::stoi(val.substr(0, a))), val.substr(a + 1, b - a - 1),
                       static_cast<std::uint32_t>(std::stoul(val.substr(b + 1)))});
    } else {
      std::cerr << "unknown option " << opt << "\n";
      return 2;
    }
  }
  twin->SetMidTid(mid, tid);
  // Printed once the options are applied, so whoever opens the path finds the card and keys in
  // place; std::endl flushes it even into a pipe.
  std::cout << twin->Path() << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
