/*
 * Works out the order in which marked beams and columns are erected, and hides what a given step
 * has not reached. Names are parsed into piece marks and tags into tiers; build_sequence then
 * gives objects their roles, sorts the pieces, cuts them into stages, joins the tagged objects to
 * those stages and records a placement for each object. These steps must run in that order, since
 * positions and stage ends exist only after sorting. apply_erection_step later needs just the
 * finished sequence and a visibility array.
 */
#include "kivoro/core/queries/erection.hpp"

#include <algorithm>
#include <set>

#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/model/visibility.hpp"

namespace kivoro::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Doubling the tier leaves room to rank the two kinds within it. The signed type keeps the
// subtraction from wrapping at tier 0.
int64_t stage_key(uint32_t tier, PieceKind kind) { return 2 * int64_t{tier} - static_cast<int64_t>(kind); }

// Pads to three digits, so 7 gives "B007" for a beam, while 1201 stays as it is.
std::string padded_mark(PieceKind kind, uint32_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return (kind == PieceKind::Beam ? "B" : "C") + digits;
}

std::string capitalised(std::string text) {
    // Only ASCII letters change; a text such as "11th beams" starts with a digit and passes
    // through.
    if (!text.empty() && is_lower(text[0])) text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

bool in_scope(const ErectionScope& scope, const std::optional<uint32_t>& package) {
    switch (scope.kind) {
    case ErectionScope::Package: return package && *package == scope.package;
    case ErectionScope::NoPackage: return !package;
    default: return true;
    }
}

}  // namespace

// Reads a mark such as "B203a-2": kind beam, number 203, tier 2, suffix "a", sub "2". The whole
// trimmed name has to fit the pattern, so "B12" and "B203 x" are refused.
std::optional<PieceMark> parse_piece_mark(std::string_view name) {
    const std::string text = unicode::trim(name);
    const std::string_view s = text;
    if (s.empty()) return std::nullopt;
    PieceMark mark;
    switch (s[0]) {
    case 'B':
    case 'b': mark.kind = PieceKind::Beam; break;
    case 'C':
    case 'c': mark.kind = PieceKind::Column; break;
    default: return std::nullopt;
    }
    size_t i = 1;
    while (i < s.size() && is_digit(s[i])) {
        // A long run of digits may wrap the unsigned number, which does no harm because the length
        // check after the loop refuses it.
        mark.number = mark.number * 10 + static_cast<uint32_t>(s[i] - '0');
        ++i;
    }
    // Three or four digits are accepted. The last two count within the tier, so 203 is tier 2 and
    // 1201 is tier 12.
    if (i - 1 < 3 || i - 1 > 4) return std::nullopt;
    mark.tier = mark.number / 100;
    size_t suffix_start = i;
    while (i < s.size() && is_lower(s[i])) ++i;
    // The suffix is optional, at most two letters, and lower case only, although the leading
    // letter may be either case.
    if (i - suffix_start > 2) return std::nullopt;
    mark.suffix = std::string(s.substr(suffix_start, i - suffix_start));
    if (i < s.size()) {
        if (s[i] != '-') return std::nullopt;
        std::string_view sub = s.substr(i + 1);
        // After the dash, one to eight ASCII letters or digits must fill the rest of the name.
        if (sub.empty() || sub.size() > 8 || !std::all_of(sub.begin(), sub.end(), is_alnum)) return std::nullopt;
        mark.sub = std::string(sub);
    }
    return mark;
}

// Finds the marker anywhere in the tag name and in any case, but the one or two digits after it
// must end the name: "Level S_B:12" is beam tier 12, while "s_b:2 x" gives nothing.
std::optional<std::pair<PieceKind, uint32_t>> parse_tier_tag(std::string_view tag_name) {
    const std::string s = ascii_lower(unicode::trim(tag_name));
    size_t b = s.find("s_b:"), c = s.find("s_c:");
    // A marker that is absent yields npos, the largest value, so the minimum picks the earlier
    // marker that is there and is npos only if both are absent.
    size_t p = std::min(b, c);
    if (p == std::string::npos) return std::nullopt;
    PieceKind kind = p == b ? PieceKind::Beam : PieceKind::Column;
    std::string_view digits = std::string_view(s).substr(p + 4);
    if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), is_digit))
        return std::nullopt;
    uint32_t tier = 0;
    for (char d : digits) tier = tier * 10 + static_cast<uint32_t>(d - '0');
    return std::pair<PieceKind, uint32_t>{kind, tier};
}

std::string ordinal_word(uint32_t n) {
    static const char* const kWords[] = {"first", "second",  "third",  "fourth", "fifth",
                                         "sixth", "seventh", "eighth", "ninth",  "tenth"};
    if (n >= 1 && n <= 10) return kWords[n - 1];
    const char* ending = "th";
    // 11, 12 and 13 take "th" in every hundred: 21 gives "21st" but 112 gives "112th".
    uint32_t h = n % 100;
    if (h != 11 && h != 12 && h != 13) {
        switch (n % 10) {
        case 1: ending = "st"; break;
        case 2: ending = "nd"; break;
        case 3: ending = "rd"; break;
        default: break;
        }
    }
    return std::to_string(n) + ending;
}

std::string erection_stage_name(const ErectionStage& stage) {
    if (stage.kind == PieceKind::Beam) {
        if (stage.tier == 0) return "Beams before the first columns";
        return capitalised(ordinal_word(stage.tier) + " beams");
    }
    // Column tiers are named from zero and beam tiers from one, so tier 0 columns and tier 1 beams
    // are both called "First".
    return capitalised(ordinal_word(stage.tier + 1) + " columns");
}

std::string erection_stage_range(const ErectionSequence& sequence, size_t stage) {
    const ErectionStage& st = sequence.stages[stage];
    // The stage must hold at least one piece, otherwise these starting values would be printed.
    // order_into_stages opens a stage only for a piece, so its stages meet this.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (uint64_t p = st.first; p < st.end; ++p) {
        lo = std::min(lo, sequence.pieces[p].mark.number);
        hi = std::max(hi, sequence.pieces[p].mark.number);
    }
    // Pieces that differ only in suffix or sub share one number, so the stage shows a single mark
    // rather than a range.
    if (lo == hi) return padded_mark(st.kind, lo);
    return padded_mark(st.kind, lo) + " - " + padded_mark(st.kind, hi);
}

// Rebuilds the text of a mark in a uniform form: "b203a-2" is shown as "B203a-2".
std::string piece_label(const PieceMark& mark) {
    std::string label = padded_mark(mark.kind, mark.number) + mark.suffix;
    if (!mark.sub.empty()) label += "-" + mark.sub;
    return label;
}

namespace {

// Marks an object that joined no stage; it cannot clash with a real stage index.
constexpr uint32_t kNoStage = UINT32_MAX;

// What each object is to the sequence: part of a marked piece, attached to a
// tier-tagged object, or neither; `owner` is that piece or tagged object.
struct Roles {
    enum class Item : uint8_t { None, Piece, Attached };
    struct Tagged {
        uint32_t object;
        PieceKind kind;
        uint32_t tier;
    };
    // `item` and `owner` run parallel to the model's objects, and an owner means something only
    // where the item is not None. `tagged` lists just the objects that carry the tier tag
    // themselves, not those below them.
    std::vector<Item> item;
    std::vector<uint32_t> owner;
    std::vector<Tagged> tagged;
};

// The marked pieces in scope go into `pieces` in model order; below a piece
// everything is the piece's, below a tier-tagged object everything unmarked is
// attached to it.
Roles classify_objects(const ModelTables& model, ErectionScope scope,
                       const std::vector<std::optional<uint32_t>>& package, std::vector<ErectionPiece>& pieces) {
    using Item = Roles::Item;
    const auto n = static_cast<uint32_t>(model.objects.size());
    Roles r{std::vector<Item>(n, Item::None), std::vector<uint32_t>(n, 0), {}};
    for (uint32_t o = 0; o < n; ++o) {
        const ModelObject& obj = model.objects[o];
        const std::optional<uint32_t> parent = obj.parent;
        // Roles pass down in one sweep, which relies on a parent having a lower index than its
        // children; a parent not yet visited would still read as None. A mark on an object below a
        // piece is not looked at.
        if (parent && r.item[*parent] == Item::Piece) {
            r.item[o] = Item::Piece;
            r.owner[o] = r.owner[*parent];
            continue;
        }
        std::optional<PieceMark> mark;
        if (obj.info) {
            // The instance name goes first, then the definition name, then the object's own name,
            // so a mark on one instance overrides that of its definition.
            mark = parse_piece_mark(obj.info->instance_name);
            if (!mark) mark = parse_piece_mark(obj.info->definition_name);
        }
        if (!mark) mark = parse_piece_mark(obj.name);
        if (mark) {
            if (in_scope(scope, package[o])) {
                r.item[o] = Item::Piece;
                r.owner[o] = o;
                pieces.push_back({o, *mark});
            }
            // A marked object outside the scope takes no role at all, not even that of an attached
            // parent. Its children are then judged on their own names and tags.
            continue;
        }
        // Checked before the object's own tag, so a tagged object below another tagged one stays
        // with the upper one.
        if (parent && r.item[*parent] == Item::Attached) {
            r.item[o] = Item::Attached;
            r.owner[o] = r.owner[*parent];
            continue;
        }
        // An index past the tag table means there is no tag to read.
        if (obj.tag >= model.tags.size()) continue;
        if (auto tier = parse_tier_tag(model.tags[obj.tag].name); tier && in_scope(scope, package[o])) {
            r.item[o] = Item::Attached;
            r.owner[o] = o;
            r.tagged.push_back({o, tier->first, tier->second});
        }
    }
    return r;
}

// Sorts the pieces by stage, number, suffix and object, and cuts them into stages.
void order_into_stages(ErectionSequence& seq) {
    // The sub part of a mark is not compared, so pieces that differ only in it fall back to object
    // order.
    std::stable_sort(seq.pieces.begin(), seq.pieces.end(), [](const ErectionPiece& a, const ErectionPiece& b) {
        int64_t ka = stage_key(a.mark.tier, a.mark.kind), kb = stage_key(b.mark.tier, b.mark.kind);
        if (ka != kb) return ka < kb;
        if (a.mark.number != b.mark.number) return a.mark.number < b.mark.number;
        if (a.mark.suffix != b.mark.suffix) return a.mark.suffix < b.mark.suffix;
        return a.object < b.object;
    });
    for (uint64_t p = 0; p < seq.pieces.size(); ++p) {
        const PieceMark& m = seq.pieces[p].mark;
        // Sorting has put equal stage keys side by side, so a change of key is enough to open a
        // new stage, and no stage is empty.
        if (seq.stages.empty() ||
            stage_key(seq.stages.back().tier, seq.stages.back().kind) != stage_key(m.tier, m.kind))
            seq.stages.push_back({p, p, 0, m.tier, m.kind});
        seq.stages.back().end = p + 1;
    }
    // The ends rise strictly, which lets a binary search turn a piece position into its stage.
    for (const auto& st : seq.stages) seq.stage_ends.push_back(st.end);
}

// The stage each tier-tagged object joins (kNoStage without a stage of its
// tier and kind), counted into the stage's `attached`.
std::vector<uint32_t> join_tagged(ErectionSequence& seq, const std::vector<Roles::Tagged>& tagged, uint32_t n) {
    std::vector<uint32_t> joined(n, kNoStage);
    for (const Roles::Tagged& t : tagged) {
        for (uint32_t s = 0; s < seq.stages.size(); ++s) {
            if (stage_key(seq.stages[s].tier, seq.stages[s].kind) == stage_key(t.tier, t.kind)) {
                // Only the tagged object itself gets an entry. Objects below it reach the stage
                // through their owner.
                joined[t.object] = s;
                ++seq.stages[s].attached;
                break;
            }
        }
    }
    return joined;
}

// Every object's placement, and whether it lies outside the scope's package.
void place_objects(ErectionSequence& seq, const Roles& roles, const std::vector<uint32_t>& joined, ErectionScope scope,
                   const std::vector<std::optional<uint32_t>>& package) {
    using Item = Roles::Item;
    const auto n = static_cast<uint32_t>(roles.item.size());
    std::vector<uint32_t> position(n, 0);
    // Valid only once the pieces are sorted. Parts of a piece look up their owner here, so they
    // share its position and appear together with it.
    for (uint32_t p = 0; p < seq.pieces.size(); ++p) position[seq.pieces[p].object] = p;
    seq.placements.resize(n);
    seq.out_of_scope.assign(n, 0);
    for (uint32_t o = 0; o < n; ++o) {
        ErectionPlacement& pl = seq.placements[o];
        const uint32_t owner = roles.owner[o];
        if (roles.item[o] == Item::Piece) {
            pl.kind = PlacementKind::Piece;
            pl.position = position[owner];
            // The first end greater than the position belongs to the piece's stage: with ends 3
            // and 5, position 2 is in stage 0 and position 3 in stage 1.
            pl.stage = static_cast<uint32_t>(
                std::upper_bound(seq.stage_ends.begin(), seq.stage_ends.end(), uint64_t{pl.position}) -
                seq.stage_ends.begin());
        } else if (roles.item[o] == Item::Attached && joined[owner] != kNoStage) {
            pl.kind = PlacementKind::Attached;
            pl.stage = joined[owner];
        }
        // An object in no package is not marked, even when the scope is one package. The test for
        // the whole model is needed because erection_plans passes real packages for that scope as
        // well.
        if (scope.kind != ErectionScope::WholeModel && package[o] &&
            (scope.kind == ErectionScope::NoPackage || *package[o] != scope.package)) {
            seq.out_of_scope[o] = 1;
            seq.any_out_of_scope = true;
        }
    }
}

// The sequence for `scope`, given the enclosing package of every object.
ErectionSequence build_sequence(const ModelTables& model, ErectionScope scope,
                                const std::vector<std::optional<uint32_t>>& package) {
    const auto n = static_cast<uint32_t>(model.objects.size());
    ErectionSequence seq;
    seq.scope = scope;
    const Roles roles = classify_objects(model, scope, package, seq.pieces);
    order_into_stages(seq);
    const std::vector<uint32_t> joined = join_tagged(seq, roles.tagged, n);
    place_objects(seq, roles, joined, scope, package);
    if (scope.kind == ErectionScope::Package) {
        std::string label = object_label(model, scope.package);
        // Falls back to the plain object label when no package label can be made from it.
        seq.title = package_label(label).value_or(label);
    } else {
        seq.title = "Whole model";
    }
    return seq;
}

}  // namespace

ErectionSequence build_erection_sequence(const ModelTables& model, ErectionScope scope) {
    // The whole model needs no packages, so an empty entry for each object saves finding them.
    if (scope.kind == ErectionScope::WholeModel)
        return build_sequence(model, scope, std::vector<std::optional<uint32_t>>(model.objects.size()));
    return build_sequence(model, scope, enclosing_packages(model));
}

// Returns one plan for each package that holds marked pieces, then one for the pieces in no
// package. A model without marked pieces gives an empty list.
std::vector<ErectionSequence> erection_plans(const ModelTables& model) {
    std::vector<ErectionSequence> plans;
    // One pass finds every object's package; each plan reuses it.
    const std::vector<std::optional<uint32_t>> package = enclosing_packages(model);
    // Built only to learn which packages hold pieces; it is not returned itself. The set drops
    // repeats and puts the packages in ascending order.
    ErectionSequence whole = build_sequence(model, {}, package);
    std::set<uint32_t> packages;
    bool loose = false;
    for (const auto& piece : whole.pieces) {
        if (package[piece.object]) packages.insert(*package[piece.object]);
        else loose = true;
    }
    for (uint32_t pkg : packages) plans.push_back(build_sequence(model, {ErectionScope::Package, pkg}, package));
    if (loose) plans.push_back(build_sequence(model, {ErectionScope::NoPackage, 0}, package));
    // The plan for loose pieces was pushed last, so it is the one renamed. When it stands alone it
    // keeps the title "Whole model".
    if (plans.size() > 1 && loose) plans.back().title = "Not in a package";
    return plans;
}

// The step is the number of pieces already standing. This function only clears flags and sets
// none, so `visible` has to be filled anew before each step.
void apply_erection_step(const ErectionSequence& sequence, const ErectionView& view, std::span<uint8_t> visible) {
    const uint64_t n = sequence.pieces.size();
    const uint64_t a = view.step;
    const bool only_current = view.current_stage_only != 0;
    const bool hide_other = view.hide_out_of_scope != 0 && sequence.any_out_of_scope;
    std::optional<uint64_t> current;
    if (a >= 1 && n >= 1) {
        // A step past the end counts as the last piece. With stage ends 3 and 5, step 4 looks at
        // position 3 and makes stage 1 the current one.
        uint64_t pos = std::min(a, n) - 1;
        current = static_cast<uint64_t>(std::upper_bound(sequence.stage_ends.begin(), sequence.stage_ends.end(), pos) -
                                        sequence.stage_ends.begin());
    }
    // Objects beyond the shorter of the two arrays are left alone.
    const size_t count = std::min(visible.size(), sequence.placements.size());
    for (size_t o = 0; o < count; ++o) {
        if (visible[o] != 1) continue;
        const ErectionPlacement& pl = sequence.placements[o];
        bool hide = false;
        if (pl.kind != PlacementKind::None) {
            // At step 0 there is no current stage, so this option hides every placed object.
            if (only_current && (!current || pl.stage != *current)) hide = true;
            if (pl.kind == PlacementKind::Piece && pl.position >= a) hide = true;
            // Attached objects wait until their whole stage stands: with stage ends 3 and 5, those
            // of stage 1 appear at step 5, not at step 4.
            if (pl.kind == PlacementKind::Attached && a < sequence.stage_ends[pl.stage]) hide = true;
        }
        // Applies to objects without a placement too, which the step itself does not hide.
        if (hide_other && sequence.out_of_scope[o] == 1) hide = true;
        if (hide) visible[o] = 0;
    }
}

}  // namespace kivoro::core
