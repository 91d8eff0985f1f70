#pragma once
// Standard Base64 ("+/" alphabet) through libsodium's codec. Header-only, so
// the build-time tools share it without linking the framework.
#include <sodium.h>

#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw {

namespace base64_detail {

inline bool is_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why a text is no strict standard Base64, in the manner of the common
// decoders' messages (the pages show it after "Base64 解码失败: ").
inline std::string reason(std::string_view text) {
  size_t first_pad = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (first_pad == std::string_view::npos) first_pad = i;
      continue;
    }
    if (!is_symbol(c) || first_pad != std::string_view::npos)
      return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
  }
  if (text.size() % 4 == 1 && first_pad == std::string_view::npos) return "Invalid input length.";
  if (text.size() % 4 != 0 || (first_pad != std::string_view::npos && text.size() - first_pad > 2))
    return "Invalid padding";
  const size_t last = first_pad == std::string_view::npos ? text.size() - 1 : first_pad - 1;
  return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
         std::to_string(last) + ".";
}

// Decodes all of `text` in `variant`, or nothing.
inline bool decode_into(std::string& out, std::string_view text, int variant) {
  out.assign(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, variant) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

}  // namespace base64_detail

// Standard Base64 with padding.
inline std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the length counts the terminating NUL
  return out;
}

// Strict standard Base64: padding present and canonical, nothing else (no
// white space, no "data:" prefix). The error says why the text is refused.
inline Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!base64_detail::decode_into(out, text, sodium_base64_VARIANT_ORIGINAL)) return err(base64_detail::reason(text));
  return out;
}

// Standard Base64 as key and signature files hold it: surrounding white
// space is ignored and the trailing "=" padding is optional.
inline Result<std::string> base64_decode_lenient(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  if (!base64_detail::decode_into(out, text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)) return err("not valid Base64");
  return out;
}

}  // namespace fw
