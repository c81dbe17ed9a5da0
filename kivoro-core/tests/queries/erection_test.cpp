/*
 * Checks the chain from piece names to the playback of an erection sequence. Names are parsed into
 * marks, marks sort the pieces into stages of one tier and kind, and every object gets a placement
 * that decides from which step it is shown. The later tests split a model into one plan per
 * package and compare each plan with a sequence built for its scope alone. Models are filled first
 * and closed with finish() before they are queried.
 */
#include "kivoro/core/queries/erection.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/query_fixtures.hpp"

namespace kivoro::core {
namespace {

using testing::TestModel;

// The mark fields are suffix, sub-mark, tier, number and kind. The tier is the number without its
// last two digits: c0205ab-X12 is number 205 and so tier 2, and C001 is tier 0. The table fixes
// the limits: three or four digits, at most two suffix letters and those in lower case, and one to
// eight letters or digits after the dash. The leading B or C may have either case.
TEST(ParsePieceMark, Marks) {
    struct Case {
        const char* name;
        std::optional<PieceMark> want;
    };
    const Case cases[] = {
        {"B101", PieceMark{"", "", 1, 101, PieceKind::Beam}},
        {"b101", PieceMark{"", "", 1, 101, PieceKind::Beam}},
        {"c0205ab-X12", PieceMark{"ab", "X12", 2, 205, PieceKind::Column}},
        {"  C001\t", PieceMark{"", "", 0, 1, PieceKind::Column}},
        {"C1203a-2", PieceMark{"a", "2", 12, 1203, PieceKind::Column}},
        {"B101-ABCDEFGH", PieceMark{"", "ABCDEFGH", 1, 101, PieceKind::Beam}},
        {"B12", std::nullopt},
        {"B12345", std::nullopt},
        {"B101abc", std::nullopt},
        {"B101A", std::nullopt},
        {"B101-", std::nullopt},
        {"B101-ABCDEFGHI", std::nullopt},
        {"B101-A_1", std::nullopt},
        {"X101", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_piece_mark(c.name), c.want) << c.name;
}

// The tag may have other text in front but must end with the tier, one or two digits long. A third
// digit, a missing number, a trailing letter or two tier tags in one text give no result, so such
// objects are not attached to a stage.
TEST(ParseTierTag, Tags) {
    using R = std::optional<std::pair<PieceKind, uint32_t>>;
    const std::pair<const char*, R> cases[] = {
        {"S_B:1", R{{PieceKind::Beam, 1}}},
        {"Level s_c:12", R{{PieceKind::Column, 12}}},
        {" S_C:07 ", R{{PieceKind::Column, 7}}},
        {"S_B:123", std::nullopt},
        {"S_B:", std::nullopt},
        {"S_B:1a", std::nullopt},
        {"s_c:1 s_b:2", std::nullopt},
        {"Steel", std::nullopt},
    };
    for (const auto& [tag, want] : cases) EXPECT_EQ(parse_tier_tag(tag), want) << tag;
}

TEST(ErectionTexts, OrdinalsStageNamesRangesLabels) {
    // Words run up to tenth, then digits take over. 11, 12, 13 and 111 end in "th" although their
    // last digit alone would give "st", "nd" or "rd", so the last two digits have to be looked at.
    const std::pair<uint32_t, const char*> ordinals[] = {
        {1, "first"}, {3, "third"}, {10, "tenth"}, {11, "11th"},   {12, "12th"}, {13, "13th"},  {21, "21st"},
        {22, "22nd"}, {23, "23rd"}, {24, "24th"},  {111, "111th"}, {0, "0th"},   {101, "101st"}};
    for (auto [n, word] : ordinals) EXPECT_EQ(ordinal_word(n), word) << n;

    // Columns count one ahead of beams: tier 0 columns are the first and tier 1 columns the
    // second, while tier 1 beams are the first beams. Tier 0 beams therefore have no ordinal and
    // get a name of their own.
    auto stage = [](uint32_t tier, PieceKind kind) { return ErectionStage{0, 0, 0, tier, kind}; };
    EXPECT_EQ(erection_stage_name(stage(0, PieceKind::Beam)), "Beams before the first columns");
    EXPECT_EQ(erection_stage_name(stage(0, PieceKind::Column)), "First columns");
    EXPECT_EQ(erection_stage_name(stage(1, PieceKind::Beam)), "First beams");
    EXPECT_EQ(erection_stage_name(stage(1, PieceKind::Column)), "Second columns");
    EXPECT_EQ(erection_stage_name(stage(10, PieceKind::Column)), "11th columns");
    EXPECT_EQ(erection_stage_name(stage(11, PieceKind::Beam)), "11th beams");
    EXPECT_EQ(erection_stage_name(stage(21, PieceKind::Beam)), "21st beams");

    ErectionSequence seq;
    // B112 stands before B101 on purpose: the range runs from the lowest to the highest mark of
    // the stage, not from its first to its last piece. A stage with one piece shows a single
    // label, with the number padded to three digits.
    seq.pieces = {{1, PieceMark{"", "", 1, 112, PieceKind::Beam}},
                  {2, PieceMark{"", "", 1, 101, PieceKind::Beam}},
                  {3, PieceMark{"", "", 0, 7, PieceKind::Column}}};
    seq.stages = {{0, 2, 0, 1, PieceKind::Beam}, {2, 3, 0, 0, PieceKind::Column}};
    EXPECT_EQ(erection_stage_range(seq, 0), "B101 - B112");
    EXPECT_EQ(erection_stage_range(seq, 1), "C007");
    EXPECT_EQ(piece_label(PieceMark{"a", "2", 12, 1203, PieceKind::Column}), "C1203a-2");
    EXPECT_EQ(piece_label(PieceMark{"", "", 0, 7, PieceKind::Beam}), "B007");
}

// Pieces named through instance name, definition name or object name.
uint32_t piece(TestModel& t, const std::string& name, uint32_t parent = 0, uint32_t tag = 0) {
    // The object name "obj" is no mark, so the sequence can recognise the piece only by its
    // instance name.
    uint32_t o = t.object("obj", parent, tag);
    t.info(o).instance_name = name;
    return o;
}

TEST(BuildErectionSequence, SortsStagesAndPlacesObjects) {
    TestModel t;
    uint32_t tier1 = t.tag("Level S_B:1");
    uint32_t tier9 = t.tag("S_C:9");
    uint32_t c101 = piece(t, "C101");
    uint32_t b101b = piece(t, "B101b");
    uint32_t b101 = piece(t, "B101");
    uint32_t b101a = piece(t, "B101a");
    uint32_t c001 = piece(t, "C001");
    uint32_t child = t.object("C002", b101);  // inside a piece: part of it
    uint32_t sub1 = piece(t, "B101-2");
    uint32_t sub2 = piece(t, "B101-1");
    uint32_t by_def = t.object("x");
    // A blank instance name must not stop the search; the definition name is read next.
    t.info(by_def).instance_name = "";
    t.info(by_def).definition_name = "B201";
    // Made without node information, so only the object name can supply the mark.
    uint32_t by_name = t.object("C102", 0, 0, false);
    uint32_t attached = t.object("stair", 0, tier1);
    uint32_t attached_child = t.object("stringer", attached);
    uint32_t unmatched = t.object("handrail", 0, tier9);
    uint32_t loose = t.object("loose");
    t.finish();

    auto seq = build_erection_sequence(t.m, {});
    EXPECT_EQ(seq.title, "Whole model");
    std::vector<uint32_t> order;
    for (const auto& p : seq.pieces) order.push_back(p.object);
    // Tier 0 columns come first, then tier 1 beams, tier 1 columns and tier 2 beams. B101-2 stays
    // ahead of B101-1 because the sub-mark does not sort: equal number and suffix keep the object
    // order.
    EXPECT_EQ(order, (std::vector<uint32_t>{c001, b101, sub1, sub2, b101a, b101b, c101, by_name, by_def}));
    ASSERT_EQ(seq.stages.size(), 4u);
    // Ends are running totals of pieces, so stage 1 holds pieces 1 to 5 and is complete at step 6.
    EXPECT_EQ(seq.stage_ends, (std::vector<uint64_t>{1, 6, 8, 9}));
    EXPECT_EQ(seq.stages[1], (ErectionStage{1, 6, 1, 1, PieceKind::Beam}));  // tier-1 beams with the stair attached
    EXPECT_EQ(seq.placements[child], (ErectionPlacement{PlacementKind::Piece, 1, 1}));
    // The numbers are the piece's index and its stage. C101 is the seventh piece, index 6, so it
    // first shows at step 7.
    EXPECT_EQ(seq.placements[c101], (ErectionPlacement{PlacementKind::Piece, 6, 2}));
    EXPECT_EQ(seq.placements[attached].kind, PlacementKind::Attached);
    EXPECT_EQ(seq.placements[attached].stage, 1u);
    EXPECT_EQ(seq.placements[attached_child], seq.placements[attached]);
    // The handrail's tag asks for tier 9 columns, but no piece has that mark, so there is no stage
    // to attach it to.
    EXPECT_EQ(seq.placements[unmatched].kind, PlacementKind::None);
    EXPECT_EQ(seq.placements[loose].kind, PlacementKind::None);
    EXPECT_FALSE(seq.any_out_of_scope);

    // Playback.
    std::vector<uint8_t> all(t.m.objects.size(), 1);
    // Works on a copy of the all-visible bytes, since applying a step changes the bytes it is
    // given.
    auto at = [&](uint64_t step, uint8_t only = 0) {
        auto v = all;
        apply_erection_step(seq, ErectionView{step, only, 0}, v);
        return v;
    };
    // Step 0 hides every piece and all that is attached to a stage, but leaves objects without a
    // placement alone.
    auto zero = at(0);
    EXPECT_EQ(zero[c001], 0);
    EXPECT_EQ(zero[attached], 0);
    EXPECT_EQ(zero[unmatched], 1);  // never hidden by the step
    EXPECT_EQ(zero[loose], 1);
    auto two = at(2);
    EXPECT_EQ(two[c001], 1);
    EXPECT_EQ(two[b101], 1);
    EXPECT_EQ(two[child], 1);
    EXPECT_EQ(two[sub1], 0);
    EXPECT_EQ(two[attached], 0);  // stage 1 not complete
    // Attached objects wait for the last piece of their stage: stage 1 ends at 6, so the stair is
    // hidden at step 2 and shown at step 6.
    EXPECT_EQ(at(6)[attached], 1);
    EXPECT_EQ(at(9), all);
    auto last_only = at(9, 1);
    EXPECT_EQ(last_only[by_def], 1);
    EXPECT_EQ(last_only[c001], 0);
    EXPECT_EQ(last_only[loose], 1);
    EXPECT_EQ(at(0, 1)[c001], 0);
    // Bytes are only ever cleared.
    auto hidden = all;
    hidden[c001] = 0;
    apply_erection_step(seq, ErectionView{9, 0, 0}, hidden);
    EXPECT_EQ(hidden[c001], 0);
}

// Inside a stage the number decides first, then the suffix (a text before
// the longer ones it begins), so B101b goes up before B102.
TEST(BuildErectionSequence, NumberBeforeSuffixInsideAStage) {
    // C099 has tier 0 because 99 is below 100, which puts it in a stage before all the tier 1
    // beams.
    const std::vector<std::string> names = {"B110", "B101b", "C099", "B102", "B101ab", "B101", "B101a"};
    TestModel t;
    for (const auto& name : names) piece(t, name);
    t.finish();
    const auto seq = build_erection_sequence(t.m, {});
    std::vector<std::string> order;
    for (const auto& p : seq.pieces) order.push_back(piece_label(p.mark));
    EXPECT_EQ(order, (std::vector<std::string>{"C099", "B101", "B101a", "B101ab", "B101b", "B102", "B110"}));
    EXPECT_EQ(seq.stage_ends, (std::vector<uint64_t>{1, 7}));
}

TEST(ErectionPlans, PackagesThenLoosePieces) {
    TestModel t;
    uint32_t pkg2 = t.object("pkg 2");
    uint32_t in2 = piece(t, "C001", pkg2);
    uint32_t pkg1 = t.object("Pkg-1.a");
    uint32_t in1 = piece(t, "B101", pkg1);
    t.object("pkg 3");  // no pieces: no plan
    uint32_t loose = piece(t, "C101");
    uint32_t plain = t.object("plain");
    t.finish();
    auto plans = erection_plans(t.m);
    // Plans follow the object order of the packages, so PKG 2 precedes PKG 1.A, and the pieces
    // outside any package come last.
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].title, "PKG 2");
    EXPECT_EQ(plans[0].scope, (ErectionScope{ErectionScope::Package, pkg2}));
    EXPECT_EQ(plans[1].title, "PKG 1.A");
    EXPECT_EQ(plans[2].title, "Not in a package");
    ASSERT_EQ(plans[0].pieces.size(), 1u);
    EXPECT_EQ(plans[0].pieces[0].object, in2);
    EXPECT_EQ(plans[0].out_of_scope[in1], 1);
    EXPECT_EQ(plans[0].out_of_scope[loose], 0);  // in no package: never out of scope
    EXPECT_EQ(plans[0].placements[in1].kind, PlacementKind::None);
    EXPECT_EQ(plans[2].out_of_scope[in1], 1);
    EXPECT_EQ(plans[2].pieces.size(), 1u);
    // Each plan is the sequence built for its scope on its own.
    for (const auto& plan : plans) {
        // The title is not compared: the loose pieces' plan is called "Not in a package" here,
        // while the same scope built alone is called "Whole model".
        auto alone = build_erection_sequence(t.m, plan.scope);
        EXPECT_EQ(plan.pieces, alone.pieces);
        EXPECT_EQ(plan.stages, alone.stages);
        EXPECT_EQ(plan.placements, alone.placements);
        EXPECT_EQ(plan.out_of_scope, alone.out_of_scope);
        EXPECT_EQ(plan.any_out_of_scope, alone.any_out_of_scope);
    }
    EXPECT_EQ(build_erection_sequence(t.m, plans[2].scope).title, "Whole model");

    std::vector<uint8_t> v(t.m.objects.size(), 1);
    // The last field turns on hiding by scope. Step 1 shows the plan's only piece, and B101 is
    // hidden because it lies in another package.
    apply_erection_step(plans[0], ErectionView{1, 0, 1}, v);
    EXPECT_EQ(v[in1], 0);
    EXPECT_EQ(v[pkg1], 1);  // the package object itself lies in no package
    EXPECT_EQ(v[loose], 1);
    EXPECT_EQ(v[plain], 1);

    // All pieces in one package: one plan titled with its label.
    TestModel one;
    uint32_t pkg = one.object("pkg  12  a");
    piece(one, "B101", pkg);
    one.finish();
    auto single = erection_plans(one.m);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].title, "PKG 12 A");

    // Only loose pieces: one plan, still "Whole model"; no pieces: none.
    TestModel loose_only;
    piece(loose_only, "B101");
    loose_only.finish();
    auto plans2 = erection_plans(loose_only.m);
    ASSERT_EQ(plans2.size(), 1u);
    EXPECT_EQ(plans2[0].title, "Whole model");
    TestModel empty;
    empty.object("x");
    empty.finish();
    EXPECT_TRUE(erection_plans(empty.m).empty());
    EXPECT_TRUE(build_erection_sequence(empty.m, {}).stages.empty());
}

// Package plans over a chain far deeper than real models: the package of every
// object is found in one pass, not by walking each object's ancestors.
TEST(ErectionPlans, DeepChainInsideAPackage) {
    TestModel t;
    uint32_t pkg = t.object("PKG 1");
    uint32_t o = pkg;
    for (int k = 0; k < 100000; ++k) o = t.object("link", o);
    uint32_t deep = piece(t, "B101", o);
    t.finish();
    auto plans = erection_plans(t.m);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].title, "PKG 1");
    ASSERT_EQ(plans[0].pieces.size(), 1u);
    EXPECT_EQ(plans[0].pieces[0].object, deep);
}

}  // namespace
}  // namespace kivoro::core
