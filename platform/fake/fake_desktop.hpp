// In-memory desktop services: a settable accent colour, a share picker and a
// file manager that record what they were asked to show, a capture
// authoriser whose states and answers the test scripts, and a Trash that
// records what went there and fails where told.
#pragma once

#include <deque>
#include <mutex>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace platform::fake {

class FakeAccent final : public AccentSource {
public:
    std::optional<Rgb> current() override;
    void follow(std::function<void(std::optional<Rgb>)> changed) override;

    // Test side.
    void set(std::optional<Rgb> colour);
    /// Sets the colour and calls every follower, as a desktop change would.
    void change(std::optional<Rgb> colour);
    std::size_t followers() const;

private:
    mutable std::mutex mutex_;
    std::optional<Rgb> colour_;
    std::vector<std::function<void(std::optional<Rgb>)>> followers_;
};

class FakeSharePicker final : public SharePicker {
public:
    struct Shown {
        void* view;
        ViewRect anchor;
        AnchorEdge edge;
        std::string path;
    };
    std::optional<ViewFrame> frame(void* view) override;
    void show(void* view, ViewRect anchor, AnchorEdge edge, const std::string& path) override;

    // Test side.
    void set_frame(std::optional<ViewFrame> frame);
    std::vector<Shown> shown() const;

private:
    mutable std::mutex mutex_;
    std::optional<ViewFrame> frame_{ViewFrame{800, true}};
    std::vector<Shown> shown_;
};

class FakeAuthoriser final : public CaptureAuthoriser {
public:
    CaptureStatus status(MediaType type) override;
    /// Records the question; answers at once when an answer was queued,
    /// else keeps it for `answer_pending`.
    void request(MediaType type, std::function<void(bool)> answer) override;

    // Test side.
    void set_status(MediaType type, CaptureStatus s);
    void queue_answer(bool granted);
    /// Answers the oldest question still open; false when none is.
    bool answer_pending(bool granted);
    std::vector<MediaType> asked() const;

private:
    mutable std::mutex mutex_;
    CaptureStatus video_ = CaptureStatus::NotDetermined, audio_ = CaptureStatus::NotDetermined;
    std::deque<bool> queued_;
    std::deque<std::function<void(bool)>> pending_;
    std::vector<MediaType> asked_;
};

class FakeFileManager final : public FileManager {
public:
    void show_item(const std::string& path) override;

    // Test side.
    std::vector<std::string> shown() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
};

/// Moves nothing on disk: a name counts as taken once an item was put there
/// or the test took it.
class FakeTrash final : public Trash {
public:
    struct Item {
        std::filesystem::path item;
        std::string name;
        bool operator==(const Item&) const = default;
    };
    Trashed put(const std::filesystem::path& item, const std::string& name) override;
    std::optional<std::filesystem::path> home_folder() const override;

    // Test side.
    void take(const std::string& name);
    /// A later put as `name` fails.
    void fail_at(const std::string& name);
    void set_home_folder(std::optional<std::filesystem::path> folder);
    /// Every name asked for, in order.
    std::vector<std::string> asked() const;
    /// What was moved, in order.
    std::vector<Item> trashed() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> taken_, failing_;
    std::optional<std::filesystem::path> home_folder_;
    std::vector<std::string> asked_;
    std::vector<Item> trashed_;
};

}  // namespace platform::fake
