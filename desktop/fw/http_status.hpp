#pragma once
// The status line text of an HTTP status code, as replies and logs show it.
#include <string>

namespace fw {

// "404 Not Found", or "{code} <unknown status code>".
std::string http_status_text(long code);

}  // namespace fw
