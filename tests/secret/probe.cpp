// keychain_probe: one launch's worth of keychain work, run as its own process
// against whatever Secret Service its session bus offers.
//   handoff [--deadline-ms N] [--after-stdin] [--connected]
//                                              the key line on stdout (exit 0),
//                                              or exit 3 with the shell's line on stderr;
//                                              --connected: the connection to the service
//                                              is made before the hand-off's time starts
//   delete                                     exit 0, or the status on stdout and exit 3
//   store N                                    adds an item of N bytes under the key's attributes
//   show                                       each matching item: label, attributes, locked, length, hex
//   lock                                       locks the default collection
//   hold-lock                                  holds the add lock until stdin closes ("held" once it does)
// The keychain's time limit is --deadline-ms when given. Otherwise it is two
// minutes, a bound for a broken run only: the tests that are not about the
// limit must not depend on how fast a loaded machine or a sanitizer build
// gets through a whole hand-off.
#include <libsecret/secret.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "platform/keychain.hpp"
#include "workspace_key.hpp"

namespace kc = platform::keychain;

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.orvento.clipvane.Keychain",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

void wait_stdin_closed() {
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {}
}

int show() {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) return 4;
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(workspace_key::keychain::service));
    GList* items = secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        char* label = secret_item_get_label(item);
        std::cout << label << "|";
        g_free(label);
        GHashTable* a = secret_item_get_attributes(item);
        std::map<std::string, std::string> sorted;
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, a);
        while (g_hash_table_iter_next(&it, &k, &v)) sorted[static_cast<char*>(k)] = static_cast<char*>(v);
        g_hash_table_unref(a);
        for (auto& [name, value] : sorted) std::cout << name << "=" << value << ";";
        bool locked = secret_item_get_locked(item);
        std::cout << "|" << (locked ? "locked" : "unlocked") << "|";
        if (!locked && secret_item_load_secret_sync(item, nullptr, nullptr)) {
            if (SecretValue* value = secret_item_get_secret(item)) {
                gsize n = 0;
                const gchar* data = secret_value_get(value, &n);
                std::cout << n << "|";
                for (gsize i = 0; i < n; ++i) {
                    char hex[3];
                    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(data[i]));
                    std::cout << hex;
                }
                secret_value_unref(value);
            }
        }
        std::cout << "\n";
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    return 0;
}

int lock() {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!service) return 4;
    SecretCollection* c =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (!c) return 4;
    GList* objects = g_list_append(nullptr, c);
    int n = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
    g_list_free(objects);
    g_object_unref(c);
    return n == 1 ? 0 : 4;
}

int hold_lock() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 4;
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", kc::secret_service_add_lock_name, 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!r) return 4;
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    if (reply != 1) return 4;
    std::cout << "held" << std::endl;
    wait_stdin_closed();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    kc::SecretServiceOptions options{.label = workspace_key::keychain::label, .time_limit = std::chrono::minutes(2)};
    bool after_stdin = false, connected = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--deadline-ms") == 0 && i + 1 < argc)
            options.time_limit = std::chrono::milliseconds(std::stoi(argv[++i]));
        else if (std::strcmp(argv[i], "--after-stdin") == 0) after_stdin = true;
        else if (std::strcmp(argv[i], "--connected") == 0) connected = true;
    }
    kc::install(kc::secret_service_keychain(options));

    if (cmd == "handoff") {
        if (after_stdin) wait_stdin_closed();
        // libsecret keeps one connection per process: the hand-off then finds
        // it made, however long making it took.
        SecretService* service = connected ? secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr) : nullptr;
        auto line = workspace_key::engine_handoff();
        if (service) g_object_unref(service);
        if (!line) return 3;
        std::cout << *line << std::flush;
        return 0;
    }
    if (cmd == "delete") {
        auto r = workspace_key::keychain::delete_();
        if (r) return 0;
        std::cout << r.error() << "\n";
        return 3;
    }
    if (cmd == "store" && argc >= 3) {
        kc::SecretBytes data(static_cast<std::size_t>(std::stoul(argv[2])), 0x41);
        auto attributes = workspace_key::keychain::dictionary({
            {kc::Key::Class, kc::ItemClass::GenericPassword},
            {kc::Key::Service, std::string(workspace_key::keychain::service)},
            {kc::Key::Account, std::string(workspace_key::keychain::account)},
            {kc::Key::AccessGroup, std::string(workspace_key::keychain::access_group)},
            {kc::Key::UseDataProtectionKeychain, true},
            {kc::Key::ValueData, data},
        });
        auto chain = kc::current();
        kc::Status s = chain->add(attributes, std::chrono::steady_clock::now() + chain->time_limit());
        std::cout << s << "\n";
        return s == 0 ? 0 : 3;
    }
    if (cmd == "show") return show();
    if (cmd == "lock") return lock();
    if (cmd == "hold-lock") return hold_lock();
    return 2;
}
