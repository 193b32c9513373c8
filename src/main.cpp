// murk-engine-app: the desktop shell around the local engine.
#include "embedded_assets.hpp"
#include "gtk_backend.hpp"
#include "startup.hpp"

int main() {
    return main_::run(
        []() -> std::expected<std::shared_ptr<platform::Backend>, std::string> {
            auto backend = platform::gtk::GtkBackend::create();
            if (!backend) return std::unexpected(backend.error());
            return std::shared_ptr<platform::Backend>(std::move(*backend));
        },
        assets::embedded_assets());
}
