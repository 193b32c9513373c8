// The keychain on the Secret Service, through libsecret.
//
// Items live in the service's default collection under a schema of ours,
// "com.orvento.clipvane.Keychain", with three attributes: "service",
// "account" and "access-group". The attributes that the Secret Service has no
// counterpart for stay in the attribute set and are checked or ignored here:
// use_data_protection_keychain (must be true: there is one kind of store),
// accessible (after first unlock: the service's own locking decides),
// synchronizable (the service never synchronises), match_limit (must be one).
//
// Statuses: every failure maps to one Security framework number.
//   no session bus, no service on it, no answer within the deadline,
//   or another process holding the add lock past the deadline  -> not_available (-25291)
//   collection or item locked (no unlock prompt is ever shown)  -> interaction_not_allowed (-25308)
//   no default collection to add to                            -> no_default_keychain (-25307)
//   access denied by the bus or the service                    -> auth_failed (-25293)
//   item vanished between search and read                      -> item_not_found (-25300)
//   an item with the same attributes exists at add             -> duplicate_item (-25299)
//   an attribute set this backend cannot take                  -> param (-50)
//   anything else                                              -> internal_component (-2070)
//
// Adding never makes a second item. The Secret Service itself stores any
// number of items with equal attributes, so "add" holds a lock around its
// search-then-create: the well-known bus name below, owned on the same
// session bus the service is reached through. The bus hands a queued name to
// one connection at a time and takes it back when a process dies, so two
// shells racing on their first launch create one item between them, and the
// second one's add reports duplicate_item.
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "gobject_ptr.hpp"
#include "platform/keychain.hpp"

namespace platform::keychain {
namespace {

constexpr const char* add_lock_name = secret_service_add_lock_name;

const SecretSchema* schema() {
    static const SecretSchema s = {"com.orvento.clipvane.Keychain",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct ItemList {
    GList* list = nullptr;
    ItemList() = default;
    ItemList(ItemList&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
    ItemList& operator=(ItemList&&) = delete;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    Attributes() = default;
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table); }
};

// Cancels the operation's calls once the caller's deadline is reached, so a
// service that never answers cannot hold start-up.
class Watch {
public:
    explicit Watch(Deadline end) : end_(end), cancel_(g_cancellable_new()) {
        watcher_ = std::thread([this] {
            std::unique_lock l(m_);
            if (!cv_.wait_until(l, end_, [this] { return done_; })) {
                expired_ = true;
                g_cancellable_cancel(cancel_);
            }
        });
    }
    ~Watch() {
        {
            std::lock_guard l(m_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        g_object_unref(cancel_);
    }
    GCancellable* cancellable() const { return cancel_; }
    bool expired() {
        std::lock_guard l(m_);
        return expired_;
    }
    Deadline end() const { return end_; }

private:
    Deadline end_;
    GCancellable* cancel_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watcher_;
};

// A deadline already reached: the operation asks the service nothing, since
// the watch would cancel it the moment it began.
bool reached(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

Status map_error(const GError* e, Watch& watch) {
    if (watch.expired() || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return status::not_available;
    if (e->domain == SECRET_ERROR) {
        switch (e->code) {
            case SECRET_ERROR_IS_LOCKED: return status::interaction_not_allowed;
            case SECRET_ERROR_NO_SUCH_OBJECT: return status::item_not_found;
            case SECRET_ERROR_ALREADY_EXISTS: return status::duplicate_item;
            default: return status::internal_component;
        }
    }
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED: return status::auth_failed;
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID: return status::not_available;
            default: break;
        }
        if (g_dbus_error_is_remote_error(e)) {
            char* name = g_dbus_error_get_remote_error(e);
            Status s = status::internal_component;
            if (std::strcmp(name, "org.freedesktop.Secret.Error.IsLocked") == 0) s = status::interaction_not_allowed;
            else if (std::strcmp(name, "org.freedesktop.Secret.Error.NoSuchObject") == 0) s = status::item_not_found;
            g_free(name);
            return s;
        }
        return status::internal_component;
    }
    if (e->domain == G_IO_ERROR) {
        switch (e->code) {
            case G_IO_ERROR_PERMISSION_DENIED: return status::auth_failed;
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_NOT_FOUND:
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_CONNECTION_CLOSED:
            case G_IO_ERROR_TIMED_OUT:
            case G_IO_ERROR_INVALID_ARGUMENT:  // no usable bus address
            case G_IO_ERROR_FAILED: return status::not_available;
            default: return status::internal_component;
        }
    }
    return status::internal_component;
}

// The attribute set the Secret Service can hold, or param.
std::expected<Attributes*, Status> to_attributes(const Dictionary& d, Attributes& out) {
    const auto* cls = find<ItemClass>(d, Key::Class);
    const auto* service = find<std::string>(d, Key::Service);
    const auto* account = find<std::string>(d, Key::Account);
    const auto* group = find<std::string>(d, Key::AccessGroup);
    const auto* dpk = find<bool>(d, Key::UseDataProtectionKeychain);
    if (!cls || !service || !account || !group || !dpk || !*dpk) return std::unexpected(status::param);
    g_hash_table_insert(out.table, const_cast<char*>("service"), const_cast<char*>(service->c_str()));
    g_hash_table_insert(out.table, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
    g_hash_table_insert(out.table, const_cast<char*>("access-group"), const_cast<char*>(group->c_str()));
    return &out;
}

std::expected<SecretService*, Status> open_service(Watch& watch) {
    GError* raw = nullptr;
    // A process-wide proxy, shared with every other libsecret user here.
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, watch.cancellable(), &raw);
    const glib::GErrorPtr err(raw);
    if (!s) return std::unexpected(err ? map_error(err.get(), watch) : status::not_available);
    return s;
}

// Every matching item anywhere in the service, locked ones included.
std::expected<ItemList, Status> search(SecretService* service, Attributes& attrs, Watch& watch) {
    GError* raw = nullptr;
    ItemList items;
    items.list =
        secret_service_search_sync(service, schema(), attrs.table, SECRET_SEARCH_ALL, watch.cancellable(), &raw);
    const glib::GErrorPtr err(raw);
    if (err) return std::unexpected(map_error(err.get(), watch));
    return items;
}

// With several equal items (left by a program other than ours), always the
// same one: the oldest, then by object path.
SecretItem* pick(const ItemList& items) {
    SecretItem* best = nullptr;
    for (GList* l = items.list; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (!best) {
            best = item;
            continue;
        }
        auto a = secret_item_get_created(item), b = secret_item_get_created(best);
        if (a < b || (a == b && std::strcmp(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)),
                                            g_dbus_proxy_get_object_path(G_DBUS_PROXY(best))) < 0))
            best = item;
    }
    return best;
}

// One add at a time among the threads of this process, waited for until a
// deadline. A flag under a mutex rather than a timed mutex: the thread
// sanitizer cannot see a timed mutex taken by a steady-clock deadline.
class InProcessTurn {
public:
    bool take(Deadline deadline) {
        std::unique_lock l(m_);
        if (!cv_.wait_until(l, deadline, [this] { return !taken_; })) return false;
        taken_ = true;
        return true;
    }
    void give_back() {
        {
            std::lock_guard l(m_);
            taken_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool taken_ = false;
};

// The add lock: one add at a time on this bus, across processes (the bus
// name) and across threads of this process (the turn; the bus would call a
// second claim from the same connection already owned).
class AddLock {
public:
    static std::expected<std::unique_ptr<AddLock>, Status> acquire(GDBusConnection* bus, Watch& watch) {
        static InProcessTurn in_process;
        if (!in_process.take(watch.end())) return std::unexpected(status::not_available);
        auto lock = std::unique_ptr<AddLock>(new AddLock(in_process));
        if (auto s = lock->own(bus, watch); s != status::success) return std::unexpected(s);
        return lock;
    }
    ~AddLock() {
        if (id_) g_bus_unown_name(id_);
        while (g_main_context_iteration(ctx_, FALSE)) {}
        g_main_context_unref(ctx_);
        turn_.give_back();
    }

private:
    explicit AddLock(InProcessTurn& turn) : turn_(turn), ctx_(g_main_context_new()) {}

    struct Wait {
        bool acquired = false;
        bool lost = false;
        bool timed_out = false;
    };

    Status own(GDBusConnection* bus, Watch& watch) {
        Wait w;
        g_main_context_push_thread_default(ctx_);
        id_ = g_bus_own_name_on_connection(
            bus, add_lock_name, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Wait*>(p)->acquired = true; },
            // Queued behind another holder also reports "lost", and the name
            // comes later; only a closed connection ends the wait.
            [](GDBusConnection* c, const gchar*, gpointer p) {
                if (!c || g_dbus_connection_is_closed(c)) static_cast<Wait*>(p)->lost = true;
            },
            &w, nullptr);
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(watch.end() - std::chrono::steady_clock::now());
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(left.count(), 0)));
        g_source_set_callback(
            timer,
            [](gpointer p) {
                static_cast<Wait*>(p)->timed_out = true;
                return G_SOURCE_REMOVE;
            },
            &w, nullptr);
        g_source_attach(timer, ctx_);
        while (!w.acquired && !w.lost && !w.timed_out) g_main_context_iteration(ctx_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        g_main_context_pop_thread_default(ctx_);
        if (w.acquired) return status::success;
        // Leaves the queue too, so a later holder is not kept waiting on us.
        g_bus_unown_name(id_);
        id_ = 0;
        return status::not_available;
    }

    InProcessTurn& turn_;
    GMainContext* ctx_;
    guint id_ = 0;
};

class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(SecretServiceOptions o) : options_(std::move(o)) {}

    std::expected<Found, Status> copy_matching(const Dictionary& query, Deadline deadline) override {
        Attributes attrs;
        if (auto a = to_attributes(query, attrs); !a) return std::unexpected(a.error());
        const auto* ret = find<bool>(query, Key::ReturnData);
        const auto* limit = find<MatchLimit>(query, Key::MatchLimit);
        if (!ret || !*ret || !limit) return std::unexpected(status::param);

        if (reached(deadline)) return std::unexpected(status::not_available);
        Watch watch(deadline);
        auto service = open_service(watch);
        if (!service) return std::unexpected(service.error());
        auto items = search(*service, attrs, watch);
        if (!items) return std::unexpected(items.error());
        SecretItem* item = pick(*items);
        if (!item) return std::unexpected(status::item_not_found);
        // Unlocking would ask the user; start-up must not wait on that.
        if (secret_item_get_locked(item)) return std::unexpected(status::interaction_not_allowed);
        GError* raw = nullptr;
        const bool loaded = secret_item_load_secret_sync(item, watch.cancellable(), &raw);
        const glib::GErrorPtr err(raw);
        if (!loaded) return std::unexpected(err ? map_error(err.get(), watch) : status::internal_component);
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return Found{};
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        SecretBytes bytes(reinterpret_cast<const std::uint8_t*>(data),
                          reinterpret_cast<const std::uint8_t*>(data) + length);
        secret_value_unref(value);
        return Found{std::move(bytes)};
    }

    Status add(const Dictionary& attributes, Deadline deadline) override {
        Attributes attrs;
        if (auto a = to_attributes(attributes, attrs); !a) return a.error();
        const auto* data = find<SecretBytes>(attributes, Key::ValueData);
        if (!data) return status::param;

        if (reached(deadline)) return status::not_available;
        Watch watch(deadline);
        auto service = open_service(watch);
        if (!service) return service.error();
        auto lock = AddLock::acquire(g_dbus_proxy_get_connection(G_DBUS_PROXY(*service)), watch);
        if (!lock) return lock.error();

        auto existing = search(*service, attrs, watch);
        if (!existing) return existing.error();
        if (existing->list) return status::duplicate_item;

        GError* raw = nullptr;
        glib::GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            *service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, watch.cancellable(), &raw));
        if (const glib::GErrorPtr err(raw); err) return map_error(err.get(), watch);
        if (!collection) return status::no_default_keychain;
        if (secret_collection_get_locked(collection.get())) return status::interaction_not_allowed;

        // libsecret copies the bytes into its own wiped memory.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data->data()),
                                              static_cast<gssize>(data->size()), "application/octet-stream");
        raw = nullptr;
        glib::GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attrs.table,
                                                                  options_.label.c_str(), value,
                                                                  SECRET_ITEM_CREATE_NONE, watch.cancellable(), &raw));
        secret_value_unref(value);
        const glib::GErrorPtr err(raw);
        if (!item) return err ? map_error(err.get(), watch) : status::internal_component;
        return status::success;
    }

    Status delete_(const Dictionary& query, Deadline deadline) override {
        Attributes attrs;
        if (auto a = to_attributes(query, attrs); !a) return a.error();

        if (reached(deadline)) return status::not_available;
        Watch watch(deadline);
        auto service = open_service(watch);
        if (!service) return service.error();
        auto items = search(*service, attrs, watch);
        if (!items) return items.error();
        if (!items->list) return status::item_not_found;
        for (GList* l = items->list; l; l = l->next)
            if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return status::interaction_not_allowed;
        for (GList* l = items->list; l; l = l->next) {
            GError* raw = nullptr;
            const bool deleted = secret_item_delete_sync(static_cast<SecretItem*>(l->data), watch.cancellable(), &raw);
            const glib::GErrorPtr err(raw);
            if (!deleted) {
                Status s = err ? map_error(err.get(), watch) : status::internal_component;
                if (s != status::item_not_found) return s;
            }
        }
        return status::success;
    }

    int random_copy_bytes(std::span<std::uint8_t> out) override { return system_random(out); }
    std::chrono::milliseconds time_limit() const override { return options_.time_limit; }

private:
    SecretServiceOptions options_;
};

}  // namespace

std::shared_ptr<Keychain> secret_service_keychain(SecretServiceOptions options) {
    return std::make_shared<SecretServiceKeychain>(std::move(options));
}

}  // namespace platform::keychain
