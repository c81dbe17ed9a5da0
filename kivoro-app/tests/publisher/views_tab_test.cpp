// The Views tab's filter and CSV copy.
#include <gtest/gtest.h>

#include "kivoro/app/publisher/views_tab.hpp"

namespace kivoro::app {
namespace {

// Fills in a record where only the time, viewer, agent and code flag vary, so the expected indexes
// follow from those four. A test that needs another model, route or platform overwrites the field
// afterwards.
core::ViewRecord view(std::int64_t time, std::string who, std::string agent, bool by_code = false) {
    core::ViewRecord v;
    v.time = time;
    v.model = "24017AB/sample-frame";
    v.name = "Sample frame";
    v.who = std::move(who);
    v.by_model_code = by_code;
    v.address = "10.0.0.7";
    v.via = "kskp";
    v.agent = std::move(agent);
    return v;
}

TEST(ViewsFilter, SearchWordsPeriodStaffAndModel) {
    const std::int64_t now = 1'800'000'000;
    std::vector<core::ViewRecord> views = {
        view(now - 10, "fitter1", "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0"),
        view(now - 100, "FITTER1", "Mozilla/5.0 (Macintosh) Safari/605.1"),
        view(now - 200000, "fitter1", "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0"),
        view(now - 300, "Calvorin", "Mozilla/5.0 Chrome/120.0"),
        view(now - 400, "calvorin", "Mozilla/5.0 Chrome/120.0", true),
    };
    views[1].model = "11111AA/shed";
    ViewFilter f;
    f.now = now;
    // Both words must occur, in either case: record 1 drops out because its agent names Safari,
    // not because of its capitals. Record 2 is 200,000 seconds old, more than two days, so the Day
    // period below removes it as well.
    f.search = "fitter1\xE2\x80\x83 chrome";  // an em space between the words
    EXPECT_EQ(matching_views(views, f), (std::vector<std::size_t>{0, 2}));
    f.period = ViewPeriod::Day;
    EXPECT_EQ(matching_views(views, f), (std::vector<std::size_t>{0}));
    // Starting from a fresh filter drops the search and the period, so now has to be set again.
    // Record 3 is hidden although its capital letter differs from the staff login.
    f = ViewFilter{};
    f.now = now;
    f.hide_staff = true;
    f.staff_login = "calvorin";
    EXPECT_EQ(matching_views(views, f), (std::vector<std::size_t>{0, 1, 2, 4}));  // a model code stays
    f.model = "11111aa/SHED";
    EXPECT_EQ(matching_views(views, f), (std::vector<std::size_t>{1}));
    EXPECT_EQ(view_who_text(views[4]), "code calvorin");
}

// The apostrophe is added before the quoting, so it ends up inside the quotes. A leading tab gets
// the apostrophe alone, while a carriage return also forces quotes.
TEST(ViewsCsv, HeaderQuotingAndFormulasMadePlain) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;

    std::vector<core::ViewRecord> views = {view(0, "fitter1", "=cmd|' /C calc'!A0")};
    views[0].via = "bundle";
    views[0].platform = "iOS";
    // Rows come from the index list, not from the records: an empty list gives just the header,
    // even with one record present.
    EXPECT_EQ(views_csv(views, {}), "Time (UTC),Model,Name,Who,How,Address,App\r\n");
    const std::string csv = views_csv(views, {0});
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "Time (UTC),Model,Name,Who,How,Address,App");
    const std::string row = csv.substr(csv.find("\r\n") + 2);
    EXPECT_EQ(row, core::utc_date_time_text(0) +
                       ",24017AB/sample-frame,Sample frame,fitter1,Unity viewer (iOS),10.0.0.7," +
                       csv_field(core::browser_and_platform(views[0].agent)) + "\r\n");
    EXPECT_NE(row.find(",10.0.0.7,"), std::string::npos);
}

}  // namespace
}  // namespace kivoro::app
