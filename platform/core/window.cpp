/*
 * Puts the checks shared by every backend in front of the WindowImpl calls. A closed window yields
 * an error naming its label, and otherwise the call goes on to the matching _impl method, whose
 * result comes back unchanged. Sizes are checked here too, so a backend does not receive an extent
 * outside the permitted range through set_size() or a size restore.
 */
#include "platform/window.hpp"

#include <cmath>

#include "platform/window_state.hpp"

namespace platform {

namespace {

bool valid_extent(unsigned v) { return v > 0 && v <= max_window_extent; }

}  // namespace

bool valid_window_size(LogicalSize size) {
    // At least one pixel: a toolkit rounds a smaller size down to none.
    auto valid = [](double v) { return std::isfinite(v) && v >= 1 && v <= max_window_extent; };
    return valid(size.width) && valid(size.height);
}

std::unexpected<std::string> Window::closed_error() const {
    return std::unexpected("the window \"" + impl_->label() + "\" is closed");
}

std::expected<void, std::string> Window::eval(std::string script) const {
    if (impl_->closed()) return closed_error();
    return impl_->eval_impl(std::move(script));
}

std::expected<void, std::string> Window::navigate(std::string url) const {
    if (impl_->closed()) return closed_error();
    return impl_->navigate_impl(std::move(url));
}

std::expected<void, std::string> Window::show() const {
    if (impl_->closed()) return closed_error();
    return impl_->show_impl();
}

std::expected<void, std::string> Window::focus() const {
    if (impl_->closed()) return closed_error();
    return impl_->focus_impl();
}

std::expected<PhysicalSize, std::string> Window::inner_size() const {
    if (impl_->closed()) return closed_error();
    return impl_->inner_size_impl();
}

std::expected<double, std::string> Window::scale_factor() const {
    if (impl_->closed()) return closed_error();
    return impl_->scale_factor_impl();
}

std::expected<void, std::string> Window::set_size(LogicalSize size) const {
    // The size is checked first, so a bad size on a closed window reports the size.
    if (!valid_window_size(size)) return std::unexpected("invalid window size");
    if (impl_->closed()) return closed_error();
    return impl_->set_size_impl(size);
}

std::expected<WindowGeometry, std::string> Window::geometry() const {
    if (impl_->closed()) return closed_error();
    return impl_->geometry_impl();
}

std::expected<void, std::string> Window::apply_geometry(const WindowGeometry& g, unsigned flags) const {
    if (impl_->closed()) return closed_error();
    // An unusable saved size clears only its own flag, and the rest of the geometry is still
    // applied. A record with width 0, for example, can still restore its position.
    if ((flags & state_flags::size) && !(valid_extent(g.size.width) && valid_extent(g.size.height)))
        flags &= ~state_flags::size;
    return impl_->apply_geometry_impl(g, flags);
}

std::expected<void*, std::string> Window::native_view() const {
    // This comes before the closed check, so a call from another thread gets the thread error even
    // when the window is closed.
    if (!impl_->on_main_thread()) return std::unexpected("the native view is used on the main thread only");
    if (impl_->closed()) return closed_error();
    return impl_->native_view_impl();
}

}  // namespace platform
