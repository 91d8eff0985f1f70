#pragma once
// One libcurl easy handle per object, for the units that talk HTTP to other
// hosts: curl's global set-up is done once before the first handle; the
// handle keeps its own error buffer and header list and hands the transfer's
// data to the callbacks set here. Options are set with `set`, which stops at
// the first one curl refuses.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

class CurlEasy {
 public:
  // Bytes of the reply's body; answering fewer than given stops the transfer.
  using BodySink = std::function<size_t(std::string_view)>;
  // One header line of the reply, with its line end.
  using HeaderSink = std::function<void(std::string_view)>;
  // Fills up to `cap` bytes of the request body: 0 at its end,
  // CURL_READFUNC_ABORT to stop the transfer.
  using BodySource = std::function<size_t(char* buf, size_t cap)>;
  // Asked now and then during the transfer: true stops it.
  using StopCheck = std::function<bool()>;

  CurlEasy();  // false when curl could make no handle
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  explicit operator bool() const { return h_ != nullptr; }

  // Sets one option, unless an earlier one since `take_status` failed.
  template <class T>
  CurlEasy& set(CURLoption option, T value) {
    if (status_ == CURLE_OK) status_ = curl_easy_setopt(h_, option, value);
    return *this;
  }
  // The first refused option since the last call (CURLE_OK: none), forgotten.
  CURLcode take_status();
  // Back to curl's defaults: no options, callbacks or headers (the error
  // buffer stays attached).
  void reset();

  // The request's header lines ("Name: value"); the handle keeps them.
  CurlEasy& headers(const std::vector<std::string>& lines);
  CurlEasy& on_body(BodySink sink);
  CurlEasy& on_header(HeaderSink sink);
  CurlEasy& upload_from(BodySource source);
  CurlEasy& on_progress(StopCheck stop);
  // Drops the headers and callbacks and the POST body pointer of the last
  // request, so nothing on the handle points into a finished caller's frame.
  void clear_request();

  // Runs the transfer on this thread.
  CURLcode perform();

  long response_code() const;
  // The reply's announced Content-Length, once its headers are in.
  std::optional<uint64_t> content_length() const;
  // curl's message for the last transfer's failure, else the text of `rc`.
  std::string error_text(CURLcode rc) const;

 private:
  // Frees the header list and forgets the callbacks of the last request.
  void drop_request_parts();
  friend class CurlMulti;
  static size_t body_cb(char* data, size_t size, size_t n, void* self);
  static size_t header_cb(char* data, size_t size, size_t n, void* self);
  static size_t read_cb(char* buf, size_t size, size_t n, void* self);
  static int progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* h_ = nullptr;
  CURLcode status_ = CURLE_OK;
  curl_slist* headers_ = nullptr;
  BodySink body_;
  HeaderSink header_;
  BodySource source_;
  StopCheck stop_;
  char error_[CURL_ERROR_SIZE] = {0};
};

// A multi handle that this thread drives for one easy handle at a time, so
// a stop request is seen within one poll period even while curl waits on
// the network.
class CurlMulti {
 public:
  CurlMulti();  // false when curl could make no handle
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  explicit operator bool() const { return m_ != nullptr; }

  // Runs `easy`'s transfer until it ends or `stop` is set (looked at every
  // `poll`): the transfer's result, CURLE_OK when stopped first, or
  // CURLE_FAILED_INIT with curl's multi error as `easy`'s error text.
  CURLcode perform(CurlEasy& easy, const std::atomic<bool>& stop, std::chrono::milliseconds poll);

 private:
  CURLM* m_ = nullptr;
};

// The scheme of a URL as curl reads it ("https"), or nothing when curl
// cannot read the URL.
std::optional<std::string> url_scheme(const std::string& url);

}  // namespace fw
