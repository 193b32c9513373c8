// Owning holders for GLib objects, so early returns cannot leak them; the
// GTK backend and the Secret Service backend both hold their objects in these.
#pragma once

#include <memory>

#include <glib-object.h>

namespace platform::glib {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

/// Connects `callback` to `signal` of `instance` with `data` as its user
/// data; the connection owns it, and deletes it when the handler is
/// disconnected or the instance finalized. The handler id.
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback callback, std::unique_ptr<T> data) {
    return g_signal_connect_data(
        instance, signal, callback, data.release(), [](gpointer d, GClosure*) { delete static_cast<T*>(d); },
        GConnectFlags(0));
}

}  // namespace platform::glib
