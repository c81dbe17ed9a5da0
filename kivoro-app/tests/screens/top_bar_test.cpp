// The top bar, the update banner and the SketchUp request form drawn in a
// GUI context of their own, read back through the widget recorder.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <optional>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/screens/projects.hpp"
#include "kivoro/app/screens/top_bar.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/testing/imgui_context.hpp"

namespace kivoro::app {
namespace {

// Draws the top bar, the update banner and the request form one frame at a time and checks what
// the widget recorder saw. Each test gets a fresh GUI context, and the recorder writes into the
// fixture's own record. A test sets up a view or state, draws it through frame, and reads the
// record before drawing again, since every frame starts by clearing it.
class Frames : public ::testing::Test {
protected:
    void SetUp() override {
        gui.emplace(kivoro::testing::GuiOptions{.fonts = build_fonts, .display_size = ImVec2(1200, 800)});
        ui::set_recorder(&record);
    }
    void TearDown() override {
        // The recorder is switched off first, because the pointer it was given leads into this
        // fixture, which is destroyed soon after.
        ui::set_recorder(nullptr);
        gui.reset();
    }
    void frame(const std::function<void()>& body) {
        // Clearing keeps widgets of an earlier frame from satisfying a later check. It also means
        // that pointers returned by find must not be used after the next frame.
        record.clear();
        gui->window_frame("top", body);
    }
    std::optional<kivoro::testing::GuiContext> gui;
    ui::FrameRecord record;
};

TEST_F(Frames, UpdateBannerFromOnePercentAndReady) {
    struct Case {
        std::optional<UpdateBannerView> update;
        std::string shown;  // empty: nothing
    };
    using K = UpdateBannerView::Kind;
    // Progress shows from 1 percent on: 0 draws nothing, and neither does a missing update or one
    // of another kind, even at 50.
    for (const auto& c : {Case{std::nullopt, ""}, Case{UpdateBannerView{K::Downloading, 0, {}}, ""},
                          Case{UpdateBannerView{K::Downloading, 1, {}}, "Downloading update\xE2\x80\xA6 1%"},
                          Case{UpdateBannerView{K::Downloading, 100, {}}, "Downloading update\xE2\x80\xA6 100%"},
                          Case{UpdateBannerView{K::Ready, 0, "1.2.3"}, "Restart to update to 1.2.3"},
                          Case{UpdateBannerView{K::Other, 50, {}}, ""}}) {
        bool restart = false;
        frame([&] { update_banner(c.update, restart); });
        // The text after << is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        if (c.shown.empty()) EXPECT_TRUE(record.texts.empty()) << record.texts.front();
        else EXPECT_TRUE(record.has_text(c.shown)) << c.shown;
    }
}

TEST_F(Frames, TopBarWithAndWithoutASession) {
    const core::Session viewer{"https://x", "tok", "viewer", "", 0, {}};
    TopBarView v;
    v.session = &viewer;
    frame([&] { top_bar(v); });
    EXPECT_TRUE(record.find("Sign out"));
    EXPECT_TRUE(record.has_text("viewer"));  // no display name: the client id
    EXPECT_FALSE(record.find("Publisher"));
    EXPECT_FALSE(record.find("Library"));
    // Sign out is the rightmost item of the row, on the row's own line.
    const auto* out = record.find("Sign out");
    const auto* name = record.find("Calvorin Kivoro");
    // The window is 1200 wide, so a left edge beyond 1000 puts the button at the right end.
    EXPECT_GT(out->rect[0], 1000.0f);
    // The button's top lies above the bottom of the name, so the two share a line.
    EXPECT_LT(out->rect[1], name->rect[3]);
    v.session = nullptr;
    v.model_open = true;
    frame([&] { top_bar(v); });
    EXPECT_TRUE(record.find("Sign in"));
    EXPECT_TRUE(record.find("Library"));
    EXPECT_FALSE(record.find("Sign out"));
    frame([&] { touch_top_bar(v); });
    EXPECT_TRUE(record.find("Sign in"));
}

TEST_F(Frames, SkpRequestFormStates) {
    SkpRequestState s;
    s.open = true;
    bool submit = false;
    s.email = "not an address";
    frame([&] { skp_request_form(s, std::string("12345AB/Main"), true, submit, false); });
    EXPECT_FALSE(record.find("OK")->enabled);
    EXPECT_TRUE(record.has_text("A request will be emailed to Calvorin Structures and this address will be copied."));
    s.email = "someone@example.com";
    frame([&] { skp_request_form(s, std::nullopt, false, submit, false); });
    EXPECT_TRUE(record.has_text("No project is open"));
    EXPECT_TRUE(record.has_text("Open an authenticated project before requesting its SketchUp model."));
    // The address is valid by now, so it is the absent project that keeps OK disabled.
    EXPECT_FALSE(record.find("OK")->enabled);
    s.sent = true;
    s.message = "Request sent. The recipient was copied on the email.";
    frame([&] { skp_request_form(s, std::string("12345AB/Main"), true, submit, false); });
    EXPECT_TRUE(record.find("Done"));
    EXPECT_FALSE(record.find("OK"));
    // Starts as false, so the check also fails if the email field is not drawn at all. The field
    // is found by its id.
    bool locked = false;
    for (const auto& w : record.widgets)
        if (w.id == "##skp_email") locked = !w.enabled;
    EXPECT_TRUE(locked);
}

}  // namespace
}  // namespace kivoro::app
