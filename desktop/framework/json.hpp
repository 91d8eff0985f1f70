#pragma once
// JSON values as the program passes them around: insertion order is kept,
// so event payloads and stored records come out with their keys in the
// order the code sets them.
#include <nlohmann/json.hpp>

namespace fw {
using Json = nlohmann::ordered_json;
}  // namespace fw
