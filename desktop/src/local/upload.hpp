#pragma once
// The upload receiver's own helpers; its route is `handle_upload` (see
// local/http.hpp), its parts are the chunked coding (local/chunked.hpp),
// the multipart scanner (local/multipart.hpp) and the save place
// (local/save_place.hpp).
#include <cstdint>
#include <string>

namespace desktop_lib::local {

// "{} B" below 1024, else KB and MB with one decimal, GB with two.
std::string format_size(uint64_t bytes);

}  // namespace desktop_lib::local
