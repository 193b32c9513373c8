// A loopback HTTP(S) server whose routes a test may change while it runs:
// shared by the tests that play the update server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace cvtest {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A loopback server whose routes a test may change while it runs.
class Server {
public:
    template <class S, class... A>
    static std::unique_ptr<Server> start(A&&... args) {
        // The constructor is private, so std::make_unique cannot be used for Server itself. `S` is
        // the httplib server type to run, built from `args`.
        auto s = std::unique_ptr<Server>(new Server(std::make_unique<S>(std::forward<A>(args)...)));
        return s;
    }
    ~Server() {
        // Set first, so that a handler watching the flag can return. The thread is joined last
        // because it still uses `impl_` and the members declared after it.
        stopping = true;
        impl_->stop();
        thread_.join();
    }
    void route(const std::string& path, Handler h) {
        std::lock_guard lock(mu_);
        // Replaces an earlier handler for the same path; a request already being answered keeps
        // its own copy.
        routes_[path] = std::move(h);
    }
    struct Seen {
        std::string path, accept, user_agent;
    };
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    int port = 0;
    std::atomic<bool> stopping{false};

private:
    explicit Server(std::unique_ptr<httplib::Server> impl) : impl_(std::move(impl)) {
        // One catch-all GET route looks the path up anew for each request, which is what lets
        // routes change while the server runs.
        impl_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Handler h;
            {
                std::lock_guard lock(mu_);
                // Requests that end in a 404 are recorded too.
                seen_.push_back({req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
                // Copied under the lock and called after its release, so a handler may itself call
                // route() or seen() without a deadlock.
                if (auto it = routes_.find(req.path); it != routes_.end()) h = it->second;
            }
            if (h) h(req, res);
            else res.status = 404;
        });
        // Binding before the thread starts makes the port known to the caller as soon as start()
        // returns.
        port = impl_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { impl_->listen_after_bind(); });
        while (!impl_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::unique_ptr<httplib::Server> impl_;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, Handler> routes_;
    std::vector<Seen> seen_;
};

// An empty body sets no content and no type, only the status.
inline Handler reply(int status, std::string body = "", std::string type = "application/json") {
    return [=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (!body.empty()) res.set_content(body, type);
    };
}

inline Handler redirect(std::string to) {
    return [=](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); };
}

}  // namespace cvtest
