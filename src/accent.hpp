// The system accent colour in the engine's pages, as the CSS custom property
// "--accent" on the document element.
#pragma once

#include <cstdint>
#include <string>

#include "platform/app.hpp"
#include "platform/desktop.hpp"
#include "platform/window.hpp"

namespace accent {

/// One colour component as an 8-bit channel: clamped to 0..1, times 255,
/// rounded half away from zero; not-a-number gives 0.
std::uint8_t channel(double component) noexcept;

/// "#RRGGBB" in upper-case hexadecimal.
std::string colour_text(const platform::Rgb& colour);

/// The script that sets "--accent" to `colour`.
std::string script(const platform::Rgb& colour);

/// The script for the desktop's colour now, or the empty text when there is
/// none. Main thread.
std::string script(const platform::App& app);

/// Keeps the window's "--accent" in step with the desktop from now on; the
/// window is held for the rest of the process.
void follow(const platform::App& app, platform::Window window);

}  // namespace accent
