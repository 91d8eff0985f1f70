#pragma once
// JSON values as the program passes them around: insertion order is kept,
// so event payloads and stored records come out with their keys in the
// order the code sets them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace fw {
using Json = nlohmann::ordered_json;

// A non-negative JSON integer (no fraction, no exponent). A value set from
// code may carry a signed integer type even when it is not negative.
inline std::optional<uint64_t> json_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}
}  // namespace fw
