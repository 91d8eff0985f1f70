#pragma once
// Small helpers for the units that send HTTP requests to other hosts.
#include <string>

namespace fw {

// "404 Not Found", or "{code} <unknown status code>".
std::string http_status_text(long code);

// curl's global set-up, done once for the process before the first handle.
void curl_global_once();

}  // namespace fw
