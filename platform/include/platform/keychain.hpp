// The keychain facility: the three item operations of the Security framework
// (copy-matching, add, delete) and its secure random generator, with the
// framework's status numbers. The real backend is the Secret Service
// (platform/secret/); the fake in memory lives in platform/fake/.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace platform::keychain {

/// A Security framework status: 0 is success.
using Status = std::int32_t;

/// The statuses a backend reports. Every failure of the Secret Service maps
/// to exactly one of these (see secret_service_keychain).
namespace status {
inline constexpr Status success = 0;
inline constexpr Status param = -50;                   ///< errSecParam: an attribute set the backend cannot take
inline constexpr Status internal_component = -2070;    ///< errSecInternalComponent: any other failure
inline constexpr Status not_available = -25291;        ///< errSecNotAvailable: no keychain service answers
inline constexpr Status auth_failed = -25293;          ///< errSecAuthFailed: access denied
inline constexpr Status duplicate_item = -25299;       ///< errSecDuplicateItem
inline constexpr Status item_not_found = -25300;       ///< errSecItemNotFound
inline constexpr Status no_default_keychain = -25307;  ///< errSecNoDefaultKeychain: nowhere to add an item
inline constexpr Status interaction_not_allowed =
    -25308;  ///< errSecInteractionNotAllowed: locked, and no prompt is shown
}  // namespace status

/// Overwrites `n` bytes at `p` in a way the compiler keeps.
void wipe(void* p, std::size_t n) noexcept;

/// Bytes that are overwritten before their memory is released.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

/// The attribute keys of the item functions this system uses.
enum class Key {
    Class,                      ///< kSecClass
    Service,                    ///< kSecAttrService (text)
    Account,                    ///< kSecAttrAccount (text)
    AccessGroup,                ///< kSecAttrAccessGroup (text)
    UseDataProtectionKeychain,  ///< kSecUseDataProtectionKeychain (bool)
    ReturnData,                 ///< kSecReturnData (bool)
    MatchLimit,                 ///< kSecMatchLimit
    Accessible,                 ///< kSecAttrAccessible
    Synchronizable,             ///< kSecAttrSynchronizable (bool)
    ValueData,                  ///< kSecValueData (bytes)
};

enum class ItemClass { GenericPassword };
enum class MatchLimit { One };
enum class Accessibility { AfterFirstUnlock };

using Value = std::variant<bool, std::string, ItemClass, MatchLimit, Accessibility, SecretBytes>;

struct Pair {
    Key key;
    Value value;
};

/// An attribute set, in the order it was built.
using Dictionary = std::vector<Pair>;

/// The value of `key` in `d`, when present and of type T.
template <class T>
const T* find(const Dictionary& d, Key key) {
    for (const auto& p : d)
        if (p.key == key) return std::get_if<T>(&p.value);
    return nullptr;
}

/// What copy-matching returns on success: the item's data, or nothing when
/// the item matched but the service gave no data.
using Found = std::optional<SecretBytes>;

/// The moment by which an item function has answered. One deadline can bound
/// several calls: each ends by it, or gives up with not_available, so a
/// service that answers each call just in time cannot add the calls up.
using Deadline = std::chrono::steady_clock::time_point;

/// The item functions. Implementations are safe to call from any thread.
class Keychain {
public:
    virtual ~Keychain() = default;
    /// SecItemCopyMatching with return data and match limit one: the data of
    /// the one matching item; item_not_found when none matches.
    virtual std::expected<Found, Status> copy_matching(const Dictionary& query, Deadline deadline) = 0;
    /// SecItemAdd without a result. Never replaces: duplicate_item when an
    /// item with the same service, account and access group exists, also one
    /// that another process added a moment earlier.
    virtual Status add(const Dictionary& attributes, Deadline deadline) = 0;
    /// SecItemDelete: removes every matching item; item_not_found when none.
    virtual Status delete_(const Dictionary& query, Deadline deadline) = 0;
    /// SecRandomCopyBytes on the default generator: fills `out`, 0 on success.
    virtual int random_copy_bytes(std::span<std::uint8_t> out) = 0;
    /// How long one piece of keychain work may take in all, every call and
    /// every wait of it included: the caller's deadline is this long after
    /// the work begins.
    virtual std::chrono::milliseconds time_limit() const = 0;
};

/// The process's keychain. Until one is installed every item function
/// reports not_available (the random generator still works).
std::shared_ptr<Keychain> current();
/// Makes `k` the process's keychain (null: back to none); returns the one
/// it replaces. The program's entry point installs the real one.
std::shared_ptr<Keychain> install(std::shared_ptr<Keychain> k);

/// The system's secure random generator (getrandom): 0 on success.
int system_random(std::span<std::uint8_t> out);

struct SecretServiceOptions {
    /// The label that items added through this keychain carry.
    std::string label;
    /// The keychain's time_limit: the longest one piece of keychain work may
    /// take, waiting for the service or for another process's add included.
    std::chrono::milliseconds time_limit{10'000};
};

/// The bus name that the Secret Service backend owns while it adds an item:
/// one add at a time on a session bus, across processes.
inline constexpr const char* secret_service_add_lock_name = "com.orvento.clipvane.Keychain.AddLock";

/// The Secret Service (libsecret) backend; defined in platform/secret/.
std::shared_ptr<Keychain> secret_service_keychain(SecretServiceOptions options);

}  // namespace platform::keychain
