/*
 * Implements the platform interfaces in memory, so tests can drive an application without a
 * desktop. FakeWindow records the calls it receives, FakeDialogs answers from scripted queues or
 * functions, and FakeBackend owns the dialogs, the windows and the job queue that run() or pump()
 * works through. Each of the three guards its records with its own mutex and runs handlers, jobs
 * and dialog answerers after releasing it, so they may call back in. Tests on another thread wait
 * on condition variables that are notified as records arrive.
 */
#include "fake.hpp"

#include <cmath>

namespace platform::fake {

FakeWindow::FakeWindow(WindowDescription desc, std::shared_ptr<const std::atomic<std::thread::id>> main_thread)
    : desc_(std::move(desc)), main_thread_(std::move(main_thread)) {
    current_ = desc_.content.location;
    // Without a requested size, the default of physical_ stands. The scale is still 1 here, so
    // logical and physical pixels agree.
    if (desc_.inner_size) {
        physical_ = {static_cast<unsigned>(std::lround(desc_.inner_size->width)),
                     static_cast<unsigned>(std::lround(desc_.inner_size->height))};
    }
    geometry_.size = physical_;
}

std::expected<void, std::string> FakeWindow::eval_impl(std::string script) {
    std::lock_guard lock(mutex_);
    // A refused script is not recorded, so scripts() lists only the accepted ones.
    if (fail_eval_) return std::unexpected("script evaluation failed");
    scripts_.push_back(std::move(script));
    cv_.notify_all();
    return {};
}

std::expected<void, std::string> FakeWindow::navigate_impl(std::string url) {
    std::lock_guard lock(mutex_);
    if (fail_navigate_) return std::unexpected("navigation refused");
    // The list takes a copy first, because the next line moves url away.
    navigations_.push_back(url);
    current_ = std::move(url);
    cv_.notify_all();
    return {};
}

std::expected<void, std::string> FakeWindow::show_impl() {
    std::lock_guard lock(mutex_);
    if (fail_show_) return std::unexpected(*fail_show_);
    shown_ = true;
    return {};
}

std::expected<void, std::string> FakeWindow::focus_impl() {
    std::lock_guard lock(mutex_);
    focused_ = true;
    return {};
}

std::expected<PhysicalSize, std::string> FakeWindow::inner_size_impl() {
    std::lock_guard lock(mutex_);
    return physical_;
}

std::expected<double, std::string> FakeWindow::scale_factor_impl() {
    std::lock_guard lock(mutex_);
    return scale_;
}

std::expected<void, std::string> FakeWindow::set_size_impl(LogicalSize size) {
    std::lock_guard lock(mutex_);
    set_size_ = size;
    // Whole logical pixels, rounded as toolkits do, then scaled.
    physical_ = {static_cast<unsigned>(std::lround(size.width) * scale_),
                 static_cast<unsigned>(std::lround(size.height) * scale_)};
    return {};
}

std::expected<WindowGeometry, std::string> FakeWindow::geometry_impl() {
    std::lock_guard lock(mutex_);
    auto g = geometry_;
    // geometry_ may hold a size that was restored without the size flag; physical_ is the one in
    // force.
    g.size = physical_;
    return g;
}

std::expected<void, std::string> FakeWindow::apply_geometry_impl(const WindowGeometry& g, unsigned flags) {
    std::lock_guard lock(mutex_);
    restored_flags_ = flags;
    geometry_ = g;
    // Only the size flag is acted on here. The other fields are stored whatever the flags say, and
    // tests read the flags through restored_flags().
    if (flags & state_flags::size) physical_ = g.size;
    return {};
}

bool FakeWindow::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// The shared value is read at each call, so a window created before run() follows the main thread
// when run() moves it.
bool FakeWindow::on_main_thread() const { return !main_thread_ || main_thread_->load() == std::this_thread::get_id(); }

void FakeWindow::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

std::expected<void*, std::string> FakeWindow::native_view_impl() {
    std::lock_guard lock(mutex_);
    if (!native_view_) return std::unexpected("the window has no native view");
    return native_view_;
}

std::vector<std::string> FakeWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

std::vector<std::string> FakeWindow::navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
}

std::string FakeWindow::current_url() const {
    std::lock_guard lock(mutex_);
    return current_;
}

bool FakeWindow::page_navigates(const std::string& url) {
    // The filter runs without the lock, so it may use the window. A page's own navigation changes
    // current_url() but is not added to navigations(), which holds those made through
    // navigate_impl().
    bool allowed = !desc_.on_navigation || desc_.on_navigation(url);
    if (allowed) {
        std::lock_guard lock(mutex_);
        current_ = url;
    }
    return allowed;
}

void FakeWindow::emit(const WindowEvent& e) {
    std::vector<WindowEventHandler> hs;
    {
        std::lock_guard lock(mutex_);
        // Handlers are called from a copy, so one may register another or use the window without
        // deadlocking. A handler added during the event first hears the next one.
        hs = handlers_;
    }
    for (auto& h : hs) h(e);
}

// closed() still answers false while CloseRequested is handled and true by the time Destroyed is.
// The handlers have no way to stop the close.
void FakeWindow::close() {
    emit({WindowEvent::Kind::CloseRequested, {}, {}});
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    emit({WindowEvent::Kind::Destroyed, {}, {}});
}

bool FakeWindow::wait_for_script(const std::function<bool(const std::vector<std::string>&)>& pred,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // pred runs with the mutex held, so it must look only at the list it is given; calling
    // scripts() from it would deadlock.
    return cv_.wait_for(lock, timeout, [&] { return pred(scripts_); });
}

bool FakeWindow::wait_for_navigation(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A navigation recorded before the call counts too, and then the wait ends at once.
    return cv_.wait_for(lock, timeout, [&] { return !navigations_.empty(); });
}

bool FakeWindow::shown() const {
    std::lock_guard l(mutex_);
    return shown_;
}
bool FakeWindow::focused() const {
    std::lock_guard l(mutex_);
    return focused_;
}
std::optional<LogicalSize> FakeWindow::last_set_size() const {
    std::lock_guard l(mutex_);
    return set_size_;
}
std::optional<unsigned> FakeWindow::restored_flags() const {
    std::lock_guard l(mutex_);
    return restored_flags_;
}

void FakeWindow::set_physical(PhysicalSize size, double scale) {
    std::lock_guard l(mutex_);
    physical_ = size;
    scale_ = scale;
}
void FakeWindow::fail_eval(bool v) {
    std::lock_guard l(mutex_);
    fail_eval_ = v;
}
void FakeWindow::fail_navigate(bool v) {
    std::lock_guard l(mutex_);
    fail_navigate_ = v;
}
// The text is what show_impl() returns as its error; an empty optional lets showing work again.
void FakeWindow::fail_show(std::optional<std::string> e) {
    std::lock_guard l(mutex_);
    fail_show_ = std::move(e);
}
void FakeWindow::set_native_view(void* v) {
    std::lock_guard l(mutex_);
    native_view_ = v;
}

bool FakeDialogs::blocking_message(const MessageDialog& dialog) {
    std::unique_lock lock(mutex_);
    if (ended_) return false;
    messages_.push_back(dialog);
    // An answering function takes precedence over the queue, whose answers stay for later. It is
    // copied because it runs unlocked and may be replaced meanwhile.
    if (auto answer = message_answerer_) {
        lock.unlock();
        bool yes = answer(dialog);
        lock.lock();
        // ended_ is read again after relocking: if an exit was requested while the question was
        // open, a yes turns into false.
        return yes && !ended_;
    }
    if (message_answers_.empty()) return false;
    bool a = message_answers_.front();
    message_answers_.pop_front();
    return a;
}

bool FakeDialogs::run_alert(const Alert& alert) {
    std::function<bool(const Alert&)> answer;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        alerts_.push_back(alert);
        // The span points at the caller's memory, which may be gone when a test reads the record.
        // The answerer below still gets the alert with its icon.
        alerts_.back().icon = {};
        answer = alert_answer_;
    }
    bool yes = answer && answer(alert);
    std::lock_guard lock(mutex_);
    return yes && !ended_;
}

void FakeDialogs::pick_files(FileDialog dialog, PickCallback done) {
    // Stays empty, which means cancelled, when the dialogs have ended or no answer is queued. The
    // answer is picked here and not on the new thread, so queued answers match pickers in the
    // order they were asked.
    std::optional<std::vector<PickedFile>> answer;
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            pickers_.push_back(dialog);
            if (!pick_answers_.empty()) {
                answer = std::move(pick_answers_.front());
                pick_answers_.pop_front();
            }
        }
    }
    // The answer arrives on a thread of the facility's own, as with a real picker.
    std::thread([done = std::move(done), answer = std::move(answer), answered = answered_]() mutable {
        done(std::move(answer));
        // The callback holds the application: it goes before the answer
        // counts, so a test that saw the answer can tear the application down.
        done = nullptr;
        {
            std::lock_guard lock(answered->mutex);
            ++answered->count;
        }
        answered->cv.notify_all();
    }).detach();
}

bool FakeDialogs::wait_picks_answered(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(answered_->mutex);
    // The count covers every picker answered since construction, so a test waiting for its second
    // pick passes 2.
    return answered_->cv.wait_for(lock, timeout, [&] { return answered_->count >= count; });
}

void FakeDialogs::release_windows() {
    // Declared before the lock, so the old pickers are destroyed after it is released; their
    // destructors may reach back into this object.
    std::vector<FileDialog> pickers;
    std::lock_guard l(mutex_);
    pickers.swap(pickers_);
}

void FakeDialogs::end_all() {
    std::lock_guard l(mutex_);
    // Nothing is interrupted here. An open dialog notices the flag when its answerer returns.
    ended_ = true;
}

void FakeDialogs::answer_message(bool c) {
    std::lock_guard l(mutex_);
    message_answers_.push_back(c);
}
void FakeDialogs::answer_messages_with(std::function<bool(const MessageDialog&)> a) {
    std::lock_guard l(mutex_);
    message_answerer_ = std::move(a);
}
void FakeDialogs::answer_alerts(std::function<bool(const Alert&)> a) {
    std::lock_guard l(mutex_);
    alert_answer_ = std::move(a);
}
std::vector<Alert> FakeDialogs::alerts() const {
    std::lock_guard l(mutex_);
    return alerts_;
}
void FakeDialogs::answer_pick(std::optional<std::vector<PickedFile>> f) {
    std::lock_guard l(mutex_);
    pick_answers_.push_back(std::move(f));
}
std::vector<MessageDialog> FakeDialogs::messages() const {
    std::lock_guard l(mutex_);
    return messages_;
}
std::vector<FileDialog> FakeDialogs::pickers() const {
    std::lock_guard l(mutex_);
    return pickers_;
}

std::expected<std::shared_ptr<WindowImpl>, std::string> FakeBackend::create_window(const App&,
                                                                                   const WindowDescription& desc) {
    std::lock_guard lock(mutex_);
    if (fail_create_) return std::unexpected(*fail_create_);
    // The window shares the thread id with the backend, so both agree on which thread is the main
    // one.
    auto w = std::make_shared<FakeWindow>(desc, main_thread_);
    // A second window with the same label takes the first one's place in the map.
    windows_[desc.label] = w;
    return w;
}

std::expected<void, std::string> FakeBackend::set_menu(const App&, const Menu& menu) {
    std::lock_guard lock(mutex_);
    menu_ = menu;
    return {};
}

std::expected<void, std::string> FakeBackend::run_on_main(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (queue_closed_) return std::unexpected("the event loop no longer accepts tasks");
        // The job is queued even when the caller is on the main thread; it runs when run() or
        // pump() gets to it.
        jobs_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return {};
}

void FakeBackend::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The first code wins: after request_exit(3), request_exit(0) leaves 3 in place.
        if (!exit_) exit_ = code;
    }
    // Called after mutex_ is released, so the backend's lock and the dialogs' lock are never held
    // together here.
    dialogs_.end_all();
    cv_.notify_all();
}

void FakeBackend::restart() {
    {
        std::lock_guard lock(mutex_);
        restarted_ = true;
    }
    // When a job or ready calls this, the exception leaves through run() to its caller.
    throw RestartRequested{};
}

int FakeBackend::run(const App&, std::function<void()> ready) {
    // Set before ready runs, so windows made there already see this thread as the main one.
    main_thread_->store(std::this_thread::get_id());
    ready();
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return exit_.has_value() || !jobs_.empty(); });
        // Jobs go before the exit: with an exit requested and two jobs queued, both run first, as
        // do jobs they post in turn.
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        int code = *exit_;
        // The lock has been held since the queue was found empty, so no job can be accepted and
        // then left behind by the loop.
        queue_closed_ = true;
        return code;
    }
}

std::shared_ptr<FakeWindow> FakeBackend::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::optional<Menu> FakeBackend::installed_menu() const {
    std::lock_guard l(mutex_);
    return menu_;
}

// Runs only the jobs taken by the swap. One that a running job posts waits for the next call and
// is not counted, so a job that reposts itself cannot loop here forever.
std::size_t FakeBackend::pump() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
    }
    for (auto& j : jobs) j();
    return jobs.size();
}

bool FakeBackend::wait_for_jobs(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Counts the jobs still waiting, not those posted in total, so jobs already taken by run() or
    // pump() do not count.
    return cv_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
}

// Jobs queued earlier stay and can still be run with pump().
void FakeBackend::close_main_queue() {
    std::lock_guard l(mutex_);
    queue_closed_ = true;
}
void FakeBackend::fail_create_window(std::optional<std::string> e) {
    std::lock_guard l(mutex_);
    fail_create_ = std::move(e);
}
std::optional<int> FakeBackend::exit_requested() const {
    std::lock_guard l(mutex_);
    return exit_;
}
void FakeBackend::release_windows() {
    // These take over the contents and are destroyed when the function ends, with mutex_ free.
    // What they hold may own the application, whose teardown can call back into the backend.
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::deque<std::function<void()>> jobs;
    std::optional<Menu> menu;
    {
        std::lock_guard lock(mutex_);
        windows.swap(windows_);
        jobs.swap(jobs_);
        menu.swap(menu_);
    }
    dialogs_.release_windows();
}

bool FakeBackend::restarted() const {
    std::lock_guard l(mutex_);
    return restarted_;
}

// Only builds the paths and creates nothing on disk. Data and configuration share one folder: home
// /tmp/t with identifier demo gives /tmp/t/Library/Application Support/demo for both.
AppPaths test_paths(const std::filesystem::path& home, const std::filesystem::path& exe_dir,
                    const std::string& identifier) {
    AppPaths p;
    p.home = home;
    p.data = home / "Library" / "Application Support" / identifier;
    p.config = p.data;
    p.resources = exe_dir;
    p.executable = exe_dir / "murk-engine-app";
    return p;
}

}  // namespace platform::fake
