#include "fw/gtk/event_pull.hpp"

#include <algorithm>
#include <iterator>

#include "fw/gtk/log_target.hpp"
#include "fw/log.hpp"
#include "fw/page_bridge.hpp"

namespace fw::gtk {
namespace {

// The deliveries kept for a page that pulls its events but has stopped
// asking (hung or busy for long): past this the oldest are dropped.
constexpr size_t kMaxWaitingDeliveries = 10000;
// The most deliveries one answer carries.
constexpr size_t kMaxBatch = 100;

}  // namespace

void EventPull::attach(WebKitWebView* view, std::string label, std::chrono::milliseconds hold,
                       std::function<void()> on_events) {
  view_ = view;
  label_ = std::move(label);
  hold_ = hold;
  on_events_ = std::move(on_events);
}

void EventPull::detach() {
  end();
  view_ = nullptr;
}

void EventPull::queue(std::string delivery) {
  outbox_.push_back(std::move(delivery));
  if (outbox_.size() > kMaxWaitingDeliveries) {
    if (!overflowed_)
      log::warn(kLogTarget, "window {} has not taken its events for long; the oldest are dropped", label_);
    overflowed_ = true;
    outbox_.erase(outbox_.begin(), outbox_.end() - static_cast<std::ptrdiff_t>(kMaxWaitingDeliveries));
  }
  if (reply_)
    answer();
  else
    ring();
}

// Tells a page that has no request waiting that events wait, once until it
// asks: the same script every time, which the page's engine compiles once.
// While events come a request of the page's waits for them, so only the
// first event after a quiet spell rings: a script run for each event would
// still leave something in the page's engine each time.
void EventPull::ring() {
  if (rung_ || reply_ || outbox_.empty() || !view_) return;
  rung_ = true;
  webkit_web_view_evaluate_javascript(view_, bridge::kRingScript.data(),
                                      static_cast<gssize>(bridge::kRingScript.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void EventPull::take(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // One request waits at a time: an earlier one still waiting is refused,
  // which ends the pulling that made it (a page's bridge asks again only
  // after an answer).
  refuse("a later request for events has taken its place");
  reply_ = webkit_script_message_reply_ref(reply);
  ctx_ = JSC_CONTEXT(g_object_ref(ctx));
  if (!pulling_) log::info(kLogTarget, "window {} pulls its events", label_);
  pulling_ = true;
  rung_ = false;
  if (!outbox_.empty()) {
    answer();
    return;
  }
  // A request is not held for long: its answer has to be made in the
  // JavaScript context it came in, which WebKit lets go of and replaces
  // after a few seconds without messages. With no event by then it is
  // answered with an empty batch, and the page waits for the ring.
  timeout_ = g_timeout_add(
      static_cast<guint>(hold_.count()),
      [](gpointer p) -> gboolean {
        auto* me = static_cast<EventPull*>(p);
        me->timeout_ = 0;
        me->answer();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Answers the waiting request with what waits (empty when its time is up).
void EventPull::answer() {
  if (!reply_) return;
  // A burst goes in batches of a bounded size: one huge answer would make
  // the page's engine grow its heap for it and keep the room long after.
  // After an answer with events the page asks again at once.
  const size_t n = std::min(outbox_.size(), kMaxBatch);
  std::vector<std::string> taken(std::make_move_iterator(outbox_.begin()),
                                 std::make_move_iterator(outbox_.begin() + static_cast<std::ptrdiff_t>(n)));
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(n));
  if (outbox_.empty()) outbox_.shrink_to_fit();
  overflowed_ = false;
  const std::string batch = bridge::delivery_batch(taken);
  JSCValue* v = jsc_value_new_string(ctx_, batch.c_str());
  webkit_script_message_reply_return_value(reply_, v);
  g_object_unref(v);
  release();
  if (n > 0 && on_events_) on_events_();
}

void EventPull::release() {
  if (timeout_) g_source_remove(timeout_);
  timeout_ = 0;
  if (reply_) webkit_script_message_reply_unref(reply_);
  if (ctx_) g_object_unref(ctx_);
  reply_ = nullptr;
  ctx_ = nullptr;
}

// Answers a waiting request for events with an error (a request left
// unanswered would keep the page's promise waiting for good).
void EventPull::refuse(const char* why) {
  if (!reply_) return;
  webkit_script_message_reply_return_error_message(reply_, why);
  release();
}

void EventPull::end() {
  refuse("the page has gone");
  pulling_ = false;
  rung_ = false;
  outbox_.clear();
  outbox_.shrink_to_fit();
  overflowed_ = false;
}

}  // namespace fw::gtk
