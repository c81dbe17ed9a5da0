// The shell's plain rules: card sizes and texts, fades, toast timing, the
// waiting-bakes text, file stems, texture limits, touch mode, channels and tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kivoro/app/uikit/loading_card.hpp"
#include "kivoro/app/screens/toast.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/loading.hpp"
#include "kivoro/app/tasks/task.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

TEST(LoadingCard, SizesFollowTheWindowWidth) {
    struct Case {
        float window, width;
        bool narrow, spinner;
        float margin, title;
    };
    // The card is the window less 32, held between 160 and 560: 400 gives 368, 1200 stops at 560,
    // and 100 would give 68 but gets 160. A narrow card can still have a spinner: 400 has room for
    // it, 311 has not.
    for (const Case c : {Case{400, 368, true, true, 16, 19}, Case{200, 168, true, false, 16, 19},
                         Case{1200, 560, false, true, 24, 24}, Case{450, 418, true, true, 16, 19},
                         Case{311, 279, true, false, 16, 19}, Case{100, 160, true, false, 16, 19}}) {
        const CardSizes s = loading_card_sizes(c.window);
        EXPECT_EQ(s.width, c.width) << c.window;
        EXPECT_EQ(s.narrow, c.narrow) << c.window;
        EXPECT_EQ(s.room_for_spinner, c.spinner) << c.window;
        EXPECT_EQ(s.margin, c.margin) << c.window;
        EXPECT_EQ(s.title_size, c.title) << c.window;
        // Both margins and 2 more come off the width: 368 - 32 - 2 = 334 for the narrow card, 560
        // - 48 - 2 = 510 for the wide one.
        EXPECT_EQ(s.content_width, c.width - 2 * c.margin - 2) << c.window;
    }
    // At 0.001 there is no fill yet. Just above it the fill would be 0.11 wide and is raised to 8,
    // and a fraction over 1 stops at the full 100.
    EXPECT_FALSE(status_chip_fill(100, 0.001f));
    EXPECT_EQ(*status_chip_fill(100, 0.0011f), 8.0f);
    EXPECT_EQ(*status_chip_fill(100, 0.5f), 50.0f);
    EXPECT_EQ(*status_chip_fill(100, 3.0f), 100.0f);
}

TEST(LoadingCard, TextsFollowPhaseAndFraction) {
    auto state = LoadingState::make("Hall", 1);
    struct Case {
        float fraction;
        std::string progress, detail, value;
    };
    // The wording goes by the raw fraction and the value by the rounded one, so 0.149 still says
    // preparing beside 15%. A progress text replaces the wording that the fraction would give.
    for (const Case& c : {Case{0.149f, "", "Preparing project...", "15%"}, Case{0.15f, "", "Loading project...", "15%"},
                          Case{0.9f, "", "Opening project...", "90%"},
                          Case{0.2f, "Downloading\xE2\x80\xA6", "Downloading project...", "20%"}}) {
        auto in = loading_card_input(state, c.fraction, c.progress, 1.0, 1.0f);
        EXPECT_EQ(in.detail, c.detail) << c.fraction;
        EXPECT_EQ(in.value, c.value) << c.fraction;
        EXPECT_EQ(in.status, "Loading project");
        EXPECT_EQ(in.title, "Hall");
    }
    // After a failure the fraction no longer shows: 0.4 gives neither a loading text nor 40%.
    state.phase = LoadingState::Phase::Failed;
    auto failed = loading_card_input(state, 0.4f, "", 1.0, 1.0f);
    EXPECT_EQ(failed.status, "Load failed");
    EXPECT_EQ(failed.detail, "Unable to load this project.");
    EXPECT_EQ(failed.value, "Failed");
    // A name of spaces gets the stand-by line and an empty title, while the spaces around a real
    // name stay in the name line.
    EXPECT_EQ(LoadingState::make("   ", 1).name_line, "Preparing project");
    EXPECT_EQ(LoadingState::make("   ", 1).title, "");
    EXPECT_EQ(LoadingState::make(" Hall ", 1).name_line, " Hall ");
}

TEST(LoadingCard, FadesAndExpiry) {
    auto s = LoadingState::make("x", 1);
    s.shown_at = 10.0;
    EXPECT_FLOAT_EQ(scrim_opacity(s, 10.0), 0.0f);
    // The fade in takes 0.18 s from shown_at, so 0.09 s is half way.
    EXPECT_FLOAT_EQ(scrim_opacity(s, 10.09), 0.5f);
    EXPECT_FLOAT_EQ(scrim_opacity(s, 11.0), 1.0f);
    s.phase = LoadingState::Phase::Failed;
    s.phase_at = 11.0;
    EXPECT_FLOAT_EQ(scrim_opacity(s, 12.9), 1.0f);  // full for 2 s after a failure
    // The fade out starts at 11 + 2 = 13 and ends at 13.18, which is also when the state expires,
    // as the two checks after this one show.
    EXPECT_FLOAT_EQ(scrim_opacity(s, 13.09), 0.5f);
    EXPECT_FALSE(loading_state_expired(s, 13.17));
    EXPECT_TRUE(loading_state_expired(s, 13.181));
    // Without a failure to read there is no 2 s hold: the fade starts at phase_at and the state
    // ends at 11.18.
    s.phase = LoadingState::Phase::Done;
    EXPECT_FALSE(loading_state_expired(s, 11.17));
    EXPECT_TRUE(loading_state_expired(s, 11.181));
    // The last fade frame is not a 60 Hz frame late: the next one lands on the end.
    EXPECT_NEAR(loading_next_frame_in(s, 11.0), 1.0 / 60.0, 1e-9);
    // The fade ends at 11.18, so 0.01 s is left, less than the 1/60 s of a full step.
    EXPECT_NEAR(loading_next_frame_in(s, 11.17), 0.01, 1e-9);
    EXPECT_NEAR(loading_next_frame_in(s, 11.2), 0.0, 1e-9);
    // A running load has no end to aim at, so the step stays at 1/60 s however late it is.
    s.phase = LoadingState::Phase::Running;
    EXPECT_NEAR(loading_next_frame_in(s, 99.0), 1.0 / 60.0, 1e-9);
}

TEST(Toast, ThreeSecondsVisibleForThreePointTwoFive) {
    // A quarter second of fade at each end: 0.125 / 0.25 is half. The fade out comes after the 3
    // s, which makes 3.25 in all.
    EXPECT_FLOAT_EQ(toast_opacity(0.125, 3), 0.5f);
    EXPECT_FLOAT_EQ(toast_opacity(0.25, 3), 1.0f);
    EXPECT_FLOAT_EQ(toast_opacity(3.0, 3), 1.0f);
    EXPECT_FLOAT_EQ(toast_opacity(3.125, 3), 0.5f);
    EXPECT_FLOAT_EQ(toast_opacity(3.25, 3), 0.0f);
}

TEST(ShellRules, SmallTexts) {
    EXPECT_EQ(waiting_bakes_text({}), std::nullopt);
    // A single model is named by its file stem, several are just counted.
    EXPECT_EQ(waiting_bakes_text({"/j/Main.kskp"}), "Main is waiting to be baked.");
    EXPECT_EQ(waiting_bakes_text({"/a", "/b", "/c"}), "3 models are waiting to be baked.");
    EXPECT_EQ(tier_texture_limit(Tier::Low), 512u);
    EXPECT_EQ(tier_texture_limit(Tier::Medium), 1024u);
    EXPECT_EQ(tier_texture_limit(Tier::Ultra), 4096u);
    EXPECT_EQ(tier_texture_limit(tier_from_stored(7)), 4096u);
    EXPECT_FALSE(touch_mode_from_env(nullptr));
    // Besides an unset variable, exactly "0" turns touch mode off; an empty value or "00" turns it
    // on.
    EXPECT_FALSE(touch_mode_from_env("0"));
    for (const char* on : {"00", "1", ""}) EXPECT_TRUE(touch_mode_from_env(on)) << on;
}

TEST(Tasks, OneResultThenClosed) {
    auto rx = spawn_task<int>([] { return 7; });
    std::optional<int> v;
    Poll p = Poll::Empty;
    while ((p = rx.try_recv(v)) == Poll::Empty) std::this_thread::yield();
    ASSERT_EQ(p, Poll::Value);
    EXPECT_EQ(*v, 7);
    while ((p = rx.try_recv(v)) == Poll::Empty) std::this_thread::yield();
    // The value is handed out once. After it the receiver reports Closed, not Empty, so a polling
    // caller knows to stop.
    EXPECT_EQ(p, Poll::Closed);

    // An exception in the task must not end the process; the waiting side gets an empty optional
    // instead.
    auto thrown = spawn_task<int>([]() -> int { throw std::runtime_error("stop"); });
    EXPECT_FALSE(thrown.recv().has_value());  // closed without a result

    os::set_thread_start_failure_for_tests("Resource temporarily unavailable");
    auto refused = spawn_task_checked<int>([] { return 1; });
    os::set_thread_start_failure_for_tests("");
    EXPECT_EQ(refused.error, "Resource temporarily unavailable");
    // Even when the thread never started the receiver can be polled, and it says Closed at once,
    // so nobody waits for a result that can't come.
    EXPECT_EQ(refused.receiver.try_recv(v), Poll::Closed);
}

TEST(Channel, SendersCloseItAndLateSendsAreDropped) {
    auto [tx, rx] = make_channel<int>();
    {
        // The copy dies at the end of this block while tx lives on, so after the value the channel
        // must be Empty and not Closed.
        auto copy = tx;
        copy.send(1);
    }
    std::optional<int> v;
    EXPECT_EQ(rx.try_recv(v), Poll::Value);
    EXPECT_EQ(rx.try_recv(v), Poll::Empty);
    // Assigning an empty sender lets go of the last real one, and that closes the channel.
    tx = Sender<int>();
    EXPECT_EQ(rx.try_recv(v), Poll::Closed);
    auto [tx2, rx2] = make_channel<int>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(3));
}

}  // namespace
}  // namespace kivoro::app
