#pragma once
// Small helpers for the units that send HTTP requests to other hosts.
#include <string>

namespace fw {

// "404 Not Found", or "{code} <unknown status code>".
std::string http_status_text(long code);

}  // namespace fw
