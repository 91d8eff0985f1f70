#include "fw/updater/https_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "fw/http_client.hpp"

namespace fw::updater {
namespace {

struct Transfer {
  CURL* easy = nullptr;
  const FetchSink* sink = nullptr;
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  std::optional<std::string> sink_error;
};

Result<void> start(Transfer& t) {
  if (t.started) return {};
  t.started = true;
  curl_off_t len = -1;
  std::optional<uint64_t> announced;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
    announced = static_cast<uint64_t>(len);
  if (announced && *announced > t.max_bytes) {
    t.too_large = true;
    return err("too large");
  }
  return t.sink->on_start ? t.sink->on_start(announced) : Result<void>();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * n;
  if (auto r = start(t); !r) {
    if (!t.too_large) t.sink_error = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (bytes > t.max_bytes - t.received) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += bytes;
  if (t.sink->on_chunk) {
    auto r = t.sink->on_chunk(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), bytes));
    if (!r) {
      t.sink_error = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return bytes;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

Result<void> require_https(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return err(fmt::format("not a valid update address: {}", url));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return err(fmt::format("not a valid update address: {}", url));
  std::string s(scheme);
  curl_free(scheme);
  if (s != "https") return err(fmt::format("update addresses must use HTTPS; refused {}", url));
  return {};
}

Result<void> fetch(const std::string& url, uint64_t max_bytes, const FetchOptions& options, const std::string& what,
                   const FetchSink& sink) {
  if (auto r = require_https(url); !r) return r;
  fw::curl_global_once();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return err(fmt::format("cannot download the {}: curl_easy_init failed", what));

  Transfer t;
  t.easy = h.get();
  t.sink = &sink;
  t.max_bytes = max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h.get(), o, v);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<uint64_t>(1, options.low_speed_bytes)));
  if (options.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, options.stall_timeout.count() / 1000)));
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_BUFFERSIZE, 256L * 1024);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  if (rc != CURLE_OK) return err(fmt::format("cannot download the {}: {}", what, curl_easy_strerror(rc)));

  rc = curl_easy_perform(h.get());
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return err(fmt::format("the {} is larger than the limit of {} bytes; refused", what, max_bytes));
  if (t.sink_error) return err(*t.sink_error);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return err(fmt::format("the {} was redirected to an address that is not HTTPS; refused", what));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return err(fmt::format("cannot download the {} from {}: {}", what, url, detail));
  }
  // An empty body never reached the write callback.
  if (auto r = start(t); !r) {
    if (t.too_large) return err(fmt::format("the {} is larger than the limit of {} bytes; refused", what, max_bytes));
    return r;
  }
  return {};
}

Result<std::string> fetch_text(const std::string& url, uint64_t max_bytes, const FetchOptions& options,
                               const std::string& what) {
  std::string body;
  FetchSink sink;
  sink.on_chunk = [&](std::span<const uint8_t> chunk) -> Result<void> {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };
  PELNO_TRY(r, fetch(url, max_bytes, options, what, sink));
  return body;
}

}  // namespace fw::updater
