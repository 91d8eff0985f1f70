#pragma once
// The upload receiver's own helpers; its route is `handle_upload` (see
// local/http.hpp), its parts are the chunked coding (local/chunked.hpp),
// the multipart scanner (local/multipart.hpp) and the save place
// (local/save_place.hpp).
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop_lib::local {

// "{} B" below 1024, else KB and MB with one decimal, GB with two.
std::string format_size(uint64_t bytes);

// A received pairing code for the refusal line: cut to 64 bytes (without
// splitting a UTF-8 sequence, "…" marking the cut) and quoted.
std::string received_code_for_log(std::string_view code);

}  // namespace desktop_lib::local
