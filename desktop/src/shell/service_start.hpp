#pragma once
// Control of the start-up tasks for tests and the headless runner.
#include "fw/app.hpp"

namespace pelno::shell {

// Ends the ticker started by peer_timeout_ticker and waits until a check
// in progress has finished. The program itself never calls this.
void stop_peer_timeout_ticker(const fw::AppHandle& app);

// True while a ticker waits for the current last peer to time out.
bool peer_timeout_armed(const fw::AppHandle& app);

}  // namespace pelno::shell
