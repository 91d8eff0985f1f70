#include "fw/gtk/page_policy.hpp"

#include "fw/gtk/log_target.hpp"
#include "fw/log.hpp"
#include "fw/page_bridge.hpp"

namespace fw::gtk {

void PagePolicy::attach(WebKitWebView* view, std::string label) {
  label_ = std::move(label);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
}

// Only a document of our own origin may call: every frame of such a page
// is of our origin too (the policy allows no other, navigation elsewhere is
// refused), so the main document's address decides.
bool PagePolicy::accepts_calls(WebKitWebView* view) const {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && bridge::is_own_origin(uri)) return true;
  log::warn(kLogTarget, "refused a command call of window {} from {}", label_, uri ? uri : "(none)");
  return false;
}

gboolean PagePolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      PagePolicy* self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !bridge::is_own_origin(uri)) {
    log::warn(kLogTarget, "refused navigation of window {} to {}", self->label_, uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace fw::gtk
