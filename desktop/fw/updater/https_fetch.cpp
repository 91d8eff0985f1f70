/*
 * Downloads over HTTPS with libcurl, holding the body to a byte limit and handing it to a sink
 * piece by piece. While perform runs, on_body takes each piece and calls start before the first
 * one; fetch calls start itself afterwards for an empty body. A callback can only tell curl to
 * stop, so the reason is kept in Transfer, where fetch reads it to choose the error text.
 */
#include "fw/updater/https_fetch.hpp"

#include <fmt/format.h>

#include "fw/curl.hpp"

namespace fw::updater {
namespace {

struct Transfer {
  const CurlEasy* easy = nullptr;
  const FetchSink* sink = nullptr;
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  std::optional<std::string> sink_error;
};

// Does its work once; later calls succeed at once, even after a failure. That holds because
// on_body aborts the transfer on the first error and fetch returns the recorded reason before
// calling start again.
Result<void> start(Transfer& t) {
  if (t.started) return {};
  t.started = true;
  const std::optional<uint64_t> announced = t.easy->content_length();
  if (announced && *announced > t.max_bytes) {
    t.too_large = true;
    return err("too large");
  }
  return t.sink->on_start ? t.sink->on_start(announced) : Result<void>();
}

size_t on_body(Transfer& t, std::string_view data) {
  size_t bytes = data.size();
  if (auto r = start(t); !r) {
    if (!t.too_large) t.sink_error = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  // Since received never exceeds max_bytes, this subtraction cannot wrap, while adding bytes to
  // received could. With a limit of 100 and 90 received, a piece of 10 passes and one of 11 is
  // refused before the sink sees it.
  if (bytes > t.max_bytes - t.received) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += bytes;
  if (t.sink->on_chunk) {
    auto r = t.sink->on_chunk(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), bytes));
    if (!r) {
      t.sink_error = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return bytes;
}

}  // namespace

Result<void> require_https(const std::string& url) {
  const auto scheme = url_scheme(url);
  if (!scheme) return err(fmt::format("not a valid update address: {}", url));
  if (*scheme != "https") return err(fmt::format("update addresses must use HTTPS; refused {}", url));
  return {};
}

Result<void> fetch(const std::string& url, uint64_t max_bytes, const FetchOptions& options, const std::string& what,
                   const FetchSink& sink) {
  if (auto r = require_https(url); !r) return r;
  CurlEasy h;
  if (!h) return err(fmt::format("cannot download the {}: curl_easy_init failed", what));

  Transfer t;
  t.easy = &h;
  t.sink = &sink;
  t.max_bytes = max_bytes;
  h.set(CURLOPT_URL, url.c_str());
  h.set(CURLOPT_NOSIGNAL, 1L);
  h.set(CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so their targets need the same restriction as the first address.
  h.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  h.set(CURLOPT_FOLLOWLOCATION, 1L);
  h.set(CURLOPT_MAXREDIRS, 5L);
  h.set(CURLOPT_SSL_VERIFYPEER, 1L);
  h.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) h.set(CURLOPT_CAINFO, options.ca_file.c_str());
  h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Zero would switch curl's low speed check off, hence the minimum of 1 here and for the time
  // below.
  h.set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<uint64_t>(1, options.low_speed_bytes)));
  if (options.total_timeout.count() > 0) h.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // Curl counts this in whole seconds: 60000 ms gives 60, and 500 ms divides to 0 and is raised to
  // 1.
  h.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, options.stall_timeout.count() / 1000)));
  // Makes HTTP statuses of 400 and above fail the transfer, so an error page is not taken for the
  // body.
  h.set(CURLOPT_FAILONERROR, 1L);
  h.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  h.set(CURLOPT_USERAGENT, options.user_agent.c_str());
  h.set(CURLOPT_BUFFERSIZE, 256L * 1024);
  h.on_body([&t](std::string_view data) { return on_body(t, data); });
  CURLcode rc = h.take_status();
  if (rc != CURLE_OK) return err(fmt::format("cannot download the {}: {}", what, curl_easy_strerror(rc)));

  rc = h.perform();
  // The recorded reasons are tested before the general rc check, because a stop from on_body also
  // makes perform fail and would otherwise be reported as a mere write error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return err(fmt::format("the {} is larger than the limit of {} bytes; refused", what, max_bytes));
  if (t.sink_error) return err(*t.sink_error);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return err(fmt::format("the {} was redirected to an address that is not HTTPS; refused", what));
  if (rc != CURLE_OK) return err(fmt::format("cannot download the {} from {}: {}", what, url, h.error_text(rc)));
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
  // No on_start is needed, and fetch's limit keeps this string within max_bytes. If the transfer
  // fails midway, the partial text is dropped and only the error returned.
  sink.on_chunk = [&](std::span<const uint8_t> chunk) -> Result<void> {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };
  PELNO_TRY(r, fetch(url, max_bytes, options, what, sink));
  return body;
}

}  // namespace fw::updater
