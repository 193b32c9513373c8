// A private D-Bus session bus with a real gnome-keyring on it, in a fresh
// home folder, for one test. Nothing of the user's own session is touched:
// children get this bus's address and this home.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "process.hpp"
#include "../temp_dir.hpp"

namespace keyring_test {

class KeyringSession {
public:
    /// Starts the bus only; the keyring comes with start_keyring. The bus
    /// activates nothing, so without the keyring there is no Secret Service.
    KeyringSession();
    ~KeyringSession();

    /// Starts gnome-keyring's secrets component, its login collection
    /// unlocked with `password`; false when it did not come up.
    bool start_keyring(const std::string& password = "cv-test");
    /// The environment that points a child at this session.
    Env env() const;
    const std::filesystem::path& root() const { return dir_.path(); }
    std::string bus_address() const;

private:
    cv_testing::TempDir dir_;
    std::unique_ptr<Process> bus_;
    std::unique_ptr<Process> keyring_;
};

/// Runs the keychain probe (see probe.cpp) in `session` with `args`.
Outcome probe(const KeyringSession& session, std::vector<std::string> args, const Env& extra = {});

}  // namespace keyring_test
