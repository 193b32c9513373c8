// The share picker: the line's grammar, the anchor rectangle, and the road
// from an engine line to the picker on the fake backend.
#include <gtest/gtest.h>

#include "engine_output.hpp"
#include "share.hpp"
#include "support/shell_fixture.hpp"

using namespace std::chrono_literals;

// The grammar is narrower than that of `strtod`, which would take `inf`, `nan`, `0x10` and a
// leading space. Digits may be missing on one side of the point but not on both, and an exponent
// needs digits. A value too small becomes 0 and is accepted, while one too large is refused:
// `1e-400` against `1e400`.
TEST(Share, NumberReadsTheDecimalGrammarOnly) {
    struct Case {
        const char* field;
        // Empty means the field must be refused.
        std::optional<double> value;
    } cases[] = {
        {"1", 1},         {"-2.5", -2.5}, {".5", 0.5},   {"5.", 5},     {"+3", 3},      {"1e3", 1000},
        {"2.5E-1", 0.25}, {"-.5e+1", -5}, {"1e-400", 0}, {"007", 7},    {"inf", {}},    {"-inf", {}},
        {"infinity", {}}, {"NaN", {}},    {"nan", {}},   {"1e400", {}}, {"-1e400", {}}, {"", {}},
        {".", {}},        {"-", {}},      {"e5", {}},    {"1e", {}},    {"1e+", {}},    {"0x10", {}},
        {"1,5", {}},      {"1.2.3", {}},  {"--1", {}},   {" 1", {}},    {"1\t", {}},    {"1_000", {}},
    };
    for (auto& c : cases) {
        share::Fields fields(c.field);
        EXPECT_EQ(share::number(fields), c.value) << '"' << c.field << '"';
    }
}

TEST(Share, FieldsSplitAtSingleSpacesIntoAtMostSix) {
    // Two spaces in a row enclose an empty field. After five splits the sixth field takes all that
    // remains, spaces included, which is how a path with spaces stays whole.
    share::Fields f("a  b c d e f g h");
    std::vector<std::string> got;
    while (auto x = f.next()) got.emplace_back(*x);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b", "c", "d", "e f g h"}));
}

TEST(Share, ParseAcceptsWellFormedLinesOnly) {
    struct Case {
        std::string line;
        std::optional<share::ShareRequest> request;
    };
    using R = share::ShareRequest;
    // The request lists its path first, though the line has it last. Carriage returns and newlines
    // at the end are cut off, but a trailing space belongs to the path, so `.mov ` no longer ends
    // in a known extension. Case does not matter in the extension. A zoom must be above zero, and
    // `1e-400` fails because it reads as 0. A width of 0 or a negative height passes here and is
    // dealt with in `anchor`.
    Case cases[] = {
        {"clipvane:share 10 20 300 40 1 /Users/me/Movies/My Trip.MOV",
         R{"/Users/me/Movies/My Trip.MOV", 10, 20, 300, 40, 1}},
        {"clipvane:share 10 20 300 40 1 /a.mp4\r", R{"/a.mp4", 10, 20, 300, 40, 1}},
        {"clipvane:share 10 20 300 40 1 /a.mp4\r\n\r\r\n", R{"/a.mp4", 10, 20, 300, 40, 1}},
        {"clipvane:share .5 5. -1e1 -5 2.5E-1 /x/CLIP.M4V", R{"/x/CLIP.M4V", 0.5, 5, -10, -5, 0.25}},
        {"clipvane:share 1 2 0 -5 1 /a.mov", R{"/a.mov", 1, 2, 0, -5, 1}},
        {"clipvane:share 1 2 3 4 1 /a b  c.mov", R{"/a b  c.mov", 1, 2, 3, 4, 1}},
        {"clipvane:share 1 2 3 4 1 /it's \"quoted\" $(rm -rf ~).mov",
         R{"/it's \"quoted\" $(rm -rf ~).mov", 1, 2, 3, 4, 1}},
        {"clipvane:share 1 2 3 4 1 /a.mov ", {}},
        {" clipvane:share 10 20 300 40 1 /a.mp4", {}},
        {"\tclipvane:share 10 20 300 40 1 /a.mp4", {}},
        {"clipvane:share  10 20 300 40 1 /a.mp4", {}},
        {"clipvane:share 10 20  300 40 1 /a.mp4", {}},
        {"clipvane:share 10 20 300 40 0 /a.mp4", {}},
        {"clipvane:share 10 20 300 40 -1 /a.mp4", {}},
        {"clipvane:share 10 20 300 40 1e-400 /a.mp4", {}},
        {"clipvane:share inf 20 300 40 1 /a.mp4", {}},
        {"clipvane:share 10 NaN 300 40 1 /a.mp4", {}},
        {"clipvane:share 10 20 1e400 40 1 /a.mp4", {}},
        {"clipvane:share 10 20 300 40 1", {}},
        {"clipvane:share 10 20 300 40 1 ", {}},
        {"clipvane:share 10 20 300 40", {}},
        {"clipvane:share 10 20 300 40 1 a.mp4", {}},
        {"clipvane:share 10 20 300 40 1 file:///a.mp4", {}},
        {"clipvane:share 10 20 300 40 1 /a.mp3", {}},
        {"clipvane:share 10 20 300 40 1 /a.mov.txt", {}},
        {"clipvane:share 10 20 300 40 1 /.mp", {}},
        {"clipvane:share\t10 20 300 40 1 /a.mp4", {}},
        {"clipvane:share", {}},
        {"\r\n", {}},
        {"", {}},
    };
    for (auto& c : cases) {
        auto got = share::parse(c.line);
        // Has to stop the test on a mismatch, since the lines below dereference both sides once
        // `got` is known to hold a value.
        ASSERT_EQ(got.has_value(), c.request.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->path, c.request->path);
        EXPECT_EQ((std::array{got->x, got->y, got->width, got->height, got->zoom}),
                  (std::array{c.request->x, c.request->y, c.request->width, c.request->height, c.request->zoom}))
            << c.line;
    }
}

TEST(Share, PathHoldingNulIsParsedButNeverShown) {
    // The length is given because a plain literal would end at the NUL and leave the path as `/a`.
    // It counts 25 characters up to the path and 8 for the path itself, the NUL among them.
    std::string line("clipvane:share 1 2 3 4 1 /a\0b.mov", 33);
    auto req = share::parse(line);
    ASSERT_TRUE(req);
    platform::fake::FakeSharePicker picker;
    int view = 0;
    share::show(&picker, &view, *req);
    EXPECT_TRUE(picker.shown().empty());
}

TEST(Share, AnchorRectangleInBothOrientations) {
    // The request is scaled by its zoom, then placed in the view. In the first case y 100 and
    // height 20 at zoom 2 become 200 and 40. An unflipped view counts from the bottom, so y is 800
    // - 200 - 40 = 560; a flipped one counts from the top and keeps 200. Sizes below one page unit
    // are raised to one before scaling, so width 0.5 at zoom 0.5 gives 0.5.
    struct Case {
        platform::ViewFrame view;
        share::ShareRequest request;
        platform::ViewRect rect;
        platform::AnchorEdge edge;
    } cases[] = {
        {{800, false}, {"/a.mov", 10, 100, 50, 20, 2}, {20, 560, 100, 40}, platform::AnchorEdge::MinY},
        {{800, true}, {"/a.mov", 10, 100, 50, 20, 2}, {20, 200, 100, 40}, platform::AnchorEdge::MaxY},
        // Width 0 and height -5 become one page unit each.
        {{800, false}, {"/a.mov", 0, 0, 0, -5, 3}, {0, 797, 3, 3}, platform::AnchorEdge::MinY},
        {{800, true}, {"/a.mov", -4, -8, 0.5, 0, 0.5}, {-2, -4, 0.5, 0.5}, platform::AnchorEdge::MaxY},
        // Values that overflow once zoomed are pinned far away, never left
        // as infinity minus infinity.
        {{800, false}, {"/a.mov", 1e308, -1e308, 1, 1e308, 10}, {1e12, 800, 10, 1e12}, platform::AnchorEdge::MinY},
    };
    for (auto& c : cases) {
        auto a = share::anchor(c.view, c.request);
        EXPECT_EQ(a.rect, c.rect) << c.request.x << "," << c.request.y << " flipped " << c.view.flipped;
        EXPECT_EQ(a.edge, c.edge);
    }
}

TEST(Share, ShowNeedsAViewAPickerAndAFrame) {
    share::ShareRequest req{"/a.mov", 10, 100, 50, 20, 2};
    // Only the address matters to this test: it is a non-null pointer that can be recognised again
    // in what the picker recorded.
    int view = 0;
    platform::fake::FakeSharePicker picker;
    share::show(&picker, nullptr, req);
    share::show(nullptr, &view, req);
    picker.set_frame(std::nullopt);
    share::show(&picker, &view, req);
    // Covers the three calls above at once: no view, no picker, and a picker that cannot give a
    // frame.
    EXPECT_TRUE(picker.shown().empty());

    // The same request goes through once the frame is back, so nothing in the request itself had
    // held it up.
    picker.set_frame(platform::ViewFrame{800, false});
    share::show(&picker, &view, req);
    auto shown = picker.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].view, &view);
    EXPECT_EQ(shown[0].anchor, (platform::ViewRect{20, 560, 100, 40}));
    EXPECT_EQ(shown[0].edge, platform::AnchorEdge::MinY);
    EXPECT_EQ(shown[0].path, "/a.mov");
}

TEST(Share, EngineLineReachesThePickerOnTheMainThread) {
    ShellFixture f;
    auto& app = f.build();
    auto w = app.build_window({.label = "main"});
    ASSERT_TRUE(w);
    int view = 0;
    // The share path needs a native view, and `show` does nothing without one, so it is set before
    // the line is dispatched.
    f.window("main")->set_native_view(&view);
    auto lines = main_::default_control_lines(app, *w);
    main_::dispatch_control_lines("clipvane:share 10 100 50 20 2 /m/clip.mp4\n", lines);
    EXPECT_TRUE(f.backend().fake_share().shown().empty());  // not before the main thread runs it
    // Runs the work queued for the main thread; until then the line has been read but nothing is
    // shown.
    f.backend().pump();
    auto shown = f.backend().fake_share().shown();
    ASSERT_EQ(shown.size(), 1u);
    // Here y is 200, that is 100 times zoom 2, and not 560: the frame in this test is a flipped
    // one.
    EXPECT_EQ(shown[0].anchor, (platform::ViewRect{20, 200, 100, 40}));
    EXPECT_EQ(shown[0].path, "/m/clip.mp4");
}
