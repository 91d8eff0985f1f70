#pragma once
// The page's pull of its events (loop thread). An event evaluated as a
// script of its own is compiled and kept by the page's JavaScript engine
// until a full collection, which an idle page seldom makes: the web process
// grew with every message. A page whose bridge pulls its events gets them
// as the answers to its pull requests, plain strings the engine frees like
// any other: at once when a request waits, else after a ring (see ring).
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fw::gtk {

class EventPull {
 public:
  EventPull() = default;
  EventPull(const EventPull&) = delete;
  EventPull& operator=(const EventPull&) = delete;
  ~EventPull() { end(); }

  // `hold`: how long a request waits for an event before it is answered
  // with none; `on_events`: runs after an answer that carried events.
  void attach(WebKitWebView* view, std::string label, std::chrono::milliseconds hold, std::function<void()> on_events);
  void detach();
  // The document now shown has asked for its events at least once.
  bool pulling() const { return pulling_; }
  // A delivery (an event's or a channel message's) for a page that pulls.
  void queue(std::string delivery);
  // The page's request for its events.
  void take(WebKitScriptMessageReply* reply, JSCContext* ctx);
  // The document that pulled is gone (another one is loading, or the window
  // closes): its request and what waited for it go with it.
  void end();

 private:
  void ring();
  void answer();
  void release();
  void refuse(const char* why);

  WebKitWebView* view_ = nullptr;
  std::string label_;
  std::chrono::milliseconds hold_{};
  std::function<void()> on_events_;
  // The document now shown has asked at least once; its waiting request;
  // it has been rung and has not asked since; what waits for it.
  bool pulling_ = false;
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* ctx_ = nullptr;
  guint timeout_ = 0;
  bool rung_ = false;
  std::vector<std::string> outbox_;
  bool overflowed_ = false;
};

}  // namespace fw::gtk
