// What the pieces of a web window share: how their signal handlers find
// their window again, and how a call from any thread reads it on the main
// thread.
#pragma once

#include <functional>
#include <memory>

#include "gobject_ptr.hpp"
#include "web_window.hpp"

namespace platform::gtk {

using WeakWindow = std::weak_ptr<WebWindow>;

// Signal handlers get a weak reference of their window as user data; it is
// freed with the handler. A window gone from C++ makes its handlers no-ops.
inline void connect(gpointer instance, const char* signal, GCallback cb, const WeakWindow& w) {
    glib::connect_owned(instance, signal, cb, std::make_unique<WeakWindow>(w));
}

inline std::shared_ptr<WebWindow> self_of(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }

template <class T>
std::expected<T, std::string> WebWindow::query(std::function<std::expected<T, std::string>(WebWindow&)> fn) {
    if (closed_) return std::unexpected(closed_error());
    return backend_->loop->call<T>([weak = weak_from_this(), fn = std::move(fn)]() -> std::expected<T, std::string> {
        auto self = weak.lock();
        if (!self || !self->window_) return std::unexpected(self ? self->closed_error() : "the window is closed");
        return fn(*self);
    });
}

}  // namespace platform::gtk
