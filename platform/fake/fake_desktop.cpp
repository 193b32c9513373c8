/*
 * Stands in for the desktop services in memory: what the application asks is recorded, and the
 * answers come from state the test has set. Each class guards its own state with one mutex, so the
 * application and the test may use it from different threads. Callbacks run only after that mutex
 * is released, and the list getters return copies that later calls do not alter.
 */
#include "fake_desktop.hpp"

namespace platform::fake {

std::optional<Rgb> FakeAccent::current() {
    std::lock_guard l(mutex_);
    return colour_;
}

void FakeAccent::follow(std::function<void(std::optional<Rgb>)> changed) {
    std::lock_guard l(mutex_);
    followers_.push_back(std::move(changed));
}

// Followers are not told; the new colour is seen only by asking current().
void FakeAccent::set(std::optional<Rgb> colour) {
    std::lock_guard l(mutex_);
    colour_ = colour;
}

void FakeAccent::change(std::optional<Rgb> colour) {
    // The mutex is not recursive, so a follower calling current() or follow() under it would
    // deadlock; hence the copy. A follower added during the round is first called at the next
    // change.
    std::vector<std::function<void(std::optional<Rgb>)>> followers;
    {
        std::lock_guard l(mutex_);
        colour_ = colour;
        followers = followers_;
    }
    for (auto& f : followers) f(colour);
}

std::size_t FakeAccent::followers() const {
    std::lock_guard l(mutex_);
    return followers_.size();
}

// The view is ignored: one frame answers for all of them.
std::optional<ViewFrame> FakeSharePicker::frame(void*) {
    std::lock_guard l(mutex_);
    return frame_;
}

void FakeSharePicker::show(void* view, ViewRect anchor, AnchorEdge edge, const std::string& path) {
    std::lock_guard l(mutex_);
    shown_.push_back({view, anchor, edge, path});
}

void FakeSharePicker::set_frame(std::optional<ViewFrame> frame) {
    std::lock_guard l(mutex_);
    frame_ = frame;
}

std::vector<FakeSharePicker::Shown> FakeSharePicker::shown() const {
    std::lock_guard l(mutex_);
    return shown_;
}

CaptureStatus FakeAuthoriser::status(MediaType type) {
    std::lock_guard l(mutex_);
    return type == MediaType::Video ? video_ : audio_;
}

void FakeAuthoriser::request(MediaType type, std::function<void(bool)> answer) {
    std::optional<bool> now;
    {
        std::lock_guard l(mutex_);
        asked_.push_back(type);
        if (queued_.empty()) {
            pending_.push_back(std::move(answer));
            return;
        }
        // Queued answers go out oldest first whatever the media type: after queueing true then
        // false, a Video request gets true and a following Audio request false. The state status()
        // reports stays as it was.
        now = queued_.front();
        queued_.pop_front();
    }
    answer(*now);
}

void FakeAuthoriser::set_status(MediaType type, CaptureStatus s) {
    std::lock_guard l(mutex_);
    (type == MediaType::Video ? video_ : audio_) = s;
}

// Serves later requests only; one already pending still waits for answer_pending.
void FakeAuthoriser::queue_answer(bool granted) {
    std::lock_guard l(mutex_);
    queued_.push_back(granted);
}

bool FakeAuthoriser::answer_pending(bool granted) {
    std::function<void(bool)> answer;
    {
        std::lock_guard l(mutex_);
        if (pending_.empty()) return false;
        // Taken off the queue before it is called, so a callback that asks again cannot be
        // answered twice.
        answer = std::move(pending_.front());
        pending_.pop_front();
    }
    answer(granted);
    return true;
}

std::vector<MediaType> FakeAuthoriser::asked() const {
    std::lock_guard l(mutex_);
    return asked_;
}

void FakeFileManager::show_item(const std::string& path) {
    std::lock_guard l(mutex_);
    shown_.push_back(path);
}

std::vector<std::string> FakeFileManager::shown() const {
    std::lock_guard l(mutex_);
    return shown_;
}

Trashed FakeTrash::put(const std::filesystem::path& item, const std::string& name) {
    std::lock_guard l(mutex_);
    asked_.push_back(name);
    // Checked before the name is claimed, so a failing put leaves the name free, and a name both
    // failing and taken reports Failed.
    if (failing_.contains(name)) return Trashed::Failed;
    // Tests and claims the name in one step: putting "a" twice gives Moved, then NameTaken, with
    // two entries in asked_ and one in trashed_.
    if (!taken_.insert(name).second) return Trashed::NameTaken;
    trashed_.push_back({item, name});
    return Trashed::Moved;
}

std::optional<std::filesystem::path> FakeTrash::home_folder() const {
    std::lock_guard l(mutex_);
    return home_folder_;
}

void FakeTrash::take(const std::string& name) {
    std::lock_guard l(mutex_);
    taken_.insert(name);
}

void FakeTrash::fail_at(const std::string& name) {
    std::lock_guard l(mutex_);
    failing_.insert(name);
}

void FakeTrash::set_home_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard l(mutex_);
    home_folder_ = std::move(folder);
}

std::vector<std::string> FakeTrash::asked() const {
    std::lock_guard l(mutex_);
    return asked_;
}

std::vector<FakeTrash::Item> FakeTrash::trashed() const {
    std::lock_guard l(mutex_);
    return trashed_;
}

}  // namespace platform::fake
