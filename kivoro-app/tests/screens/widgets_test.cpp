// Shared widgets: the one-line cut label, the "Open file…" button over the
// file dialog's test outcome, and the privacy-policy link.
#include <gtest/gtest.h>

#include <chrono>

#include "kivoro/app/uikit/open_file.hpp"
#include "kivoro/app/screens/privacy_link.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/filedialog/file_dialog.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {

// One unit per code point.
float code_points(std::string_view t) {
    float n = 0;
    // In UTF-8 every byte after a character's first has the form 10xxxxxx. Skipping those counts
    // characters: the two bytes C3 9F add 1, and the three bytes of the ellipsis add 1 too.
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(TruncatedLabel, CutsBetweenCharactersWithAnEllipsis) {
    struct Case {
        const char* text;
        float width;
        const char* shown;
    } cases[] = {
        {"Column C12 at grid line 4", 30, "Column C12 at grid line 4"},
        {"Column C12 at grid line 4 and beyond", 20, "Column C12 at grid \xE2\x80\xA6"},
        {"\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F"
         "\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F",
         16,
         "\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F"
         "\xC3\x9F\xC3\x9F\xE2\x80\xA6"},
        {"Line one\nline two", 100, "Line one\xE2\x80\xA6"},               // one line only
        {"abcdefghijklmnopqrstuvwxyz", 2, "abcdefghijklmno\xE2\x80\xA6"},  // at least 16 wide
        {"", 0, ""},
    };
    // The ellipsis counts towards the width. At width 20 the text keeps "Column C12 at grid " with
    // its trailing space, 19 characters, and the ellipsis makes 20. A width of 2 is raised to 16,
    // which leaves 15 letters and the ellipsis.
    for (const auto& c : cases) EXPECT_EQ(truncate_to_width(c.text, c.width, code_points), c.shown) << c.text;
}

TEST(TruncatedLabel, DrawsAndRecordsTheLaidOutText) {
    testing::PanelDriver ui;
    std::string shown;
    ui.body = [&] { shown = truncated_label(std::string(200, 'W'), 13, 0, 120); };
    ui.frame();
    EXPECT_TRUE(shown.ends_with("\xE2\x80\xA6"));
    EXPECT_LT(shown.size(), 200u);
    // The returned string has to be the one drawn, so it can be used to find the widget.
    EXPECT_TRUE(ui.record().has_text(shown));
    const ui::RecordedWidget* w = ui.find(shown);
    ASSERT_TRUE(w);
    // Half a pixel of slack over the 120 asked for allows for rounding in the layout.
    EXPECT_LE(w->rect[2] - w->rect[0], 120.5f);
}

class OpenFile : public ::testing::Test {
protected:
    // The override outlives a single test, so it is removed here to keep one test's outcome from
    // reaching the next.
    void TearDown() override { filedialog::set_choice_override(std::nullopt); }
    OpenFileRequest click(Settings& settings) {
        OpenFileRequest got;
        // The body refers to the local result and stays installed after this method returns. No
        // frame may run after that until another call has put a new body in its place.
        ui_.body = [&] {
            OpenFileRequest r = open_file_button(settings);
            // Frames without an outcome return an empty request; storing those would wipe out the
            // one that matters.
            if (r.load || !r.error.empty()) got = r;
        };
        ui_.frame();
        EXPECT_TRUE(ui_.click("Open file\xE2\x80\xA6"));
        // The dialog runs on its own thread; its outcome comes with a later frame.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (file_dialog_open() && std::chrono::steady_clock::now() < until) ui_.frame();
        // One more frame picks up an outcome that arrived after the last frame of the loop.
        ui_.frame();
        return got;
    }
    testing::PanelDriver ui_;
};

TEST_F(OpenFile, APickedFileIsLoadedAndItsFolderRemembered) {
    filedialog::Choice picked;
    picked.kind = filedialog::Choice::Kind::Picked;
    picked.path = "/home/ann/jobs 2025/24017AB frame.kskp";
    filedialog::set_choice_override(picked);
    Settings s;
    s.last_dir = "/home/ann/old";
    const OpenFileRequest r = click(s);
    ASSERT_TRUE(r.load);
    EXPECT_EQ(*r.load, picked.path);
    EXPECT_EQ(s.last_dir, "/home/ann/jobs 2025");
    const auto request = filedialog::last_request();
    ASSERT_TRUE(request);
    // The dialog opened in the old folder; last_dir moved to the picked file's folder only
    // afterwards.
    EXPECT_EQ(request->start_folder, "/home/ann/old");
    ASSERT_EQ(request->filters.size(), 1u);
    EXPECT_EQ(request->filters[0].name, "Models");
    EXPECT_EQ(request->filters[0].extensions, (std::vector<std::string>{"kskp", "skp", "kmodel"}));
}

TEST_F(OpenFile, CancelChangesNothingAndAFailureIsReported) {
    // A default Choice stands for a dialog closed without picking anything.
    filedialog::set_choice_override(filedialog::Choice{});
    Settings s;
    s.last_dir = "/keep";
    OpenFileRequest r = click(s);
    EXPECT_FALSE(r.load);
    EXPECT_EQ(s.last_dir, "/keep");
    filedialog::Choice failed;
    failed.kind = filedialog::Choice::Kind::Failed;
    failed.error = "The file dialog could not open: zenity is not installed.";
    filedialog::set_choice_override(failed);
    r = click(s);
    EXPECT_FALSE(r.load);
    EXPECT_EQ(r.error, failed.error);
    EXPECT_EQ(s.last_dir, "/keep");
}

TEST(TakeChosenFile, AFileWithoutAFolderKeepsLastDirAndBadBytesAreReplaced) {
    Settings s;
    s.last_dir = "/keep";
    // A bare file name has no folder part, and an empty folder must not replace the remembered
    // one.
    EXPECT_EQ(*take_chosen_file(s, "frame.kskp").load, "frame.kskp");
    EXPECT_EQ(s.last_dir, "/keep");
    // The literal is split because a hex escape takes in every hex digit that follows, and "bad"
    // consists of hex digits.
    take_chosen_file(s,
                     "/data/\xFF"
                     "bad/frame.kskp");
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, put here in place of the
    // single invalid byte. The remembered folder is thus valid text.
    EXPECT_EQ(s.last_dir,
              "/data/\xEF\xBF\xBD"
              "bad");
}

TEST(PrivacyPolicyLink, OpensTheSitesPrivacyPageAsLinkOrButton) {
    std::vector<std::string> opened;
    set_browser_opener([&](const std::string& a) { opened.push_back(a); });
    testing::PanelDriver ui(600, 400);
    bool as_button = false;
    ui.body = [&] { privacy_policy_link(as_button, true); };
    ui.frame();
    const std::string address = core::privacy_link(core::site_url);
    // The link shows the address without its scheme, while the browser is still handed the full
    // address.
    EXPECT_TRUE(ui.record().has_text(strip_secure_scheme(address)));
    EXPECT_FALSE(strip_secure_scheme(address).starts_with("https://"));
    ASSERT_TRUE(ui.click("Privacy policy"));
    // The body reads this variable by reference, so the next frame draws the button form.
    as_button = true;
    ui.frame();
    const ui::RecordedWidget* b = ui.find("Privacy policy");
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->rect[2] - b->rect[0], 260);
    EXPECT_FLOAT_EQ(b->rect[3] - b->rect[1], 44);
    ASSERT_TRUE(ui.click("Privacy policy"));
    EXPECT_EQ(opened, (std::vector<std::string>{address, address}));
    // The opener refers to the local list, so it has to be removed before that list goes out of
    // scope.
    set_browser_opener(nullptr);
}

}  // namespace
}  // namespace kivoro::app
