// Capture access: the line's grammar and the questions, on a fake authoriser.
#include <gtest/gtest.h>

#include <thread>

#include "capture_access.hpp"
#include "engine_output.hpp"
#include "support/shell_fixture.hpp"
#include "test_clock.hpp"

using namespace std::chrono_literals;
using capture_access::Wish;
using platform::CaptureStatus;
using platform::MediaType;

// A line yields a wish only if every word after the prefix is known, so "camera screen" gives
// nothing although "camera" alone would. White space after the prefix is optional and may be
// non-ASCII, such as U+3000 or U+0085. In Wish the camera's flag comes first, whatever the order
// of the words.
TEST(CaptureAccess, ParseTakesTheTwoWords) {
    struct Case {
        std::string line;
        // Empty when the line is no request at all, which is not the same as a Wish with both
        // flags false.
        std::optional<Wish> wish;
    } cases[] = {
        {"clipvane:capture-access camera", Wish{true, false}},
        {"clipvane:capture-access microphone camera", Wish{true, true}},
        {"clipvane:capture-access camera camera", Wish{true, false}},
        {"clipvane:capture-access microphone", Wish{false, true}},
        {"clipvane:capture-accesscamera", Wish{true, false}},
        {"  clipvane:capture-access\tcamera\u3000\u2028microphone \u00a0", Wish{true, true}},
        {"clipvane:capture-access\u0085camera\r", Wish{true, false}},
        {"clipvane:capture-access", {}},
        {"clipvane:capture-access   \t\u2003", {}},
        {"clipvane:capture-access Camera", {}},
        {"clipvane:capture-access camera,microphone", {}},
        {"clipvane:capture-access camera screen", {}},
        {"clipvane:capture-accesscameras", {}},
        {"clipvane:capture-access camera\xe3\x80", {}},
        {std::string("clipvane:capture-access camera\0", 31), {}},
        {"x clipvane:capture-access camera", {}},
        {"CLIPVANE:capture-access camera", {}},
    };
    for (auto& c : cases) EXPECT_EQ(capture_access::parse(c.line), c.wish) << c.line;
}

TEST(CaptureAccess, ParseCopesWithAHugeLine) {
    // Ten MiB of white space on each side of the word, then one word of ten MiB starting like
    // "camera": stack use or work that grows badly with the length shows here.
    std::string spaces(10 * 1024 * 1024, ' ');
    EXPECT_EQ(capture_access::parse("clipvane:capture-access" + spaces + "camera" + spaces), (Wish{true, false}));
    EXPECT_EQ(capture_access::parse("clipvane:capture-access " + std::string(10 * 1024 * 1024, 'c')), std::nullopt);
}

TEST(CaptureAccess, AsksOnlyWhatIsNotDeterminedAndLogsTheAnswer) {
    struct Case {
        CaptureStatus status;
        std::optional<bool> answer;  // queued answer of the authoriser
        std::vector<MediaType> asked;
        std::string log;
    } cases[] = {
        {CaptureStatus::NotDetermined, true, {MediaType::Video}, "[shell] capture access answered: true\n"},
        {CaptureStatus::NotDetermined, false, {MediaType::Video}, "[shell] capture access answered: false\n"},
        {CaptureStatus::Authorized, true, {}, ""},
        {CaptureStatus::Denied, true, {}, ""},
        {CaptureStatus::Restricted, true, {}, ""},
    };
    for (auto& c : cases) {
        ShellFixture f;
        platform::fake::FakeAuthoriser auth;
        auth.set_status(MediaType::Video, c.status);
        // The answer is queued for the decided statuses too, so a question asked by mistake would
        // be answered and show up in both checks below.
        if (c.answer) auth.queue_answer(*c.answer);
        capture_access::ask(auth, MediaType::Video, main_::real_clock());
        EXPECT_EQ(auth.asked(), c.asked) << static_cast<int>(c.status);
        EXPECT_EQ(f.stderr_text(), c.log) << static_cast<int>(c.status);
    }
}

TEST(CaptureAccess, NoAnswerInTimeCountsAsFalseAndALateOneIsDropped) {
    ShellFixture f;
    platform::fake::FakeAuthoriser auth;
    TestClock clock;
    // Nothing is queued, so the only way out is the timeout, which this clock lets pass at once
    // and records as 600 s.
    capture_access::ask(auth, MediaType::Audio, clock);
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{600s});
    EXPECT_EQ(f.stderr_text(), "[shell] capture access answered: false\n");
    // The fake still holds the handler and calls it after ask() has returned. The handler must
    // therefore not use locals of ask(), and must see that the question is already settled.
    EXPECT_TRUE(auth.answer_pending(true));
    EXPECT_EQ(f.stderr_text(), "[shell] capture access answered: false\n");
}

TEST(CaptureAccess, CameraIsAnsweredBeforeTheMicrophoneIsAsked) {
    ShellFixture f;
    auto auth = std::make_shared<platform::fake::FakeAuthoriser>();
    // The answer waits never time out: the clock stands still.
    auto clock = std::make_shared<TestClock>(TestClock::Mode::Manual);
    // The call returns while the camera's question is still open, so the waiting happens on
    // another thread. That thread shares ownership of the authoriser and the clock.
    capture_access::request(auth, true, true, clock);

    // A question is asked before its answer is waited for.
    ASSERT_TRUE(clock->await_waits(1));
    EXPECT_EQ(auth->asked(), std::vector<MediaType>{MediaType::Video});
    // The microphone waits for the camera's answer.
    EXPECT_EQ(f.stderr_text(), "");

    ASSERT_TRUE(auth->answer_pending(true));
    // The second wait begins only once the microphone has been asked, so asked() can be read here
    // without a race.
    ASSERT_TRUE(clock->await_waits(2));
    EXPECT_EQ(auth->asked(), (std::vector<MediaType>{MediaType::Video, MediaType::Audio}));
    ASSERT_TRUE(auth->answer_pending(false));
    // The last line is written by the other thread; wait for it before comparing the whole text.
    ASSERT_TRUE(f.wait_for_stderr("answered: false"));
    EXPECT_EQ(f.stderr_text(), "[shell] capture access answered: true\n[shell] capture access answered: false\n");
}

TEST(CaptureAccess, TimedOutCameraStillLetsTheMicrophoneBeAsked) {
    ShellFixture f;
    auto auth = std::make_shared<platform::fake::FakeAuthoriser>();
    auth->set_status(MediaType::Audio, CaptureStatus::NotDetermined);
    capture_access::request(auth, true, true, std::make_shared<TestClock>());
    // The text spans the end of one line and the whole next one, so it is found only after both
    // timeouts are logged.
    ASSERT_TRUE(f.wait_for_stderr("false\n[shell] capture access answered: false\n"));
    EXPECT_EQ(auth->asked(), (std::vector<MediaType>{MediaType::Video, MediaType::Audio}));
}

TEST(CaptureAccess, EngineLineAsksTheApplicationsAuthoriser) {
    ShellFixture f;
    auto& app = f.build();
    auto w = app.build_window({.label = "main"});
    ASSERT_TRUE(w);
    auto& auth = f.backend().fake_capture();
    // With the camera already authorised, the single queued answer must go to the microphone,
    // though the line names both.
    auth.set_status(MediaType::Video, CaptureStatus::Authorized);
    auth.queue_answer(true);
    main_::dispatch_control_lines("clipvane:capture-access camera microphone\n", main_::default_control_lines(app, *w));
    ASSERT_TRUE(f.wait_for_stderr("[shell] capture access answered: true\n"));
    EXPECT_EQ(auth.asked(), std::vector<MediaType>{MediaType::Audio});
}
