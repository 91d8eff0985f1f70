#pragma once
// What the page of a host window may do (loop thread): it navigates only
// within our own origin and opens no window, and only a document of our
// origin may call the program's commands.
#include <webkit2/webkit2.h>

#include <string>

namespace fw::gtk {

class PagePolicy {
 public:
  // `label`: the window's, for the log.
  void attach(WebKitWebView* view, std::string label);
  // Whether the document the view shows may call commands (a refusal is
  // logged).
  bool accepts_calls(WebKitWebView* view) const;

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   PagePolicy* self);
  std::string label_;
};

}  // namespace fw::gtk
