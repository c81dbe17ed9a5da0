// The sign-in and projects screens with the top rows, driven by label
// against the loopback HTTPS server: the sign-in form, opening by code, the
// project list (sorting, offline rows, the expired sign-in), the
// password-change section, sign-out and the way back to the sign-in screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "kivoro/testing/publish_server.hpp"  // after the drivers: these bring in <windows.h>
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

const std::string kEllipsis = "\xE2\x80\xA6";

// How many glyphs of `c` (in any of the atlas's fonts) the last frame drew
// with their top-left corner inside `rect`.
size_t glyphs_drawn(ImWchar c, const std::array<float, 4>& rect) {
    std::vector<ImVec2> corners;
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts)
        if (c < f->IndexLookup.Size && f->IndexLookup[c] != static_cast<ImWchar>(-1))
            if (const ImFontGlyph* g = f->FindGlyphNoFallback(c)) corners.push_back(ImVec2(g->U0, g->V0));
    const ImDrawData* data = ImGui::GetDrawData();
    size_t n = 0;
    if (!data) return 0;
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.pos.x >= rect[0] && v.pos.x <= rect[2] && v.pos.y >= rect[1] && v.pos.y <= rect[3])
                for (const ImVec2& uv : corners) n += uv.x == v.uv.x && uv.y == v.uv.y;
    return n;
}

class StartScreens : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
        kivoro::testing::use_utc_as_local_time();
    }
    // A driver on `sc` with the real client.
    std::unique_ptr<testing::UiDriver> driver(const test::Scenario& sc, AppServices s, float width = 1360) {
        s.client = AccountClient::real(test::trusted());
        s.server_url = sc.https();
        auto d = std::make_unique<testing::UiDriver>(LaunchArgs{}, std::move(s), true, width, 860.0f);
        d->frame();
        return d;
    }
    // Clicks a field by its label's widget and types into it.
    static void type_into(testing::UiDriver& d, std::string_view id, const std::string& text) {
        const ui::RecordedWidget* w = nullptr;
        for (const auto& x : d.record().widgets)
            if (x.id == id) w = &x;
        ASSERT_TRUE(w) << id;
        const float x = (w->rect[0] + w->rect[2]) * 0.5f, y = (w->rect[1] + w->rect[3]) * 0.5f;
        d.move_to(x, y);
        d.frame();
        d.button(PointerButton::Primary, true, x, y);
        d.frame();
        d.button(PointerButton::Primary, false, x, y);
        d.frame();
        d.type(text);
        d.frame();
    }
    // Clicks an empty corner, so no field keeps the keyboard (an active field writes its own text back).
    static void blur(testing::UiDriver& d) {
        d.move_to(1350.0f, 850.0f);
        d.frame();
        d.button(PointerButton::Primary, true, 1350.0f, 850.0f);
        d.frame();
        d.button(PointerButton::Primary, false, 1350.0f, 850.0f);
        d.frame();
    }
    static const ui::RecordedWidget* widget(testing::UiDriver& d, std::string_view id) {
        for (const auto& x : d.record().widgets)
            if (x.id == id) return &x;
        return nullptr;
    }
    // Clicks by label, then draws the frame that shows the click's effect.
    static bool press(testing::UiDriver& d, std::string_view label) {
        if (!d.click(label)) return false;
        d.frame();
        return true;
    }
    // Signs in through the form with the password "correct horse" and waits for the list.
    static bool sign_in(testing::UiDriver& d, const std::string& login) {
        d.app().settings.client_id = login;
        d.app().form.password = "correct horse";
        d.frame();
        if (!press(d, "Sign in")) return false;
        if (!d.run_until([&] { return d.app().manifest.has_value(); })) return false;
        d.frame();
        return true;
    }
    bool signed_in(testing::UiDriver& d) {
        return d.run_until([&] { return d.app().manifest.has_value() || d.app().error_line.has_value(); });
    }
    testing::TestFolders folders;
};

TEST_F(StartScreens, SignInFormEnterAndFailures) {
    test::Scenario sc;
    auto d = driver(sc, folders.services());
    EXPECT_TRUE(d->record().has_text("Open with a project code, or sign in to view your projects."));
    // A blank login keeps "Sign in" disabled; blanks around a login do not.
    type_into(*d, "##login_id", "   ");
    ASSERT_TRUE(d->record().find("Sign in"));
    EXPECT_FALSE(d->record().find("Sign in")->enabled);
    blur(*d);
    d->app().settings.client_id = " viewer ";
    d->frame();
    EXPECT_TRUE(d->record().find("Sign in")->enabled);
    // Enter in the login field does nothing; in the password field it signs in.
    d->app().settings.client_id = "viewer";
    type_into(*d, "##login_id", "");
    d->key(Key::Enter);
    d->frames(3);
    EXPECT_FALSE(d->app().busy_line);
    type_into(*d, "##login_password", "wrong horse");
    EXPECT_TRUE(
        d->record().has_text("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                             "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"));
    EXPECT_FALSE(d->record().has_text_containing("wrong horse"));
    d->key(Key::Enter);
    d->frame();
    EXPECT_EQ(d->app().busy_line, "Signing in" + kEllipsis);
    ASSERT_TRUE(signed_in(*d));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Wrong login id or password."));
    {
        // Drawn as dots, not as asterisks: a bullet glyph for each character.
        const ui::RecordedWidget* field = nullptr;
        for (const auto& x : d->record().widgets)
            if (x.id == "##login_password") field = &x;
        ASSERT_TRUE(field);
        EXPECT_EQ(glyphs_drawn(0x2022, field->rect), 11u);
        EXPECT_EQ(glyphs_drawn('*', field->rect), 0u);
    }
    EXPECT_EQ(d->app().form.password, "wrong horse");  // kept as typed
    // "Show" shows the text.
    ASSERT_TRUE(press(*d, "Show"));
    EXPECT_TRUE(d->record().has_text("wrong horse"));
    blur(*d);
    d->app().form.password = "correct horse";
    d->frame();
    ASSERT_TRUE(press(*d, "Sign in"));
    ASSERT_TRUE(d->run_until([&] { return d->app().manifest.has_value(); }));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Available projects"));
    EXPECT_TRUE(d->record().has_text("Viewer Account"));
    EXPECT_FALSE(d->app().form.show_password);
    EXPECT_EQ(d->app().form.password, "");
}

// The form is the "Sign in" button's width; a line of it stays within it.
bool within_form(testing::UiDriver& d, const ui::RecordedWidget& line) {
    const ui::RecordedWidget* form = d.record().find("Sign in");
    return form && line.rect[0] >= form->rect[0] - 0.5f && line.rect[2] <= form->rect[2] + 0.5f;
}

const ui::RecordedWidget* label_starting(testing::UiDriver& d, std::string_view start) {
    for (const auto& w : d.record().widgets)
        if (w.kind == "label" && w.label.starts_with(start)) return &w;
    return nullptr;
}

// A refusal long enough to run past the form wraps inside it, on a wide
// window and on a narrow one.
TEST_F(StartScreens, AnErrorLineWrapsInsideTheForm) {
    test::Scenario sc(R"({"POST /auth/login": [{"status": 401, "headers": [["Content-Type", "application/json"]],
        "body": "{\"error\": \"The server refused the sign-in because the account has been moved to another region; ask your administrator for the new address of your company's server and sign in there.\"}"}]})");
    for (float width : {1360.0f, 500.0f}) {
        auto d = driver(sc, folders.services(), width);
        d->app().settings.client_id = "viewer";
        d->app().form.password = "correct horse";
        d->frame();
        ASSERT_TRUE(press(*d, "Sign in"));
        ASSERT_TRUE(d->run_until([&] { return d->app().error_line.has_value(); })) << width;
        d->frame();
        const ui::RecordedWidget* line = label_starting(*d, "The server refused the sign-in");
        const ui::RecordedWidget* one_line = label_starting(*d, "Password");
        ASSERT_TRUE(line && one_line) << width;
        EXPECT_TRUE(within_form(*d, *line)) << width << ": " << line->rect[0] << ".." << line->rect[2];
        // Wrapped onto more lines than one.
        EXPECT_GT(line->rect[3] - line->rect[1], 1.5f * (one_line->rect[3] - one_line->rect[1])) << width;
    }
}

// On the projects screen the error row's line wraps before its button, inside the window.
TEST_F(StartScreens, TheProjectsScreensErrorRowWrapsBeforeItsButton) {
    test::Scenario sc(R"({"GET /content/kskp/manifest.json": [{"endless": {"count": 20971520}}]})");
    auto d = driver(sc, folders.services(), 500.0f);
    d->app().settings.client_id = "viewer";
    d->app().form.password = "correct horse";
    d->frame();
    ASSERT_TRUE(press(*d, "Sign in"));
    ASSERT_TRUE(d->run_until([&] { return d->app().error_line.has_value(); }));
    d->frame();
    const ui::RecordedWidget* line = label_starting(*d, "The model list from ");
    const ui::RecordedWidget* dismiss = d->record().find("Dismiss");
    ASSERT_TRUE(line && dismiss);
    EXPECT_LE(line->rect[2], dismiss->rect[0]);
    EXPECT_LE(dismiss->rect[2], 500.0f);
    // Wrapped: two lines of text are taller than the one-line button.
    EXPECT_GT(line->rect[3] - line->rect[1], dismiss->rect[3] - dismiss->rect[1]);
}

// A link from which no project code can be read says so on the start screen,
// showing the link (a long one cut short), inside the form.
TEST_F(StartScreens, ALinkWithoutAProjectCodeSaysSo) {
    test::Scenario sc;
    const std::string long_link = "calvorinkivoro://open?project=" + std::string(5000, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"calvorinkivoro:24680AB", "calvorinkivoro:24680AB"},
        {"calvorinkivoro://open?id=\n", "calvorinkivoro://open?id=\xEF\xBF\xBD"},
        {long_link, long_link.substr(0, 200) + kEllipsis},
    };
    for (const auto& [link, shown] : cases) {
        AppServices s = folders.services();
        s.client = AccountClient::real(test::trusted());
        s.server_url = sc.https();
        testing::UiDriver d(parse_launch_args({"--link", link}, core::parse_project_code), std::move(s), true);
        d.frames(2);
        const std::string want = "No project code could be read from the link \xE2\x80\x9C" + shown +
                                 "\xE2\x80\x9D, so nothing was opened.";
        EXPECT_EQ(d.app().error_line, want);
        const ui::RecordedWidget* line = label_starting(d, "No project code could be read");
        ASSERT_TRUE(line) << shown;
        EXPECT_EQ(line->label, want);
        EXPECT_TRUE(within_form(d, *line)) << line->rect[0] << ".." << line->rect[2];
        EXPECT_FALSE(d.app().busy_line);  // nothing was asked of the server
    }
    EXPECT_TRUE(sc.log().empty());
}

TEST_F(StartScreens, OpeningByCode) {
    test::Scenario sc("{}", "\"real_models\":true");
    auto d = driver(sc, folders.services());
    // "abc": Open is enabled, the click says the code is not valid; Enter does nothing.
    type_into(*d, "##sign_in_code", "abc");
    EXPECT_EQ(d->app().form.project_code, "ABC");
    ASSERT_TRUE(press(*d, "Open"));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Enter a valid project code."));
    EXPECT_FALSE(d->app().busy_line);
    // A pasted viewer link leaves the code.
    blur(*d);
    d->app().form.project_code.clear();
    d->app().error_line.reset();
    type_into(*d, "##sign_in_code", "https://calvorin.example/viewer/main/?id=12345ab");
    EXPECT_EQ(d->app().form.project_code, "12345AB");
    blur(*d);
    // Not found.
    d->app().open_by_project_code(RepaintHandle(), "1234567");
    EXPECT_EQ(d->app().busy_line, "Opening project 1234567" + kEllipsis);
    ASSERT_TRUE(d->run_until([&] { return d->app().error_line.has_value(); }));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Project code 1234567 was not found."));
    // Granted, but absent from its list.
    d->app().open_by_project_code(RepaintHandle(), "99999zz");
    ASSERT_TRUE(d->run_until([&] { return d->app().error_line.has_value(); }));
    EXPECT_EQ(*d->app().error_line,
              "Project 99999ZZ is authorized, but it is not available in the current project list.");
    EXPECT_FALSE(d->app().session);
    // Granted and listed: finding, then the model, the version recorded.
    d->app().open_by_project_code(RepaintHandle(), "24680AB");
    bool saw_finding = false;
    ASSERT_TRUE(d->run_until(
        [&] {
            saw_finding = saw_finding || d->app().busy_line == "Finding project 24680AB" + kEllipsis;
            return d->app().viewer != nullptr && !d->app().loading;
        },
        60.0))
        << d->app().error_line.value_or("");
    EXPECT_TRUE(saw_finding);
    ASSERT_TRUE(d->app().session);  // the granted session is live
    EXPECT_TRUE(d->app().manifest);
    EXPECT_EQ(d->app().seen_versions.lookup("24680AB/Sample Frame"),
              version_text(d->app().manifest->models.at("24680AB/Sample Frame")));
    EXPECT_FALSE(d->app().toast.toast);  // never opened before: no newer-version notice
    // Opening again at the same version: still none; at another recorded version: the notice.
    d->app().viewer.reset();
    d->app().notice_newer_version(d->app().manifest->models.at("24680AB/Sample Frame"), "24680AB/Sample Frame");
    EXPECT_FALSE(d->app().toast.toast);
    ASSERT_EQ(core::failure_text(record_opened_version(d->app().seen_versions, "24680AB/Sample Frame", "1:2")),
              std::nullopt);
    d->app().open_by_project_code(RepaintHandle(), "24680AB");  // from the held list, no request
    EXPECT_FALSE(d->app().busy_line && *d->app().busy_line == "Opening project 24680AB" + kEllipsis);
    ASSERT_TRUE(d->app().toast.toast);
    EXPECT_EQ(d->app().toast.toast->text, "This is a newer version of the model than the one you opened last time.");
    // That open reads the model from the test's folder: it ends before the folder goes.
    EXPECT_TRUE(d->run_until([&] { return !d->app().loading; }, 60.0));
}

TEST_F(StartScreens, DemoOpensWithoutSigningIn) {
    const char* source = std::getenv("KIVORO_SOURCE_DIR");
    const fs::path sample = fs::path(source ? source : ".") / "platform/sketchup-sdk/samples/sample-frame.kskp";
    const fs::path bake = folders.root / "demo.kmodel";
    ASSERT_TRUE(core::bake_model_file(sample, bake, {}).ok());
    test::Scenario sc("{}", "\"demo_file\":" + core::strict_json::quote(kivoro::testing::service_side_path(bake)));
    auto d = driver(sc, folders.services());
    ASSERT_TRUE(press(*d, "Open the demo model (no sign-in)"));
    EXPECT_TRUE(d->app().left_start_screen);
    ASSERT_TRUE(d->run_until([&] { return d->app().viewer != nullptr && !d->app().loading; }, 60.0))
        << d->app().error_line.value_or("");
    EXPECT_FALSE(d->app().session);
    EXPECT_FALSE(d->app().error_line);
    EXPECT_GT(d->app().viewer->model().objects.size(), 0u);
}

TEST_F(StartScreens, OpenedFromItsRowThenTheSketchUpRequestToDone) {
    test::Scenario sc("{}", "\"real_models\":true");
    auto d = driver(sc, folders.services());
    ASSERT_TRUE(sign_in(*d, "viewer"));
    ASSERT_TRUE(press(*d, "Sample Frame"));
    ASSERT_TRUE(d->run_until([&] { return d->app().viewer != nullptr && !d->app().loading; }, 60.0))
        << d->app().error_line.value_or("");
    EXPECT_EQ(d->app().library_project_code, "24680AB/Sample Frame");
    // The request window, opened by its flag, sends for the open project.
    d->app().skp_request.open = true;
    d->app().skp_request.email = "someone@example.com";
    d->frames(4);
    EXPECT_TRUE(d->record().has_text_containing("24680AB"));
    ASSERT_TRUE(press(*d, "OK"));
    ASSERT_TRUE(d->run_until([&] { return !d->app().skp_request.sending; }));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Request sent. The recipient was copied on the email."));
    ASSERT_TRUE(press(*d, "Done"));
    EXPECT_FALSE(d->app().skp_request.open);
    EXPECT_FALSE(d->record().find("Done"));
}

// A list of three projects for sorting and offline rows.
std::string three_projects() {
    return R"({"GET /content/kskp/manifest.json":[{"status":200,"headers":[["Content-Type","application/json"]],"body":
      "{\"formatVersion\":2,\"models\":{\"11111AA/Beta\":{\"displayName\":\"Beta\",\"file\":\"11111AA/Beta.kskp\",\"bytes\":1073741824,\"publishedAtUnix\":1700000000},\"22222BB/Alpha\":{\"displayName\":\"Alpha %n\",\"file\":\"22222BB/Alpha.kskp\",\"bytes\":0,\"publishedAtUnix\":1600000000},\"33333CC/Gamma\":{\"displayName\":\" \",\"file\":\"33333CC/Gamma.kskp\",\"bytes\":1073741823,\"publishedAtUnix\":-5}}}"}]})";
}

std::vector<std::string> row_names(const ui::FrameRecord& r) {
    std::vector<std::string> names;
    for (const auto& w : r.widgets)
        if (w.id.rfind("project_row##", 0) == 0) names.push_back(w.label);
    return names;
}

TEST_F(StartScreens, ProjectRowsSortAndTexts) {
    test::Scenario sc(three_projects());
    auto d = driver(sc, folders.services());
    ASSERT_TRUE(sign_in(*d, "viewer"));
    EXPECT_EQ(row_names(d->record()), (std::vector<std::string>{"33333CC/Gamma", "Alpha %n", "Beta"}));
    EXPECT_TRUE(d->record().has_text("Project code 11111AA \xC2\xB7 1.0 GB"));
    EXPECT_TRUE(d->record().has_text("Project code 22222BB \xC2\xB7 0.0 MB"));
    EXPECT_TRUE(d->record().has_text("Project code 33333CC \xC2\xB7 1024.0 MB"));
    EXPECT_TRUE(d->record().has_text("Nov 14, 2023 10:13 PM"));
    EXPECT_TRUE(d->record().has_text("Time unavailable"));
    EXPECT_TRUE(d->record().find("newer##11111AA/Beta"));  // never opened here: marked
    ASSERT_TRUE(press(*d, "Updated"));
    EXPECT_EQ(row_names(d->record()), (std::vector<std::string>{"Beta", "Alpha %n", "33333CC/Gamma"}));
    ASSERT_TRUE(press(*d, "Updated"));
    EXPECT_EQ(row_names(d->record()), (std::vector<std::string>{"33333CC/Gamma", "Alpha %n", "Beta"}));
    ASSERT_TRUE(press(*d, "Name"));
    EXPECT_EQ(d->app().settings.project_sort, (core::Sorting{core::SortKey::Name, false}));
    EXPECT_EQ(row_names(d->record()), (std::vector<std::string>{"33333CC/Gamma", "Alpha %n", "Beta"}));
}

TEST_F(StartScreens, OfflineRowsAndExpiredSignIn) {
    test::Scenario sc(R"({"GET /content/kskp/manifest.json":[{"status":200,"close_after":0,"body":"{}"},
                          {"status":401,"body":""}]})");
    auto s = folders.services();
    auto storage = KvStorage::open(folders.root / "roaming");
    ASSERT_TRUE(storage);
    Settings stored = Settings::defaults();
    stored.client_id = "viewer";
    stored.saved_session = core::Session{"https://old", "tok-viewer", "viewer", "Viewer Account", 0, {}};
    stored.saved_manifest = core::Manifest{};
    auto& saved = stored.saved_manifest->models["12345AB/Main"];
    saved.displayName = "Saved One";
    saved.file = "12345AB/Main.kskp";
    stored.saved_manifest->models["7654321/Main"].displayName = "Not Here";
    EXPECT_TRUE(store_settings(*storage, settings_key, stored, *s.vault).ok());
    s.storage = &*storage;
    fs::create_directories(s.models_dir / "12345AB");
    std::ofstream(s.models_dir / "12345AB" / "Main.kskp") << "x";
    auto d = driver(sc, s);
    ASSERT_TRUE(d->run_until([&] { return !d->app().busy_line; }));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Working offline with saved projects. Updates will be checked again later."));
    EXPECT_TRUE(d->record().has_text("Project code 12345AB \xC2\xB7 0.0 MB \xC2\xB7 Saved"));
    const ui::RecordedWidget* dimmed = d->record().find("Not Here");
    ASSERT_TRUE(dimmed);
    EXPECT_FALSE(dimmed->enabled);
    EXPECT_FALSE(d->record().find("newer##7654321/Main"));
    const float x = (dimmed->rect[0] + dimmed->rect[2]) * 0.5f, y = (dimmed->rect[1] + dimmed->rect[3]) * 0.5f;
    d->move_to(x, y);
    d->frame();
    d->button(PointerButton::Primary, true, x, y);
    d->frame();
    d->button(PointerButton::Primary, false, x, y);
    d->frame();
    ASSERT_TRUE(d->app().toast.toast);
    EXPECT_EQ(d->app().toast.toast->text,
              "This project is not saved on this device yet. Connect to the server to download it.");
    EXPECT_FALSE(d->app().loading);
    // The next refresh is refused: signed out, with the expired text.
    ASSERT_TRUE(press(*d, "Refresh projects"));
    ASSERT_TRUE(d->run_until([&] { return !d->app().session; }));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Your sign-in has expired. Sign in again."));
    EXPECT_TRUE(d->record().find("Dismiss") == nullptr);  // the sign-in screen shows it in its form
    EXPECT_EQ(d->app().settings.client_id, "viewer");
}

TEST_F(StartScreens, SignOutDuringADelayedRefreshLeavesNoList) {
    test::Scenario sc(R"({"GET /content/kskp/manifest.json":[{"builtin":true},{"builtin":true,"delay":1.0}]})");
    auto d = driver(sc, folders.services());
    ASSERT_TRUE(sign_in(*d, "viewer"));
    ASSERT_TRUE(press(*d, "Refresh projects"));
    EXPECT_EQ(d->app().busy_line, "Checking for updates" + kEllipsis);
    ASSERT_TRUE(press(*d, "Sign out"));
    EXPECT_TRUE(d->app().busy_line);  // until the request ends
    ASSERT_TRUE(d->run_until([&] { return !d->app().busy_line; }));
    d->frames(3);
    EXPECT_FALSE(d->app().manifest);
    EXPECT_FALSE(d->app().session);
    EXPECT_TRUE(d->record().find("Password"));
}

TEST_F(StartScreens, SkippingThenSigningInAndDismiss) {
    test::Scenario sc;
    auto d = driver(sc, folders.services());
    ASSERT_TRUE(press(*d, "Open a local file without signing in"));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Could not prepare available projects. Try again."));
    EXPECT_FALSE(d->record().find("Refresh projects")->enabled);
    EXPECT_FALSE(d->record().find("Sign out"));
    d->app().error_line = "Line one\nline two %n%n";
    d->frame();
    EXPECT_TRUE(d->record().has_text("Line one line two %n%n"));
    ASSERT_TRUE(press(*d, "Dismiss"));
    EXPECT_FALSE(d->app().error_line);
    ASSERT_TRUE(press(*d, "Sign in"));
    EXPECT_FALSE(d->app().left_start_screen);
    EXPECT_TRUE(d->record().find("Password"));
    // A 10 MiB server text is cut to 1,000 characters and "…".
    d->app().error_line = std::string(10 << 20, 'x');
    d->frame();
    EXPECT_TRUE(d->record().has_text(std::string(1000, 'x') + kEllipsis));
}

TEST_F(StartScreens, PasswordChangeSection) {
    test::Scenario sc(R"({"POST /auth/password-change":[{"builtin":true,"delay":0.5},{"builtin":true}]})");
    auto d = driver(sc, folders.services());
    ASSERT_TRUE(sign_in(*d, "viewer"));
    ASSERT_TRUE(press(*d, "Request password change"));
    d->frames(5);
    type_into(*d, "##password_request_new", "short");
    EXPECT_TRUE(d->record().has_text_containing("at least"));
    EXPECT_FALSE(d->record().find("Send request")->enabled);
    // 145 code points are cut to 144 while typing; a non-ASCII one counts as one.
    blur(*d);
    d->app().password_change.new_password.clear();
    type_into(*d, "##password_request_new", std::string(143, 'a') + "\xC3\xA9" + "b");
    EXPECT_EQ(d->app().password_change.new_password, std::string(143, 'a') + "\xC3\xA9");
    blur(*d);
    d->app().password_change.new_password = "a good long password";
    d->frame();
    EXPECT_FALSE(d->record().has_text_containing("do not match"));  // held back while the second is empty
    type_into(*d, "##password_request_confirm", "a different password");
    EXPECT_TRUE(d->record().has_text("The two passwords do not match."));
    blur(*d);
    d->app().password_change.confirm_password = "a good long password";
    d->frame();
    ASSERT_TRUE(press(*d, "Send request"));
    EXPECT_TRUE(d->record().find("Sending" + kEllipsis));
    EXPECT_TRUE(d->record().has_text("Sending request" + kEllipsis));
    ASSERT_TRUE(d->run_until([&] { return !d->app().password_change.sending; }));
    d->frame();
    EXPECT_FALSE(d->app().password_change.open);
    EXPECT_TRUE(d->record().find("Request password change"));
    EXPECT_TRUE(
        d->record().has_text("Request sent. Calvorin Structures will set your new password by hand. When "
                             "they do, every device signed in with this login is asked to sign in again."));
    // A reply for a form closed and reopened since only sets the message.
    // The request waits at a gate until the form is open again, so the
    // reply comes after the reopening however the machine is loaded.
    std::promise<void> gate;
    struct Opener {
        std::promise<void>& gate;
        bool open = false;
        void operator()() {
            if (!open) gate.set_value();
            open = true;
        }
        ~Opener() { (*this)(); }
    } open_gate{gate};
    auto& send = d->app().services.client.send_password_change;
    send = [real = send, ready = gate.get_future().share()](core::Session s, std::string pw) {
        ready.wait();
        return real(std::move(s), std::move(pw));
    };
    ASSERT_TRUE(press(*d, "Request password change"));
    d->app().password_change.new_password = d->app().password_change.confirm_password = "another long one";
    d->frame();
    ASSERT_TRUE(press(*d, "Send request"));
    ASSERT_TRUE(press(*d, "Cancel password change request"));
    ASSERT_TRUE(press(*d, "Request password change"));
    d->app().password_change.new_password = "typing again";
    open_gate();
    ASSERT_TRUE(d->run_until([&] { return d->app().password_change.message.has_value(); }));
    EXPECT_TRUE(d->app().password_change.open);
    EXPECT_EQ(d->app().password_change.new_password, "typing again");
    // A restart asked for while a request runs is refused.
    d->app().busy_line = "Checking for updates" + kEllipsis;
    d->app().restart_to_update(&d->window());
    ASSERT_TRUE(d->app().toast.toast);
    EXPECT_EQ(d->app().toast.toast->text, "Finish what is running first, then restart to update.");
    EXPECT_FALSE(d->window().closed);
    d->app().busy_line.reset();
    // The SketchUp-model request to "Done".
    d->app().start_skp_request(RepaintHandle(), "12345AB", "someone@example.com");
    ASSERT_TRUE(d->run_until([&] { return d->app().skp_request.sent; }));
    EXPECT_EQ(d->app().skp_request.message, "Request sent. The recipient was copied on the email.");
}

TEST_F(StartScreens, AccountWithoutClientIdHasNoPasswordSection) {
    test::Scenario sc;
    auto d = driver(sc, folders.services());
    ASSERT_TRUE(sign_in(*d, "noid"));
    EXPECT_FALSE(d->record().find("Request password change"));
    EXPECT_TRUE(d->record().has_text("No Login Id"));
}

}  // namespace
}  // namespace kivoro::app
