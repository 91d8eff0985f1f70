#pragma once
// The upload receiver's own helpers; its route is `handle_upload` (see
// lan/http.hpp), its parts are the chunked coding (lan/chunked.hpp),
// the multipart scanner (lan/multipart.hpp) and the save place
// (lan/save_place.hpp).
#include <cstdint>
#include <string>

namespace pelno::lan {

// "{} B" below 1024, else KB and MB with one decimal, GB with two.
std::string format_size(uint64_t bytes);

}  // namespace pelno::lan
