/*
 * Wraps libcurl's easy and multi handles and its URL parser. A CurlEasy owns its handle, header
 * list and callbacks; libcurl gets `this` as the user pointer, and static functions lead back from
 * it to the stored callbacks. A transfer runs either through its own blocking perform or through
 * CurlMulti::perform, which also watches a stop flag. Since libcurl holds addresses inside the
 * object, it must stay in place while the handle is in use.
 */
#include "fw/curl.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace fw {
namespace {

// Both constructors come through here, so the global set-up runs once and before the first handle
// exists, even when threads race.
void global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlEasy::CurlEasy() {
  global_once();
  h_ = curl_easy_init();
  if (h_) curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
}

CurlEasy::~CurlEasy() {
  if (h_) curl_easy_cleanup(h_);
  curl_slist_free_all(headers_);
}

CURLcode CurlEasy::take_status() {
  CURLcode s = status_;
  status_ = CURLE_OK;
  return s;
}

// The handle's options are wiped before the header list is freed, so it never points at freed
// memory. The wipe also forgets the error buffer, which is why that is set again.
void CurlEasy::reset() {
  curl_easy_reset(h_);
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
  drop_request_parts();
  status_ = CURLE_OK;
}

void CurlEasy::drop_request_parts() {
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  body_ = nullptr;
  header_ = nullptr;
  source_ = nullptr;
  stop_ = nullptr;
}

// libcurl keeps the pointer to the list without copying it. The new list is therefore installed
// before the old one is freed, and this object holds it until it is replaced or dropped. No lines
// give a null list, which takes custom headers away.
CurlEasy& CurlEasy::headers(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  set(CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(headers_);
  headers_ = list;
  return *this;
}

CurlEasy& CurlEasy::on_body(BodySink sink) {
  body_ = std::move(sink);
  return set(CURLOPT_WRITEFUNCTION, &CurlEasy::body_cb).set(CURLOPT_WRITEDATA, this);
}

CurlEasy& CurlEasy::on_header(HeaderSink sink) {
  header_ = std::move(sink);
  return set(CURLOPT_HEADERFUNCTION, &CurlEasy::header_cb).set(CURLOPT_HEADERDATA, this);
}

CurlEasy& CurlEasy::upload_from(BodySource source) {
  source_ = std::move(source);
  return set(CURLOPT_READFUNCTION, &CurlEasy::read_cb).set(CURLOPT_READDATA, this);
}

CurlEasy& CurlEasy::on_progress(StopCheck stop) {
  stop_ = std::move(stop);
  return set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, &CurlEasy::progress_cb)
      .set(CURLOPT_XFERINFODATA, this);
}

// Other options, the callback functions among them, stay set. With their targets emptied, body
// data is discarded, an upload reads as ended and progress never asks to stop.
void CurlEasy::clear_request() {
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h_, CURLOPT_POSTFIELDS, nullptr);
  drop_request_parts();
}

CURLcode CurlEasy::perform() {
  error_[0] = '\0';
  return curl_easy_perform(h_);
}

long CurlEasy::response_code() const {
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// libcurl reports -1 for an unknown length, which gives nothing here; a known length of 0 is still
// returned as 0.
std::optional<uint64_t> CurlEasy::content_length() const {
  curl_off_t len = -1;
  if (curl_easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
    return static_cast<uint64_t>(len);
  return std::nullopt;
}

std::string CurlEasy::error_text(CURLcode rc) const {
  return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(rc));
}

size_t CurlEasy::body_cb(char* data, size_t size, size_t n, void* self) {
  auto* e = static_cast<CurlEasy*>(self);
  // libcurl aborts the transfer when the returned count differs from the bytes offered, so a sink
  // can stop it by returning another number. The header callback below ignores its sink and
  // cannot.
  return e->body_ ? e->body_(std::string_view(data, size * n)) : size * n;
}

size_t CurlEasy::header_cb(char* data, size_t size, size_t n, void* self) {
  auto* e = static_cast<CurlEasy*>(self);
  if (e->header_) e->header_(std::string_view(data, size * n));
  return size * n;
}

size_t CurlEasy::read_cb(char* buf, size_t size, size_t n, void* self) {
  auto* e = static_cast<CurlEasy*>(self);
  return e->source_ ? e->source_(buf, size * n) : 0;
}

int CurlEasy::progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* e = static_cast<CurlEasy*>(self);
  // A non-zero result makes libcurl abort the transfer.
  return e->stop_ && e->stop_() ? 1 : 0;
}

CurlMulti::CurlMulti() {
  global_once();
  m_ = curl_multi_init();
}

CurlMulti::~CurlMulti() {
  if (m_) curl_multi_cleanup(m_);
}

// Drives one transfer until it finishes, the multi handle fails or `stop` is set. A stop before
// the end leaves the result at CURLE_OK, so the caller has to look at the flag as well as the
// code.
CURLcode CurlMulti::perform(CurlEasy& easy, const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  easy.error_[0] = '\0';
  curl_multi_add_handle(m_, easy.h_);
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m_, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      // The multi error has its own code type, so its text goes into the easy handle's buffer,
      // where error_text finds it first.
      std::snprintf(easy.error_, sizeof easy.error_, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || stop.load()) break;
    // Waits for socket activity for at most `poll`, which bounds how long a set stop flag goes
    // unnoticed here.
    curl_multi_poll(m_, nullptr, 0, static_cast<int>(poll.count()), nullptr);
  }
  // Each way out of the loop passes here, so the easy handle is free for another transfer.
  curl_multi_remove_handle(m_, easy.h_);
  return result;
}

std::optional<std::string> url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // With no flags libcurl guesses no scheme, so text such as "host/path" gives nothing.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::string s(scheme);
  curl_free(scheme);
  return s;
}

}  // namespace fw
