// Stand-alone scanner twin: every line read from standard input is typed as one scanned code.
#include <cstdio>
#include <iostream>
#include <string>

#include "sim/scanner/scanner_twin.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
    return 2;
  }
  sim::scanner::ScannerTwin twin(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!twin.Type(line)) std::cerr << "scanner not opened by the gate; code dropped: " << line << "\n";
  }
  return 0;
}
