#pragma once
// The last phone that delivered something, forgotten after 60 s of silence.
#include <string>

#include "framework/app.hpp"

namespace desktop_lib::local {

void touch_last_peer(const fw::AppHandle& app, const std::string& ip);
void check_peer_timeout(const fw::AppHandle& app);

}  // namespace desktop_lib::local
