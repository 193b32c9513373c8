// murk-engine-app: the desktop shell around the local engine.
#include <cstdio>
#include <string_view>

#include "configuration.hpp"
#include "embedded_assets.hpp"
#include "gtk_backend.hpp"
#include "platform/keychain.hpp"
#include "startup.hpp"
#include "workspace_key.hpp"

int main(int argc, char** argv) {
    // Answered before any window system or keychain is touched, so it works
    // without a display.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::puts(main_::version_line().c_str());
        return 0;
    }
    platform::keychain::install(platform::keychain::secret_service_keychain({.label = workspace_key::keychain::label}));
    return main_::run(
        []() -> std::expected<std::shared_ptr<platform::Backend>, std::string> {
            auto backend = platform::gtk::GtkBackend::create();
            if (!backend) return std::unexpected(backend.error());
            return std::shared_ptr<platform::Backend>(std::move(*backend));
        },
        assets::embedded_assets());
}
