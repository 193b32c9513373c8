// A scripted engine event stream for the output task: the events given, in
// order, then a closed stream.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_output.hpp"

namespace main_ {

class ScriptedEvents final : public EngineEvents {
public:
    using Event = platform::CommandEvent;
    using Kind = Event::Kind;

    explicit ScriptedEvents(std::vector<Event> script) : script_(script.begin(), script.end()) {}

    /// Called with each event's index before the task gets it.
    void before_each(std::function<void(std::size_t)> hook) { before_each_ = std::move(hook); }

    std::optional<Event> next() override {
        if (before_each_) before_each_(taken_);
        ++taken_;
        if (script_.empty()) return std::nullopt;
        auto ev = std::move(script_.front());
        script_.pop_front();
        return ev;
    }

    /// One output event holding `lines` (each given with its terminator).
    static Event output(Kind kind, std::initializer_list<std::string> lines) {
        Event ev{kind, {}, {}, {}};
        for (const auto& l : lines) {
            ev.data += l;
            ev.line_ends.push_back(ev.data.size());
        }
        return ev;
    }
    static Event out(std::initializer_list<std::string> lines) { return output(Kind::Stdout, lines); }
    static Event err(std::initializer_list<std::string> lines) { return output(Kind::Stderr, lines); }
    static Event error(std::string text) { return {Kind::Error, std::move(text), {}, {}}; }
    static Event exited(std::optional<int> code, std::optional<int> signal = std::nullopt) {
        return {Kind::Terminated, {}, code, signal};
    }

private:
    std::deque<Event> script_;
    std::function<void(std::size_t)> before_each_;
    std::size_t taken_ = 0;
};

}  // namespace main_
