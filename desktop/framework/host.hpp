#pragma once
// What a host (GTK or headless) provides to the rest of the program.
#include <string>

#include "framework/json.hpp"

namespace fw {

class Host {
 public:
  virtual ~Host() = default;
  // Sends an event to every window. Must return without running page code
  // in the caller's thread; safe from any thread, also under a lock.
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace fw
