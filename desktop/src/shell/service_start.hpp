#pragma once
// Control of the start-up tasks for tests and the headless runner.
#include "framework/app.hpp"

namespace desktop_lib {

// Ends the ticker started by peer_timeout_ticker and waits until a check
// in progress has finished. The program itself never calls this.
void stop_peer_timeout_ticker(const fw::AppHandle& app);

}  // namespace desktop_lib
