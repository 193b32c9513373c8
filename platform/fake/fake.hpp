// In-memory backend: records what the shell asks of the platform and lets
// tests script the answers. Not thread-hostile: every record is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_desktop.hpp"
#include "platform/app.hpp"

namespace platform::fake {

class FakeWindow final : public WindowImpl {
public:
    /// `main_thread`: the thread the backend's loop runs on, shared with the
    /// backend; null for a window without a backend, where every thread counts.
    explicit FakeWindow(WindowDescription desc, std::shared_ptr<const std::atomic<std::thread::id>> main_thread = {});

    const std::string& label() const override { return desc_.label; }
    bool closed() const override;
    bool on_main_thread() const override;
    void on_window_event(WindowEventHandler handler) override;

    // Test side.
    const WindowDescription& description() const { return desc_; }
    std::vector<std::string> scripts() const;
    std::vector<std::string> navigations() const;
    /// The current page: the content at first, then the last accepted navigation.
    std::string current_url() const;
    /// Asks the navigation filter the way the web view would; true when allowed
    /// (the page then shows `url`).
    bool page_navigates(const std::string& url);
    void emit(const WindowEvent& e);
    void close();
    /// Blocks until `pred(scripts)` holds or the wait ends; true when it held.
    bool wait_for_script(const std::function<bool(const std::vector<std::string>&)>& pred,
                         std::chrono::milliseconds timeout);
    bool wait_for_navigation(std::chrono::milliseconds timeout);

    bool shown() const;
    bool focused() const;
    std::optional<LogicalSize> last_set_size() const;
    std::optional<unsigned> restored_flags() const;

    void set_physical(PhysicalSize size, double scale);
    void fail_eval(bool v);
    void fail_navigate(bool v);
    void fail_show(std::optional<std::string> error);
    void set_native_view(void* view);

private:
    WindowDescription desc_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> scripts_;
    std::vector<std::string> navigations_;
    std::string current_;
    std::vector<WindowEventHandler> handlers_;
    bool closed_ = false, shown_ = false, focused_ = false;
    bool fail_eval_ = false, fail_navigate_ = false;
    std::optional<std::string> fail_show_;
    PhysicalSize physical_{1280, 860};
    double scale_ = 1.0;
    WindowGeometry geometry_;
    std::optional<LogicalSize> set_size_;
    std::optional<unsigned> restored_flags_;
    void* native_view_ = nullptr;
    std::shared_ptr<const std::atomic<std::thread::id>> main_thread_;

protected:
    std::expected<void, std::string> eval_impl(std::string script) override;
    std::expected<void, std::string> navigate_impl(std::string url) override;
    std::expected<void, std::string> show_impl() override;
    std::expected<void, std::string> focus_impl() override;
    std::expected<PhysicalSize, std::string> inner_size_impl() override;
    std::expected<double, std::string> scale_factor_impl() override;
    std::expected<void, std::string> set_size_impl(LogicalSize size) override;
    std::expected<WindowGeometry, std::string> geometry_impl() override;
    std::expected<void, std::string> apply_geometry_impl(const WindowGeometry& g, unsigned flags) override;
    std::expected<void*, std::string> native_view_impl() override;
};

class FakeDialogs final : public Dialogs {
public:
    bool blocking_message(const MessageDialog& dialog) override;
    bool run_alert(const Alert& alert) override;
    void pick_files(FileDialog dialog, PickCallback done) override;

    // Test side: answers are taken in order; without one, messages answer
    // false and pickers are cancelled.
    void answer_message(bool confirmed);
    /// Answers every later message with `answer`, called on the asking
    /// thread without the lock held, so it may block as a person would.
    void answer_messages_with(std::function<bool(const MessageDialog&)> answer);
    /// Answers every alert from now on (true: its first button); it runs
    /// while the alert is "open". Without one an alert answers false.
    void answer_alerts(std::function<bool(const Alert&)> answer);
    /// The alerts run so far (their icon spans are dropped).
    std::vector<Alert> alerts() const;
    void answer_pick(std::optional<std::vector<PickedFile>> files);
    std::vector<MessageDialog> messages() const;
    std::vector<FileDialog> pickers() const;
    /// Waits until `count` picker callbacks have returned; true when they have.
    bool wait_picks_answered(std::size_t count, std::chrono::milliseconds timeout);
    /// Forgets the pickers asked so far: their parent windows hold the app.
    void release_windows();
    /// The application is ending: an open dialog answers false (a picker
    /// nothing) whatever its script says, and later ones do at once, unasked
    /// and unrecorded. The backend calls this when an exit is requested.
    void end_all();

private:
    // Shared with the answering threads, which may outlive the backend.
    struct Answered {
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t count = 0;
    };
    std::shared_ptr<Answered> answered_ = std::make_shared<Answered>();
    mutable std::mutex mutex_;
    std::deque<bool> message_answers_;
    std::function<bool(const MessageDialog&)> message_answerer_;
    std::function<bool(const Alert&)> alert_answer_;
    std::vector<Alert> alerts_;
    std::deque<std::optional<std::vector<PickedFile>>> pick_answers_;
    std::vector<MessageDialog> messages_;
    std::vector<FileDialog> pickers_;
    bool ended_ = false;
};

struct RestartRequested {};

class FakeBackend final : public Backend {
public:
    explicit FakeBackend(AppPaths paths) : paths_(std::move(paths)) {}

    std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(const App& app,
                                                                          const WindowDescription& desc) override;
    std::expected<void, std::string> set_menu(const App& app, const Menu& menu) override;
    std::expected<void, std::string> run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    /// Throws RestartRequested after recording it.
    [[noreturn]] void restart() override;
    Dialogs& dialogs() override { return dialogs_; }
    /// Calls `ready`, then runs posted jobs until an exit is requested.
    int run(const App& app, std::function<void()> ready) override;
    AppPaths paths(const AppSettings&) override { return paths_; }
    const Desktop& desktop() override { return desktop_; }

    // Test side.
    FakeAccent& fake_accent() { return *accent_; }
    FakeSharePicker& fake_share() { return *share_; }
    FakeAuthoriser& fake_capture() { return *capture_; }
    FakeFileManager& fake_files() { return *files_; }
    FakeTrash& fake_trash() { return *trash_; }
    FakeDialogs& fake_dialogs() { return dialogs_; }
    std::shared_ptr<FakeWindow> window(const std::string& label) const;
    std::optional<Menu> installed_menu() const;
    /// Runs the jobs posted so far on the calling thread; returns how many ran.
    std::size_t pump();
    /// Waits until at least `count` jobs are queued; true when they are.
    bool wait_for_jobs(std::size_t count, std::chrono::milliseconds timeout);
    /// Later posts fail, as after the event loop has ended.
    void close_main_queue();
    void fail_create_window(std::optional<std::string> error);
    std::optional<int> exit_requested() const;
    bool restarted() const;
    /// Drops every window, pending job and recorded picker (their handlers
    /// hold the app).
    void release_windows();

private:
    AppPaths paths_;
    // The thread that made the backend, then the one that runs its loop: the
    // main thread, as the application counts it.
    std::shared_ptr<std::atomic<std::thread::id>> main_thread_ =
        std::make_shared<std::atomic<std::thread::id>>(std::this_thread::get_id());
    FakeDialogs dialogs_;
    std::shared_ptr<FakeAccent> accent_ = std::make_shared<FakeAccent>();
    std::shared_ptr<FakeSharePicker> share_ = std::make_shared<FakeSharePicker>();
    std::shared_ptr<FakeAuthoriser> capture_ = std::make_shared<FakeAuthoriser>();
    std::shared_ptr<FakeFileManager> files_ = std::make_shared<FakeFileManager>();
    std::shared_ptr<FakeTrash> trash_ = std::make_shared<FakeTrash>();
    Desktop desktop_{accent_, share_, capture_, files_, trash_};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::optional<Menu> menu_;
    std::deque<std::function<void()>> jobs_;
    bool queue_closed_ = false;
    std::optional<std::string> fail_create_;
    std::optional<int> exit_;
    bool restarted_ = false;
};

/// Paths under a test folder, with the executable in `exe_dir`.
AppPaths test_paths(const std::filesystem::path& home, const std::filesystem::path& exe_dir,
                    const std::string& identifier = "com.orvento.clipvane");

}  // namespace platform::fake
