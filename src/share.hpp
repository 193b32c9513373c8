// The share picker for a movie file, anchored at an element of the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace share {

struct ShareRequest {
    std::string path;                            ///< absolute path of a movie file
    double x = 0, y = 0, width = 0, height = 0;  ///< page units, y downwards
    double zoom = 1;                             ///< view points per page unit, above 0
};

/// The fields of a line after its command: split at single spaces, at most
/// six, the sixth being the rest of the line.
class Fields {
public:
    explicit Fields(std::string_view rest) : rest_(rest) {}
    std::optional<std::string_view> next();

private:
    std::optional<std::string_view> rest_;
    int taken_ = 0;
};

/// The next field as a finite decimal number ("1", "-2.5", ".5", "5.",
/// "2.5E-1"); nothing when there is none, it is no such number, or it is
/// infinite.
std::optional<double> number(Fields& fields);

/// The request of a "clipvane:share" line, or nothing.
std::optional<ShareRequest> parse(std::string_view line);

/// Where the picker points in a view's coordinates, and the edge it opens
/// at: below the anchor as the user sees it, flipped view or not.
struct Anchor {
    platform::ViewRect rect;
    platform::AnchorEdge edge;
};
Anchor anchor(platform::ViewFrame view, const ShareRequest& request);

/// Shows `picker` for the request's file anchored in `view`; main thread.
/// Nothing is shown for a missing picker or view, or a path holding NUL.
void show(platform::SharePicker* picker, void* view, const ShareRequest& request);

}  // namespace share
