#pragma once
// The cloud voice: the request to the speech service and the reading of
// its reply.
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/json.hpp"
#include "fw/result.hpp"

namespace pelno::tts {

// Finds the Base64 audio text in a JSON reply.
fw::Result<std::string> extract_tts_audio(std::string_view body);
// The extracted text, or the Base64 of the whole body when extraction failed.
std::string audio_or_raw_base64(const fw::Result<std::string>& extracted, std::string_view body);

// Whether the service key may be sent in a header: no CR, LF, other bytes
// below 32 but tab, nor DEL.
bool key_is_header_safe(std::string_view key);

// The request body for the styled text and the voice.
fw::Json speech_request_body(const std::string& styled_text, const std::string& voice);

// Asks the service for audio: POST "{base}/v1/chat/completions" through the
// application's `tts_http_client`. Answers the Base64 audio or the error
// text of the utterance.
fw::Result<std::string> request_cloud_audio(const fw::AppHandle& app, const std::string& api_key,
                                            const std::string& voice, const std::string& styled_text);

}  // namespace pelno::tts
