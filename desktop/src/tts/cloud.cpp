// The cloud voice: the request to the speech service and the reading of
// its reply.
#include "tts/cloud.hpp"

#include <memory>
#include <mutex>

#include "fw/base64.hpp"
#include "fw/curl.hpp"
#include "fw/http_status.hpp"
#include "fw/log.hpp"
#include "fw/text.hpp"
#include "tts/log_target.hpp"
#include "tts/speech.hpp"

namespace pelno::tts {

namespace {

// Follows the keys down nested objects and gives null as soon as a level is no object or lacks the
// key. The result points into `root`, so it is valid only as long as `root` lives and stays
// unchanged.
const fw::Json* path_get(const fw::Json& root, std::initializer_list<const char*> keys) {
  const fw::Json* cur = &root;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

// Looks for the base64 audio in several reply shapes, the first string found winning:
// `choices[0].message.audio.data`, then `data.audio.data`, `audio.data`, `data` and `b64`. For
// {"data":"QUJD"} the longer paths fail because `data` is a string and not an object, and the
// plain `data` path gives "QUJD". The text is passed on as it stands, without a check that it is
// base64.
fw::Result<std::string> extract_tts_audio(std::string_view body) {
  fw::Json v;
  try {
    v = fw::Json::parse(body.begin(), body.end());
  } catch (const fw::Json::exception& e) {
    return fw::err(fmt::format("解析 JSON 失败: {}", e.what()));
  }
  const fw::Json* found = nullptr;
  if (const fw::Json* choices = path_get(v, {"choices"}); choices && choices->is_array() && !choices->empty()) {
    const fw::Json* audio = path_get((*choices)[0], {"message", "audio", "data"});
    if (audio && audio->is_string()) found = audio;
  }
  if (!found) {
    for (auto keys : {std::initializer_list<const char*>{"data", "audio", "data"},
                      std::initializer_list<const char*>{"audio", "data"}, std::initializer_list<const char*>{"data"},
                      std::initializer_list<const char*>{"b64"}}) {
      const fw::Json* p = path_get(v, keys);
      if (p && p->is_string()) {
        found = p;
        break;
      }
    }
  }
  if (!found)
    return fw::err(
        fmt::format("无法从响应中提取音频数据: {}", v.dump(-1, ' ', false, fw::Json::error_handler_t::replace)));
  // Copies the string out, because `found` points into the local `v`.
  return found->get<std::string>();
}

// Any extraction error, whether the body is no JSON or JSON without audio, makes the whole body
// count as raw audio; the error text is dropped.
std::string audio_or_raw_base64(const fw::Result<std::string>& extracted, std::string_view body) {
  if (extracted) return extracted.value();
  return fw::base64_encode(body);
}

// The key is pasted into two header lines, where a line break would start a header of its own.
// Tabs pass, and so do bytes from 128 up: as unsigned char they are not mistaken for negative
// values below 32. An empty key passes too.
bool key_is_header_safe(std::string_view key) {
  for (unsigned char c : key)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// The text to be spoken travels as the assistant's message, after a fixed user message; it is not
// the user's content.
fw::Json speech_request_body(const std::string& styled_text, const std::string& voice) {
  fw::Json user;
  user["role"] = "user";
  user["content"] = "朗读";
  fw::Json assistant;
  assistant["role"] = "assistant";
  assistant["content"] = styled_text;
  fw::Json audio;
  audio["format"] = "wav";
  audio["voice"] = voice;
  fw::Json body;
  body["model"] = "mimo-v2.5-tts";
  body["messages"] = fw::Json::array({user, assistant});
  body["audio"] = audio;
  return body;
}

namespace {

// `tts_http_client`: one curl handle for every request of the application,
// so connections to the service are reused. Requests take turns on it.
struct HttpClient {
  std::once_flag once;
  std::mutex mu;
  std::unique_ptr<fw::CurlEasy> easy;  // null: each request uses a default handle
};

// Options every request carries: no redirects (they would carry the key to
// another host), certificate checks with the system's CA store, only HTTP(S).
CURLcode base_options(fw::CurlEasy& h) {
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which a program with several
  // threads cannot have.
  h.set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https");
  return h.take_status();
}

// Runs once per application, under `call_once`. When no handle can be made `easy` stays null and
// is not tried again; each request then makes a handle of its own.
void init_tts_http_client(HttpClient& client, std::chrono::milliseconds timeout) {
  auto h = std::make_unique<fw::CurlEasy>();
  if (!*h) {
    fw::log::error(kLogTarget, "创建 TTS HTTP 客户端失败，使用默认客户端: {}", "curl_easy_init failed");
    return;
  }
  CURLcode rc = base_options(*h);
  if (rc == CURLE_OK) rc = h->set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())).take_status();
  if (rc != CURLE_OK) {
    fw::log::error(kLogTarget, "创建 TTS HTTP 客户端失败，使用默认客户端: {}", curl_easy_strerror(rc));
    // A handle that refused an option starts over with the base options alone; the timeout is not
    // set again.
    h->reset();
    (void)base_options(*h);
  }
  client.easy = std::move(h);
}

struct Reply {
  std::string body;
  std::optional<std::string> content_type;  // the raw value of the first header
};

// Called for each header line. "Content-Type: audio/wav\r\n" is split at its first colon and
// stored as "audio/wav"; a later header of the same name is ignored.
void on_header(Reply& reply, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a 1xx)
    reply.content_type.reset();
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (fw::ascii_lower(line.substr(0, colon)) != "content-type" || reply.content_type) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  reply.content_type = std::string(value);
}

// The header value when it holds only visible ASCII and tabs, else empty.
std::string usable_content_type(const std::optional<std::string>& raw) {
  // An empty answer matches none of the type tests in `request_cloud_audio`, so the body is then
  // judged by its content.
  if (!raw) return "";
  for (unsigned char c : *raw)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return "";
  return *raw;
}

// Strips every trailing slash, so a base with none, one or two gives the same address.
std::string service_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/chat/completions";
}

}  // namespace

fw::Result<std::string> request_cloud_audio(const fw::AppHandle& app, const std::string& api_key,
                                            const std::string& voice, const std::string& styled_text) {
  if (!key_is_header_safe(api_key)) return fw::err("请求 MiMo TTS 失败: MiMo API Key 含有控制字符，不能作为请求头发送");

  auto settings = tts_settings(app).get();
  auto& client = app.state<HttpClient>();
  // The timeout comes from the settings of the first request and stays with the shared handle,
  // while the base address is read anew for each request.
  std::call_once(client.once, [&] { init_tts_http_client(client, settings.request_timeout); });

  // Held until the transfer is over and its results are copied out, as a curl handle may serve
  // only one thread at a time. A second request waits here.
  std::unique_lock lk(client.mu);
  fw::CurlEasy* h = client.easy.get();
  std::unique_ptr<fw::CurlEasy> fallback;
  if (!h) {
    fallback = std::make_unique<fw::CurlEasy>();
    if (!*fallback) return fw::err("请求 MiMo TTS 失败: curl_easy_init failed");
    h = fallback.get();
    (void)base_options(*h);
  }

  // Ill-formed UTF-8 in the text or the voice is replaced; the default handler of `dump` would
  // throw. libcurl does not copy the post data, so `body` must outlive `perform`.
  std::string body = speech_request_body(styled_text, voice).dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  std::string url = service_url(settings.base_url);
  Reply reply;
  h->set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_POST, 1L)
      .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))
      .set(CURLOPT_POSTFIELDS, body.data())
      .headers({"api-key: " + api_key, "Authorization: Bearer " + api_key, "Content-Type: application/json",
                "Expect:"})  // no 100-continue stall
      .on_body([&reply](std::string_view data) {
        reply.body.append(data);
        return data.size();
      })
      .on_header([&reply](std::string_view line) { on_header(reply, line); });
  (void)h->take_status();

  CURLcode rc = h->perform();
  long status = h->response_code();
  std::string curl_error = h->error_text(rc);
  // Nothing on the handle may point at this frame once it returns.
  h->clear_request();
  // From here on `h` may dangle; status and error text were taken before. Decoding the reply needs
  // no handle, so the next request may start meanwhile.
  fallback.reset();
  lk.unlock();

  // Status 0 means that no response came at all. A transfer that breaks off after a 200 header is
  // reported below as a read error, and one that breaks off after a 500 as that status with an
  // empty text.
  if (rc != CURLE_OK && status == 0) return fw::err(fmt::format("请求 MiMo TTS 失败: {}", curl_error));
  if (status < 200 || status > 299) {
    std::string text = rc == CURLE_OK ? fw::utf8_lossy(reply.body) : std::string();
    return fw::err(fmt::format("MiMo TTS 返回错误 ({}): {}", fw::http_status_text(status), text));
  }
  std::string content_type = usable_content_type(reply.content_type);
  if (rc != CURLE_OK) return fw::err(fmt::format("读取响应失败: {}", curl_error));

  // A declared JSON reply must contain audio, or the caller gets the error. Only a reply of some
  // other or no type, at the end, falls back to raw bytes.
  if (content_type.find("json") != std::string::npos) return extract_tts_audio(reply.body);
  if (content_type.find("audio") != std::string::npos || content_type.find("octet-stream") != std::string::npos)
    return fw::base64_encode(reply.body);
  return audio_or_raw_base64(extract_tts_audio(reply.body), reply.body);
}

}  // namespace pelno::tts
