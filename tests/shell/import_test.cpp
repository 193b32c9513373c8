// Video import: the movie rule, the drop handler, the picker and the import
// thread, on the fake backend with a scripted engine over real loopback HTTP.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "engine_state.hpp"
#include "import.hpp"
#include "json_text.hpp"
#include "support/raw_server.hpp"
#include "support/shell_fixture.hpp"

namespace main_ {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::WindowEvent;
using Kind = platform::WindowEvent::Kind;
using Paths = std::vector<std::filesystem::path>;

namespace {

// Content-Length has to match the body byte for byte: {"ok":true} is 11 bytes. Change the two
// together, or the client reads a short body or waits for more.
const std::string ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// The length is taken from the serialized JSON, not from the text, because escaping makes it
// longer: a quote or newline in the text takes two bytes in the body.
std::string error_reply(const std::string& text) {
    std::string body = json_text({{"error", text}});
    return "HTTP/1.1 422 Unprocessable\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The detail is pasted in as it stands, so callers pass finished JSON. Tests compare whole scripts
// as strings, so the spacing here is part of what they check.
std::string event_script(const std::string& name, const std::string& detail) {
    return "window.dispatchEvent(new CustomEvent(\"" + name + "\", { detail: " + detail + " }))";
}
const std::string over = event_script("clipvane-drag", R"({"state":"over"})");
const std::string idle = event_script("clipvane-drag", R"({"state":"idle"})");
const std::string rejected =
    event_script("clipvane-imports", R"({"added":0,"errors":["Only videos (.mov, .mp4, .m4v) can be added."]})");

// Matching the name with its quotes keeps the drag events, which go to the same window, out of the
// count.
bool is_imports(const std::string& script) { return script.find("\"clipvane-imports\"") != std::string::npos; }

// The detail of a dispatch script, read back as JSON.
json detail_of(const std::string& script) {
    const std::string head = ", { detail: ", tail = " }))";
    auto at = script.find(head);
    // A script of another shape gives a discarded value instead of an exception, so the comparison
    // in the test fails and the run goes on.
    if (at == std::string::npos || !script.ends_with(tail)) return json::value_t::discarded;
    at += head.size();
    // The closing part is cut off by length from the end, not searched for, so an error text that
    // itself contains }))  does not end the detail early. The last argument turns parse exceptions
    // off; malformed JSON also comes back as discarded.
    return json::parse(script.substr(at, script.size() - tail.size() - at), nullptr, false);
}

std::string body_of(const std::string& request) {
    auto at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// An engine that answers its requests with the given replies in turn (then
// success), recording what it was sent.
class ScriptedEngine {
public:
    // One handler call reads one request and sends one reply. With replies {ok, error}, the first
    // request gets ok, the second the error, and the third falls back to ok_reply. The lambda
    // captures this, so the object has to stay where it was built.
    explicit ScriptedEngine(std::vector<std::string> replies = {})
        : replies_(std::move(replies)), server_([this](RawConnection& c) {
              c.read_request();
              std::string reply = ok_reply;
              {
                  // The lock covers only the choice of reply, so a slow send never holds up
                  // another connection. next_ goes on counting past the end of the list, which is
                  // what leads to the fallback.
                  std::lock_guard lock(mutex_);
                  if (next_ < replies_.size()) reply = replies_[next_];
                  ++next_;
              }
              c.send(reply);
          }) {}
    const RawServer& server() const { return server_; }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (auto& r : server_.requests()) out.push_back(body_of(r));
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> replies_;
    std::size_t next_ = 0;
    // Declared last on purpose: the handler uses mutex_, replies_ and next_, so they must exist
    // before the server starts and outlive it when members are destroyed in reverse order.
    RawServer server_;
};

std::string path_body(const std::string& path) { return json_text({{"path", path}}); }

// Tests send window events or call import_ directly, then read the results from three places: the
// scripts run in the window, the requests the engine got, and stderr. No engine is connected until
// a test calls connect().
class Import : public ::testing::Test {
protected:
    // Declared first, so it is destroyed after the window handle below. app points to what f built
    // and is not owned here.
    ShellFixture f;
    platform::App* app = nullptr;
    std::shared_ptr<platform::fake::FakeWindow> main;

    // The drop handler is attached to the built window, while main is the fake found under the
    // same label. Events emitted on main therefore reach the handler, and the scripts it runs can
    // be read back from main.
    void SetUp() override {
        app = &f.build();
        platform::WindowDescription d;
        d.label = "main";
        auto w = app->build_window(d);
        ASSERT_TRUE(w);
        main = f.window("main");
        import_::watch_drops(*app, *w);
    }
    // Sets the address and token that the import code picks up; the token must show up in the
    // Authorization header. A batch started before this call finds no connection and posts
    // nothing.
    void connect(const ScriptedEngine& engine) {
        app->state<SettingsLink>()->set({boost::urls::url(engine.server().base_url() + "/"), "bearer-1"});
    }
    void emit(Kind kind, Paths paths = {}) {
        std::optional<platform::PhysicalPosition> at;
        // A leave event carries no position; the other kinds get a fixed one that no test here
        // reads back.
        if (kind != Kind::DragLeave) at = platform::PhysicalPosition{12, 34};
        main->emit({kind, std::move(paths), at});
    }
    std::vector<std::string> scripts() const { return main->scripts(); }
    // Waits for the `n`th "clipvane-imports" event; its script.
    std::optional<std::string> imports(std::size_t n = 1) {
        auto count = [](const std::vector<std::string>& s) {
            return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_imports));
        };
        // Import events come from another thread, hence the wait. The count starts with the
        // window's first script, not with this call, so a second batch is awaited with n = 2. On
        // timeout the result is empty, and callers must assert on it before dereferencing.
        if (!main->wait_for_script([&](auto& s) { return count(s) >= n; }, 20s)) return std::nullopt;
        std::size_t seen = 0;
        // Drag scripts are passed over without counting: for over, idle, imports and n = 1, the
        // third script is returned.
        for (auto& s : scripts())
            if (is_imports(s) && ++seen == n) return s;
        return std::nullopt;
    }
};

}  // namespace

// Case is ignored, a trailing slash is tolerated, and a name that is nothing but .mov has no
// extension. Near misses such as a trailing space or a zero-width space inside the extension must
// fail, while an invalid byte before the dot does no harm.
TEST(MovieRule, LooksAtTheLastComponentsExtensionOnly) {
    struct Case {
        std::string path;
        bool movie;
    } cases[] = {
        {"/v/a.mov", true},
        {"/v/a.MOV", true},
        {"/v/CLIP.M4V", true},
        {"/v/b.mp4", true},
        {"/v/b.Mp4", true},
        {"rel/c.m4v", true},
        {"/v/Trip.mov/", true},
        {"/v/..mov", true},
        {"/v/a b.c.mov", true},
        {"/v/.mov", false},
        {"/v/clip.", false},
        {"/v/clip.mov.txt", false},
        {"/v/clip", false},
        {"/v.mov/clip", false},
        {"/v/a.mpeg", false},
        {"/v/a.mp4v", false},
        {"/v/a.mov ", false},
        {"/v/a. mov", false},
        {"/v/a.m\xc3\xb6v", false},
        {"/v/a.\xff\xfe", false},
        {"/v/a.mo\xe2\x80\x8bv", false},
        {"", false},
        {"/", false},
        {"/v/..", false},
        {"/v/\xff.mov", true},
    };
    for (const auto& c : cases) {
        // Each path goes in as a batch of its own, so the result size, 1 or 0, is the verdict on
        // that path.
        Paths one{c.path};
        EXPECT_EQ(import_::movies(one).size(), c.movie ? 1u : 0u) << c.path;
    }
}

// One folder exists and /missing/a.MOV does not, yet both pass: the name alone decides. The
// repeated z.mp4 stays twice, so duplicates are not merged.
TEST(MovieRule, KeepsInputOrderAndCountsFoldersByName) {
    TempDir dir;
    auto folder = dir.path() / "Trip.mov";
    std::filesystem::create_directory(folder);
    Paths in{"/v/z.mp4", "/v/notes.txt", folder, "/missing/a.MOV", "/v/z.mp4"};
    EXPECT_EQ(import_::movies(in), (Paths{"/v/z.mp4", folder, "/missing/a.MOV", "/v/z.mp4"}));
}

TEST(PickedUrls, OnlyLocalFileUrlsNameAPath) {
    struct Case {
        const char* url;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///v/a%20b.mov", "/v/a b.mov"},
        {"file://localhost/v/a.mov", "/v/a.mov"},
        {"FILE://LocalHost/v/a.mov", "/v/a.mov"},
        {"file:/v/a.mov", "/v/a.mov"},
        {"file:///v/a.mov?x=1#y", "/v/a.mov"},
        {"file:///v/%FF.mov", "/v/\xff.mov"},
        {"file://server/v/a.mov", std::nullopt},
        {"file://127.0.0.1/v/a.mov", std::nullopt},
        {"file://localhost:8080/v/a.mov", std::nullopt},
        {"file://me@localhost/v/a.mov", std::nullopt},
        {"https://localhost/v/a.mov", std::nullopt},
        {"smb://nas/v/a.mov", std::nullopt},
        {"file://", std::nullopt},
        {"file:", std::nullopt},
        {"file:///v/a%00.mov", std::nullopt},
        {"/v/a.mov", std::nullopt},
        {"not a url at all", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = import_::local_path(c.url);
        // Native strings are compared instead of paths, since path equality goes by component and
        // would let a doubled slash pass.
        EXPECT_EQ(got ? std::optional<std::string>(got->native()) : std::nullopt, c.path) << c.url;
    }
}

TEST_F(Import, DropHandlerAnswersEachDragEventWithoutAnEngine) {
    struct Case {
        const char* name;
        Kind kind;
        Paths paths;
        std::vector<std::string> scripts;
    } cases[] = {
        {"enter with a movie", Kind::DragEnter, {"/v/a.MOV", "/v/notes.txt"}, {over}},
        {"enter without movies", Kind::DragEnter, {"/v/notes.txt", "/v/.mov"}, {idle}},
        {"enter without paths", Kind::DragEnter, {}, {idle}},
        {"over", Kind::DragOver, {}, {}},
        {"leave", Kind::DragLeave, {}, {idle}},
        {"drop without paths", Kind::DragDrop, {}, {idle}},
        {"drop without movies", Kind::DragDrop, {"/v/notes.txt", "/v/clip."}, {idle, rejected}},
        {"close requested", Kind::CloseRequested, {}, {}},
    };
    for (const auto& c : cases) {
        // The window keeps the scripts of earlier cases, so each case looks only at those added
        // after this mark. Reading them right after emit works because the handler runs its
        // scripts before it returns.
        auto before = scripts().size();
        emit(c.kind, c.paths);
        auto now = scripts();
        EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()), c.scripts)
            << c.name;
    }
    EXPECT_EQ(f.stderr_text(), "");
}

TEST_F(Import, DroppedMoviesArePostedAndTheOutcomeToldAfterTheIdleState) {
    ScriptedEngine engine;
    connect(engine);
    emit(Kind::DragEnter, {"/v/a.MOV", "/v/notes.txt"});
    emit(Kind::DragOver);
    emit(Kind::DragDrop, {"/v/a.MOV", "/v/notes.txt"});
    auto done = imports();
    ASSERT_TRUE(done);
    // Comparing the full list fixes the order as well: over from the enter, nothing from the over
    // event, idle from the drop, then the outcome. added is 1 because notes.txt was filtered out
    // before posting.
    EXPECT_EQ(scripts(),
              (std::vector<std::string>{over, idle, event_script("clipvane-imports", R"({"added":1,"errors":[]})")}));
    auto requests = engine.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /api/imports HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer bearer-1\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(body_of(requests[0]), R"({"path":"/v/a.MOV"})");
}

TEST_F(Import, SecondOfThreeFailsTheThirdIsStillPostedAndOnlyItsTextReported) {
    // An error text that could break out of a string or a script if it were
    // written carelessly.
    const std::string text = "disk \"full\"\nsee C:\\logs }))</script>\x01";
    ScriptedEngine engine({ok_reply, error_reply(text)});
    connect(engine);
    // Calling add directly skips the drop handler. The engine has two scripted replies, so the
    // third path gets the default success, giving two added and one error.
    import_::add(*app, {"/v/1.mov", "/v/2.mp4", "/v/3.m4v"});
    auto done = imports();
    ASSERT_TRUE(done);
    EXPECT_EQ(engine.bodies(),
              (std::vector<std::string>{path_body("/v/1.mov"), path_body("/v/2.mp4"), path_body("/v/3.m4v")}));
    EXPECT_EQ(*done, event_script("clipvane-imports",
                                  R"({"added":2,"errors":["disk \"full\"\nsee C:\\logs }))</script>\u0001"]})"));
    EXPECT_EQ(detail_of(*done), (json{{"added", 2}, {"errors", {text}}}));
}

TEST_F(Import, AwkwardPathsReachTheEngineIntactAndEscaped) {
    ScriptedEngine engine;
    connect(engine);
    // Quote, newline and backslash are escaped, and valid UTF-8 goes through unchanged. The bytes
    // ff and fe are not valid UTF-8 and JSON cannot carry them, so each arrives as the replacement
    // character, ef bf bd.
    Paths batch{"/v/a\"b.mov", "/v/line\nfeed.mp4", "/v/back\\slash.m4v", "/v/bad\xff\xfe.mov",
                "/v/\xc3\xa9t\xc3\xa9.mov"};
    emit(Kind::DragDrop, batch);
    // The outcome is told after the last request, so once it is here the list of bodies is
    // complete.
    ASSERT_TRUE(imports());
    EXPECT_EQ(engine.bodies(),
              (std::vector<std::string>{
                  R"({"path":"/v/a\"b.mov"})", R"({"path":"/v/line\nfeed.mp4"})", R"({"path":"/v/back\\slash.m4v"})",
                  "{\"path\":\"/v/bad\xef\xbf\xbd\xef\xbf\xbd.mov\"}", "{\"path\":\"/v/\xc3\xa9t\xc3\xa9.mov\"}"}));
    EXPECT_EQ(detail_of(*imports()), (json{{"added", 5}, {"errors", json::array()}}));
}

TEST_F(Import, ADropOfThousandsOfPathsLosesNone) {
    ScriptedEngine engine;
    connect(engine);
    Paths dropped, expected;
    for (int i = 0; i < 3000; ++i) {
        // Every third name, starting with 0, is a .txt: 1000 of the 3000 are filtered out and 2000
        // must be posted, in the order they were dropped.
        dropped.emplace_back("/v/clip " + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".mov"));
        if (i % 3 != 0) expected.push_back(dropped.back());
    }
    emit(Kind::DragDrop, dropped);
    auto done = imports();
    ASSERT_TRUE(done);
    EXPECT_EQ(detail_of(*done), (json{{"added", expected.size()}, {"errors", json::array()}}));
    auto bodies = engine.bodies();
    // Must be fatal, because the loop below indexes bodies by the size of expected.
    ASSERT_EQ(bodies.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bodies[i], path_body(expected[i].native()));
}

TEST_F(Import, BatchBeforeTheConnectionWritesOneLineAndTellsThePageNothing) {
    emit(Kind::DragDrop, {"/v/a.mov"});
    // The line is written by the import thread, so the test waits for its newline before comparing
    // the whole text.
    ASSERT_TRUE(f.wait_for_stderr("\n"));
    EXPECT_EQ(f.stderr_text(), "[import] the engine isn't connected yet\n");
    // The drag feedback of that drop still went out, and nothing more.
    EXPECT_EQ(scripts(), (std::vector<std::string>{idle}));
}

TEST_F(Import, TheDropHandlerReturnsWhileTheEngineIsStillAnswering) {
    std::promise<void> release;
    // A shared future, because the handler keeps its own copy and waits on it for both requests.
    // Once released, it lets each of them through at once. The 20 s limit ends the handler even if
    // the release never comes.
    auto released = release.get_future().share();
    RawServer slow([released](RawConnection& c) {
        c.read_request();
        released.wait_for(20s);
        c.send(ok_reply);
    });
    app->state<SettingsLink>()->set({boost::urls::url(slow.base_url() + "/"), "b"});
    emit(Kind::DragDrop, {"/v/a.mov", "/v/b.mov"});
    // Had the handler waited for the requests, the outcome would be here already.
    EXPECT_EQ(scripts(), (std::vector<std::string>{idle}));
    release.set_value();
    auto done = imports();
    ASSERT_TRUE(done);
    EXPECT_EQ(detail_of(*done), (json{{"added", 2}, {"errors", json::array()}}));
}

TEST_F(Import, PickerAsksForMoviesOverTheMainWindow) {
    int view = 0;
    main->set_native_view(&view);
    import_::choose(*app);
    // The view is cleared straight after the first call, yet that picker must still have its
    // parent. On this thread choose therefore has to look at the view before it returns.
    main->set_native_view(nullptr);
    import_::choose(*app);
    ASSERT_TRUE(f.backend().fake_dialogs().wait_picks_answered(2, 20s));
    auto pickers = f.backend().fake_dialogs().pickers();
    ASSERT_EQ(pickers.size(), 2u);
    for (const auto& p : pickers) {
        EXPECT_EQ(p.title, "Add Videos from Your Mac");
        EXPECT_EQ(p.filter_name, "Movies");
        EXPECT_EQ(p.extensions, (std::vector<std::string>{"mov", "mp4", "m4v"}));
        EXPECT_TRUE(p.multiple);
    }
    ASSERT_TRUE(pickers[0].parent);
    EXPECT_EQ(pickers[0].parent->label(), "main");
    // Without a native window to attach to, the picker stands alone.
    EXPECT_FALSE(pickers[1].parent);
}

TEST_F(Import, PickerAskedFromAnotherThreadOpensFromTheMainThread) {
    int view = 0;
    main->set_native_view(&view);
    // As the engine's output task asks: the native view is only looked at,
    // and the picker only opened, once the main thread runs the request.
    std::thread([this] { import_::choose(*app); }).join();
    // The join proves that choose has returned, so an empty list here means the request is only
    // queued. pump then runs it on this thread, and the view has to stay set until that has
    // happened.
    EXPECT_TRUE(f.backend().fake_dialogs().pickers().empty());
    EXPECT_GE(f.backend().pump(), 1u);
    ASSERT_TRUE(f.backend().fake_dialogs().wait_picks_answered(1, 20s));
    auto pickers = f.backend().fake_dialogs().pickers();
    ASSERT_EQ(pickers.size(), 1u);
    ASSERT_TRUE(pickers[0].parent);
    EXPECT_EQ(pickers[0].parent->label(), "main");
}

TEST_F(Import, PickedLocalMoviesArePostedInOrder) {
    ScriptedEngine engine;
    connect(engine);
    // The answer is set before choose asks for it. Of the six picks three are posted: the plain
    // path, the URL with %20 decoded to a space, and the localhost URL. The https and nas URLs and
    // the .txt drop out without being counted as errors.
    f.backend().fake_dialogs().answer_pick(
        std::vector<platform::PickedFile>{std::filesystem::path("/v/a.mov"), std::string("file:///v/b%20c.MP4"),
                                          std::string("https://cloud/x.mov"), std::filesystem::path("/v/notes.txt"),
                                          std::string("file://localhost/v/d.m4v"), std::string("file://nas/v/e.mov")});
    import_::choose(*app);
    auto done = imports();
    ASSERT_TRUE(done);
    EXPECT_EQ(engine.bodies(),
              (std::vector<std::string>{path_body("/v/a.mov"), path_body("/v/b c.MP4"), path_body("/v/d.m4v")}));
    EXPECT_EQ(detail_of(*done), (json{{"added", 3}, {"errors", json::array()}}));
}

TEST_F(Import, CancelledOrEmptyPickerDoesNothing) {
    auto& dialogs = f.backend().fake_dialogs();
    // Three ways to end up with nothing to import: cancelled, confirmed with no files, and files
    // of which none is a local movie.
    dialogs.answer_pick(std::nullopt);
    dialogs.answer_pick(std::vector<platform::PickedFile>{});
    dialogs.answer_pick(
        std::vector<platform::PickedFile>{std::filesystem::path("/v/notes.txt"), std::string("https://cloud/x.mov")});
    for (int i = 0; i < 3; ++i) import_::choose(*app);
    ASSERT_TRUE(dialogs.wait_picks_answered(3, 20s));
    // Not connected: a batch started by any of them would write its line.
    // One more answer that does start a batch gives such a thread time to show.
    dialogs.answer_pick(std::vector<platform::PickedFile>{std::filesystem::path("/v/a.mov")});
    import_::choose(*app);
    ASSERT_TRUE(f.wait_for_stderr("\n"));
    ASSERT_TRUE(dialogs.wait_picks_answered(4, 20s));
    // Four answers but exactly one line, which belongs to the last.
    EXPECT_EQ(f.stderr_text(), "[import] the engine isn't connected yet\n");
    // Unlike a drop without movies, a pick without movies sends no rejection to the page.
    EXPECT_TRUE(scripts().empty());
}

}  // namespace main_
