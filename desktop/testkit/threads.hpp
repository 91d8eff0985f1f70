#pragma once
// The threads of this process, for the tests and the benchmarks.

#include <fstream>
#include <string>

namespace testkit {

// The threads of this process, as the kernel counts them; -1 when it
// cannot be read.
inline int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace testkit
