/*
 * Checks how recorded views get from text on the server to a sorted log. Times become Unix seconds
 * and back, the summary and the lines of single views become records, and browser texts are
 * shortened for display. The ViewLog tests call the parsers on strings and hold the backward
 * reader to what the whole-text parser gives, so a change to the rules of one needs the same
 * change in the other. The ServerViews tests write real files into the folder behind a store, then
 * read them with read_view_log through a wrapper that can fail on demand and counts the bytes
 * fetched.
 */
#include "kivoro/publishing/views.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/publish_server.hpp"

namespace kivoro::core {
namespace {

using testing::FailingStore;
using testing::PublishServerFixture;

TEST(ViewLog, DateTimesBothWays) {
    const auto plain = parse_utc_date_time("2025-03-07T16:05:09");
    ASSERT_TRUE(plain);
    // The start of 2025 is 1735689600; 65 days add 5616000 and 16:05:09 adds 57909, which gives
    // this number.
    EXPECT_EQ(*plain, 1741363509);
    // All of these name the same second: outer blanks, a space for the T, either case of Z and a
    // fraction change nothing. An offset is taken off the time, so 17:05:09+01:00 is 16:05:09 UTC.
    for (const char* same : {" 2025-03-07 16:05:09 ", "2025-03-07T16:05:09Z", "2025-03-07T16:05:09.123z",
                             "2025-03-07T17:05:09+01:00", "2025-03-07T15:05:09-01:00"})
        EXPECT_EQ(parse_utc_date_time(same), plain) << same;
    // Refused rather than guessed at: missing seconds, an offset without its colon, month 13, a
    // wrong separator, hour 24, text after the zone, and a full-width digit, which is not an ASCII
    // one.
    for (const char* bad :
         {"2025-03-07T16:05", "2025-03-07T16:05:09+0100", "2025-13-07T16:05:09", "2025-03-07X16:05:09",
          "2025-03-07T24:00:00", "2025-03-07T16:05:09Zjunk", "２025-03-07T16:05:09"})
        EXPECT_EQ(parse_utc_date_time(bad), std::nullopt) << bad;
    // A day past the end of its month carries over instead of failing: February 2025 has 28 days,
    // so day 30 is 2 March.
    EXPECT_EQ(parse_utc_date_time("2025-02-30T00:00:00"), parse_utc_date_time("2025-03-02T00:00:00"));
    // A time before 1970 is an ordinary negative number. Since -1 is a valid result, failure has
    // to be told by nullopt and not by a special value.
    EXPECT_EQ(parse_utc_date_time("1969-12-31T23:59:59"), -1);
    EXPECT_EQ(utc_date_time_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(utc_date_time_text(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(utc_date_time_text(*plain), "2025-03-07 16:05:09");
}

TEST(ViewLog, SummaryRules) {
    // Each model here breaks a different expectation, and none of them may cost the others their
    // entry or fail the whole summary.
    auto models = parse_view_summary(R"({"models":{
        "1/a":{"displayName":"  ","totalViews":-3,"sources":{"logins":{"b":2,"a":2,"c":5,"d":"x"}}},
        "1/b":{"displayName":" Bee ","totalViews":1.5,"lastViewedAtUtc":"2025-01-01T00:00:00Z"},
        "1/c":7,
        "1/d":{"totalViews":12345678901234567890,"sources":{"modelCodes":{"11111AA":1}}}}})");
    ASSERT_TRUE(models.ok()) << models.error().message;
    auto& m = models.value();
    ASSERT_EQ(m.size(), 4u);
    // A blank display name falls back to the model's key, while " Bee " below is only trimmed.
    EXPECT_EQ(m[0].name, "1/a");
    EXPECT_EQ(m[0].total_views, 0u);
    // Names are sorted by count, highest first, and equal counts by name, so a comes before b. A
    // count that is not a number keeps its name and becomes 0.
    EXPECT_EQ(m[0].logins, (std::vector<NamedCount>{{"c", 5}, {"a", 2}, {"b", 2}, {"d", 0}}));
    EXPECT_EQ(m[1].name, "Bee");
    // A fraction is not rounded: 1.5 counts as 0, as a negative total does.
    EXPECT_EQ(m[1].total_views, 0u);
    EXPECT_EQ(m[1].last_viewed, 1735689600);
    // A value that is no object still yields an entry, named by its key and otherwise empty.
    EXPECT_EQ(m[2], (ModelViews{"1/c", "1/c", 0, std::nullopt, {}, {}}));
    // This total is above the largest signed 64-bit number, so it must not pass through a signed
    // type on its way.
    EXPECT_EQ(m[3].total_views, 12345678901234567890u);
    EXPECT_EQ(m[3].model_codes, (std::vector<NamedCount>{{"11111AA", 1}}));
    EXPECT_EQ(parse_view_summary("[]").error().message, "it has no models");
    EXPECT_EQ(parse_view_summary("{\"other\":{}}").error().message, "it has no models");
    EXPECT_NE(parse_view_summary("{\"models\":").error().message.find(" at line 1 column"), std::string::npos);
}

TEST(ViewLog, LinesNewestLastLineFirst) {
    // Blank lines are skipped without being counted. The five unreadable ones are the empty
    // object, the empty model, the plain text, the array and the object with text after it. The
    // last line has no line break and still counts.
    auto [records, unreadable] = parse_view_lines(
        "{\"t\":\"2025-01-01T00:00:00Z\",\"model\":\"1/a\",\"kind\":\"modelCode\",\"who\":\"11111AA\",\"ip\":\"::1\"}\r\n"
        "\n   \n{}\n{\"t\":\"2025-01-01T00:00:00Z\",\"model\":\"\"}\nnot json\n[1]\n"
        "{\"t\":\"2025-01-01T00:00:00Z\",\"model\":\"1/b\",\"name\":\"Bee\",\"kind\":\"ModelCode\",\"who\":7,"
        "\"via\":\"kskp\",\"platform\":\"ios\",\"agent\":\"A\"} trailing\n"
        "{\"t\":\"2025-01-01T00:00:00Z\",\"model\":\"1/b\",\"name\":\"Bee\",\"kind\":\"ModelCode\",\"who\":7,"
        "\"via\":\"kskp\",\"platform\":\"ios\",\"agent\":\"A\"}");
    EXPECT_EQ(unreadable, 5u);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].model, "1/b");
    // The kind is compared with its case: "ModelCode" is not "modelCode". A `who` that is a number
    // reads as empty, but the record stays.
    EXPECT_FALSE(records[0].by_model_code);
    EXPECT_EQ(records[0].who, "");
    EXPECT_EQ(records[0].via, "kskp");
    EXPECT_EQ(records[1].name, "1/a");
    EXPECT_TRUE(records[1].by_model_code);
    EXPECT_EQ(records[1].address, "::1");
}

TEST(ViewLog, PiecesFromTheEndReadAsTheWholeText) {
    const std::string view = "{\"t\":\"2025-01-01T00:00:00Z\",\"model\":\"1/a\"}";
    const std::string agent = "{\"t\":\"2025-01-01T00:00:00Z\",\"model\":\"1/b\",\"agent\":\"" + std::string(60, 'a') +
                              "\"}";
    const std::string text = view + "\r\n\n" + agent + "\n \xFF\n" + view + "\n" + std::string(25, 'y') + "\n" + view +
                             "\n" + view;
    auto whole = parse_view_lines(text);
    auto shorter = whole.first;
    std::erase_if(shorter, [](const ViewRecord& r) { return r.model == "1/b"; });
    ASSERT_EQ(shorter.size(), 4u);
    // The text holds five records, so limits 1 to 3 stop early and 10 never does. Pieces of 1 and
    // 2 bytes split every line and also the \r\n pair; 1000 takes the text in one read.
    for (std::uint64_t limit : {1u, 2u, 3u, 10u})
        for (std::size_t piece : {1u, 2u, 7u, 40u, 1000u}) {
            std::uint64_t lowest = text.size();
            auto read_part = [&](std::uint64_t at, std::size_t n) -> remote::Result<remote::Bytes> {
                // Keeps the earliest offset asked for, which shows how far back the reader went.
                lowest = std::min(lowest, at);
                return remote::Bytes(text.begin() + static_cast<std::ptrdiff_t>(at),
                                     text.begin() + static_cast<std::ptrdiff_t>(at + n));
            };
            bool stopped = false;
            auto expected = parse_view_lines(text, limit, &stopped);
            auto streamed = read_view_lines(read_part, text.size(), limit, piece);
            ASSERT_TRUE(streamed.ok());
            EXPECT_EQ(streamed.value().records, expected.first) << limit << " " << piece;
            EXPECT_EQ(streamed.value().unreadable, expected.second) << limit << " " << piece;
            EXPECT_EQ(streamed.value().stopped, stopped) << limit << " " << piece;
            // The stop at one record fetches only it and the line before it.
            if (limit == 1) { EXPECT_GE(lowest + piece, text.size() - 2 * view.size() - 1) << piece; }
            // A line longer than the longest read counts as unreadable, whatever the pieces.
            auto cut = read_view_lines(read_part, text.size(), UINT64_MAX, piece, 80);
            ASSERT_TRUE(cut.ok());
            EXPECT_EQ(cut.value().records, shorter) << piece;
            EXPECT_EQ(cut.value().unreadable, whole.second + 1) << piece;
        }
    // Only the last bytes asked for are fetched: the line cut there is
    // dropped, not counted as unreadable, and the read is stopped.
    for (std::size_t piece : {1u, 7u, 1000u}) {
        std::uint64_t lowest = text.size();
        auto read_part = [&](std::uint64_t at, std::size_t n) -> remote::Result<remote::Bytes> {
            lowest = std::min(lowest, at);
            return remote::Bytes(text.begin() + static_cast<std::ptrdiff_t>(at),
                                 text.begin() + static_cast<std::ptrdiff_t>(at + n));
        };
        // That is 89 bytes: 42 + 1 + 42 for the two views and the break between them, then the
        // break before them and three y's. Those y's would count as an unreadable line if the cut
        // line were not dropped.
        const std::uint64_t most = 2 * view.size() + 5;  // the last two views and part of the line before
        auto tail = read_view_lines(read_part, text.size(), UINT64_MAX, piece, view_line_limit, most);
        ASSERT_TRUE(tail.ok());
        EXPECT_EQ(tail.value().records.size(), 2u) << piece;
        EXPECT_EQ(tail.value().unreadable, 0u) << piece;
        EXPECT_TRUE(tail.value().stopped) << piece;
        EXPECT_EQ(lowest, text.size() - most) << piece;
        // A bound equal to the size cuts nothing: the first line is whole, so it is kept and the
        // read does not count as stopped.
        auto all = read_view_lines(read_part, text.size(), UINT64_MAX, piece, view_line_limit, text.size());
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(all.value().records, whole.first) << piece;
        EXPECT_FALSE(all.value().stopped) << piece;
    }
    // The callback gives 3 bytes whatever it is asked for. An answer shorter than the request is
    // an error, not an early end of the text.
    auto shrunk = read_view_lines(
        [](std::uint64_t, std::size_t) { return remote::Result<remote::Bytes>(remote::Bytes(3)); }, 100, UINT64_MAX,
        10);
    ASSERT_FALSE(shrunk.ok());
    EXPECT_EQ(shrunk.error().message, "it became shorter while it was read");
}

TEST(ViewLog, AgentsInShort) {
    // One agent can carry several marks, and the more specific wins: Android over Linux, and Edg
    // over the Chrome and Safari beside it. A missing platform or browser is left out with its
    // separator. Only text over 40 characters is cut, so exactly 40 stays as it is.
    for (auto [agent, text] : std::vector<std::pair<std::string, std::string>>{
             {"CalvorinKivoro/0.1.0 (windows)", "Kivoro 0.1.0 (windows)"},
             {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) CriOS/120 Safari/604.1", "iOS · Chrome"},
             {"Mozilla/5.0 (Linux; Android 14)", "Android"},
             {"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537 Edg/120", "Windows · Edge"},
             {"Firefox/1", "Firefox"},
             {"  ", ""},
             {std::string(50, 'x'), std::string(40, 'x') + "…"},
             {std::string(40, 'y'), std::string(40, 'y')}})
        EXPECT_EQ(browser_and_platform(agent), text) << agent;
}

// Members are initialised in this order, and it matters: the failing store wraps the fixture's
// store, and the server is built on the failing one.
struct ServerViews : ::testing::Test {
    PublishServerFixture f;
    std::shared_ptr<FailingStore> failing = std::make_shared<FailingStore>(f.store());
    PublishServer server = build_publish_server(failing, testing::kServerRoot);
    std::filesystem::path folder = f.local("/srv/calvorin-kivoro/Server");

    // Writes one view per second in rising order, so the last line is the newest. The times need
    // not fall in the month of the name: an offset of 100000 seconds is still 2 January 2025.
    void month(const std::string& name, int views, int first_second = 0) {
        std::string text;
        for (int i = 0; i < views; ++i)
            text += "{\"t\":\"" + utc_date_time_text(1735689600 + first_second + i) + "\",\"model\":\"1/a\"}\n";
        PublishServerFixture::write(folder / "view_log" / name, text);
    }
};

TEST_F(ServerViews, NothingRecordedIsNoProblem) {
    // A missing summary and a missing log folder are the normal state of a new server, so neither
    // is reported.
    auto log = read_view_log(server);
    EXPECT_TRUE(log.models.empty());
    EXPECT_TRUE(log.problem.empty());
    EXPECT_FALSE(log.has_view_log);
    PublishServerFixture::write(folder / "model_views.json", "[]");
    EXPECT_EQ(read_view_log(server).problem, "model_views.json on the server could not be read: it has no models");
}

TEST_F(ServerViews, MonthsNewestFirstUpToTheLimit) {
    PublishServerFixture::write(folder / "model_views.json",
                                R"({"models":{"1/old":{"lastViewedAtUtc":"2024-01-01T00:00:00Z"},"1/none":{},
                                   "1/new":{"lastViewedAtUtc":"2025-01-01T00:00:00Z"},"1/also":{}}})");
    month("2025-01.jsonl", 30000, 0);
    month("2025-02.jsonl", 30000, 100000);
    std::filesystem::create_directories(folder / "view_log/2025-03.jsonl");  // a folder: ignored
    // Near misses of a month's name: a month of one digit, and another file ending.
    PublishServerFixture::write(folder / "view_log/2025-4.jsonl", "x");
    PublishServerFixture::write(folder / "view_log/2025-05.json", "x");
    // The limit is tested before a month only: a month begun is read whole.
    auto two = read_view_log(server);
    EXPECT_TRUE(two.has_view_log);
    // After the newer month 30000 views are read, still below the limit of 50000, so the older one
    // is begun and brings 60000.
    ASSERT_EQ(two.views.size(), 60000u);
    EXPECT_FALSE(two.cut_short);
    EXPECT_EQ(two.views.front().time, 1735689600 + 100000 + 29999);
    EXPECT_EQ(two.views.back().time, 1735689600);
    std::vector<std::string> order;
    for (auto& m : two.models) order.push_back(m.model);
    // Models go by their last view, newest first; those never viewed follow in order of name.
    EXPECT_EQ(order, (std::vector<std::string>{"1/new", "1/old", "1/also", "1/none"}));

    // A third, older month is left unread once the limit is passed.
    month("2024-12.jsonl", 30000, -100000);
    auto three = read_view_log(server);
    ASSERT_EQ(three.views.size(), 60000u);
    EXPECT_TRUE(three.cut_short);
    EXPECT_EQ(three.views.back().time, 1735689600);

    // Exactly the limit is all there is: not cut short.
    for (const char* name : {"2025-01.jsonl", "2025-02.jsonl", "2024-12.jsonl"})
        std::filesystem::remove(folder / "view_log" / name);
    // Being cut short takes an older month left unread, not just a full count.
    month("2024-12.jsonl", 50000, 0);
    auto exact = read_view_log(server);
    EXPECT_EQ(exact.views.size(), 50000u);
    EXPECT_FALSE(exact.cut_short);
}

// A month's file far larger than any month of views is fetched only as far
// back as view_month_bytes from its end, in bounded pieces, and the log is
// cut short there; the older months are not read.
TEST_F(ServerViews, AHostileMonthIsReadOnlyFromItsEnd) {
    month("2024-11.jsonl", 3);
    const std::string agent(64 * 1024, 'a');
    // Each line is longer than its 64 KiB agent, so the file exceeds view_month_bytes by more than
    // 40 lines.
    const std::uint64_t lines = view_month_bytes / agent.size() + 40;
    {
        std::string text;
        text.reserve(lines * (agent.size() + 80));
        for (std::uint64_t i = 0; i < lines; ++i)
            text += "{\"t\":\"" + utc_date_time_text(1735689600 + static_cast<std::int64_t>(i)) +
                    "\",\"model\":\"1/a\",\"agent\":\"" + agent + "\"}\n";
        PublishServerFixture::write(folder / "view_log/2024-12.jsonl", text);
    }
    // Printed times have a fixed width, so all lines are equally long and this division is exact.
    const std::uint64_t line = std::filesystem::file_size(folder / "view_log/2024-12.jsonl") / lines;
    failing->read_bytes = 0;
    auto log = read_view_log(server);
    EXPECT_TRUE(log.problem.empty()) << log.problem;
    EXPECT_TRUE(log.cut_short);
    EXPECT_LE(failing->read_bytes, view_month_bytes);
    EXPECT_LE(failing->longest_part, view_log_piece);
    // The whole lines of the last view_month_bytes, newest first; none older.
    ASSERT_EQ(log.views.size(), view_month_bytes / line);
    // Line i is stamped i seconds after the start. With 100 lines and 60 kept, the views would run
    // from second 99 down to 40.
    EXPECT_EQ(log.views.front().time, 1735689600 + static_cast<std::int64_t>(lines) - 1);
    EXPECT_EQ(log.views.back().time, 1735689600 + static_cast<std::int64_t>(lines - log.views.size()));
    EXPECT_EQ(log.unreadable_lines, 0u);
}

TEST_F(ServerViews, OnlyTheFirstProblemIsTold) {
    month("2025-01.jsonl", 2);
    month("2025-02.jsonl", 2);
    failing->fail("read", 1);  // the summary read passes (not found), both months fail
    auto log = read_view_log(server);
    // Months are read newest first, so February fails first and its message stays; January's
    // failure does not replace it.
    EXPECT_EQ(log.problem, "view_log/2025-02.jsonl on the server could not be read: Could not read: injected failure");
    failing->heal();
    failing->fail("list");
    EXPECT_EQ(read_view_log(server).problem,
              "The view log on the server could not be read: Could not list: injected failure");
    // The bytes before the brace are not valid UTF-8. The line is counted as unreadable, and the
    // two older months still give their 2 + 2 views.
    PublishServerFixture::write(folder / "view_log/2025-03.jsonl", "\xFF\xFE{\"t\":1}\n");
    failing->heal();
    auto replaced = read_view_log(server);
    EXPECT_EQ(replaced.unreadable_lines, 1u);
    EXPECT_EQ(replaced.views.size(), 4u);
}

}  // namespace
}  // namespace kivoro::core
