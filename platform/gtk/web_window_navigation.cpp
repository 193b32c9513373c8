// The navigation policy: every page a window is about to show passes the
// window's navigation filter first.
#include <cstdio>

#include "web_window_internal.hpp"

namespace platform::gtk {

void WebWindow::connect_policy_signal() {
    connect(
        view_, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) -> gboolean {
            auto self = self_of(data);
            return self ? self->on_decide_policy(d, t) : FALSE;
        }),
        weak_from_this());
}

gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !filter_) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool allow = false;
    try {
        allow = filter_(uri ? uri : "");
    } catch (const std::exception& e) {
        // A filter that fails cannot have allowed anything.
        std::fprintf(stderr, "[platform] the navigation filter of window \"%s\" failed: %s\n", label_.c_str(),
                     e.what());
    }
    if (allow) return FALSE;  // WebKit goes on as usual
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace platform::gtk
