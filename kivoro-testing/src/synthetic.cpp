// A steel frame made the way the SketchUp reader fills the builder: the same
// calling order, the same conventions for names, tags, dictionaries and
// per-scene flags, with geometry built from a few primitive shapes.
#include "kivoro/testing/synthetic.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kivoro/core/model/builder.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/vec.hpp"

namespace kivoro::core {
namespace {

using D3 = std::array<double, 3>;

using vec::cross;
using vec::dot;

// D3 is only an alias of std::array, which has no arithmetic, so these operators forward to vec
// and let the geometry below read as formulas.
D3 operator+(const D3& a, const D3& b) { return vec::add(a, b); }
D3 operator-(const D3& a, const D3& b) { return vec::sub(a, b); }
D3 operator*(const D3& a, double k) { return vec::scale(a, k); }
// The vector must not have zero length: the division would fill the result with NaN.
D3 unit(const D3& a) { return a * (1.0 / vec::length(a)); }

constexpr double kPi = 3.14159265358979323846;

// Deterministic generator (splitmix64).
struct Rng {
    // Moves on by a fixed step at each draw, so every value depends on how many draws came before
    // it. An extra draw anywhere changes the beam sections and stock lengths chosen after it.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits, as many as a double holds exactly, become a fraction from 0 up to but not
    // including 1. A fraction of 0.5 between 5 and 7 gives 6.
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// A local frame: point o, axis u (length direction), v and w across.
struct Frame {
    // The axes must be perpendicular unit vectors: at() then takes its arguments in metres, and
    // box and extrude_i can use the axes directly as face normals.
    D3 o, u, v, w;
    D3 at(double a, double b, double c) const { return o + u * a + v * b + w * c; }
};

struct ISection {
    const char* name;
    // All in metres. Depth and width are overall sizes, flange and web are thicknesses.
    double depth, width, flange, web;
};
constexpr ISection kColumnSection{"W10x33", 0.247, 0.202, 0.011, 0.0074};
constexpr ISection kBeamSections[] = {{"W12x26", 0.310, 0.165, 0.0097, 0.0058},
                                      {"W14x30", 0.351, 0.171, 0.0098, 0.0069},
                                      {"W16x31", 0.403, 0.140, 0.0112, 0.0070}};
constexpr ISection kStockSection{"W8x18", 0.207, 0.133, 0.0084, 0.0058};

constexpr double kBayX = 6.0, kBayY = 5.0, kStorey = 4.0;
constexpr double kPlate = 0.02;      // base plate thickness
constexpr double kEndPlate = 0.012;  // beam end plate thickness
// Smaller than the 0.0121 m from the centre of a bolt head to its flat sides, so the head covers
// the ring on its own face of the plate.
constexpr double kHoleRadius = 0.0103;

// Without a precision, to_chars writes the shortest digits that read back as the same float, with
// no exponent and no locale: 12.0f gives "12", 2.5f gives "2.5". The longest float in this form
// fits the 64 bytes.
std::string format_f32(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string triple_text(const Vec3& v) { return format_f32(v[0]) + " " + format_f32(v[1]) + " " + format_f32(v[2]); }

AttributeEntry text_entry(std::string key, std::string value) {
    return AttributeEntry{std::move(key), "String", std::move(value)};
}

// Takes the list by value so callers can move theirs in. Only the dictionary names change:
// "Gravlok" becomes "Instance::Gravlok", its entries stay as they are.
std::vector<AttributeDictionary> prefixed(const std::string& prefix, std::vector<AttributeDictionary> dicts) {
    for (auto& d : dicts) d.name = prefix + d.name;
    return dicts;
}

// Holds everything one frame needs while it is being built: the builder, the tag and material
// handles, and the effective tag of each object added so far. An instance serves for one build(),
// which moves the builder's content out at the end.
class FrameWriter {
public:
    // The added 7 keeps seed 0 from starting the generator at state 0. Fewer than 3 round segments
    // are raised to 3, the least that closes a ring. The circle is computed once here and scaled
    // for each hole and grid bubble.
    explicit FrameWriter(const SyntheticOptions& o) : opt_(o), rng_{o.seed * 0x2545F4914F6CDD1Dull + 7} {
        uint32_t n = std::max<uint32_t>(o.round_segments, 3);
        for (uint32_t k = 0; k < n; ++k) {
            double t = 2 * kPi * k / n;
            unit_circle_.push_back({std::cos(t), std::sin(t)});
        }
    }

    ModelTables build();

private:
    // Set textured before adding faces, because vertex() reads it for each vertex as it is added.
    // The indices come in threes, one triangle each.
    struct Mesh {
        bool textured = false;
        std::vector<ModelVertex> vertices;
        std::vector<uint32_t> indices;
    };
    using Points = std::vector<Vec3>;

    // Subtracts the origin in double and narrows to float only afterwards, so the small
    // differences keep their precision. All positions handed to the builder go through here, which
    // is why origin_ must be set before any geometry or camera.
    Vec3 rel(const D3& world) const {
        return {static_cast<float>(world[0] - origin_[0]), static_cast<float>(world[1] - origin_[1]),
                static_cast<float>(world[2] - origin_[2])};
    }
    // Directions have no position, so the origin is not subtracted.
    static Vec3 dir(const D3& d) {
        return {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
    }

    // Geometry primitives; every face is wound counter-clockwise seen from `normal`.
    void vertex(Mesh& m, const D3& p, const D3& normal);
    void polygon(Mesh& m, const std::vector<D3>& corners, const std::vector<std::array<int, 3>>& triangles,
                 const D3& normal);
    // The corners must go round the outline, since the quad is split along the diagonal from a to
    // c. Either sense will do, as polygon() corrects the winding.
    void quad(Mesh& m, const D3& a, const D3& b, const D3& c, const D3& d, const D3& normal) {
        polygon(m, {a, b, c, d}, {{{0, 1, 2}}, {{0, 2, 3}}}, normal);
    }
    // Each segment is two points of its own; neighbouring segments repeat the point they share.
    void edge(Points& p, const D3& a, const D3& b) {
        p.push_back(rel(a));
        p.push_back(rel(b));
    }
    void box(Mesh& m, Points* edges, const Frame& f, const D3& lo, const D3& hi);
    void extrude_i(Mesh& m, Points& edges, const Frame& f, const ISection& s, double length);
    void hex_head(Mesh& m, const D3& centre, const D3& axis, const D3& across, double radius, double height);
    void circle(Points& p, const D3& centre, const D3& a, const D3& b, double radius);

    // Objects, as the reader adds them.
    uint32_t group(const std::string& name, uint32_t parent, uint32_t tag, std::vector<AttributeDictionary> dicts,
                   const PerScene& hidden);
    uint32_t instance(const std::string& instance_name, const std::string& definition_name, uint32_t parent,
                      uint32_t tag, std::vector<AttributeDictionary> instance_dicts,
                      std::vector<AttributeDictionary> definition_dicts, const PerScene& hidden);
    // An untagged object takes its parent's effective tag. That one was resolved when the parent
    // was added, so a single lookup covers any depth: the untagged "Body" of a column resolves to
    // the columns' tag.
    uint32_t effective(uint32_t tag, uint32_t parent) const { return tag == untagged_ ? effective_[parent] : tag; }
    // add_tag_objects, keeping track of the holders it adds.
    void tag_objects(uint32_t container, TagGeometry&& g) {
        std::set<uint32_t> tags;
        for (const auto& e : g.meshes) tags.insert(e.first.first);
        for (const auto& e : g.points) tags.insert(e.first);
        b_->add_tag_objects(container, effective_[container], std::move(g));
        effective_.insert(effective_.end(), tags.begin(), tags.end());
    }
    // The object must already be in effective_, so add it through group(), instance() or
    // tag_objects() first. The mesh is emptied into the builder.
    void part(uint32_t object, uint32_t material, Mesh&& m) {
        b_->add_part(object, material, effective_[object], std::move(m.vertices), std::move(m.indices));
    }

    // Pieces of the frame.
    void scenes_and_cameras();
    void materials();
    void tags();
    void site();
    void grid();
    void compass();
    void foundations();
    void cladding();
    void construction_box();
    void column(uint32_t parent, const std::string& mark, const D3& base, double height);
    void beam(uint32_t parent, const std::string& instance_name, const std::string& definition_name,
              std::vector<AttributeDictionary> definition_dicts, uint32_t tag, const ISection& s, const D3& start,
              const D3& end, bool field_weld);
    void plate(uint32_t parent, const std::string& name, const Frame& f, const D3& lo, const D3& hi,
               const std::vector<std::array<double, 2>>& holes, double bolt_side);
    void center_line(uint32_t member, const D3& a, const D3& b);
    void dimensions();

    // Ground point of a grid crossing in SketchUp coordinates, before the origin is subtracted: ix
    // 2, iy 1 gives x 30.48 + 12 = 42.48 and y 15.24 + 5 = 20.24.
    D3 column_point(uint32_t ix, uint32_t iy) const {
        return {corner_[0] + ix * kBayX, corner_[1] + iy * kBayY, corner_[2]};
    }
    // Groups, instances and dimensions draw from the same counter, so no two of them share an id.
    // The ids follow the order of the calls, starting at 1001.
    std::string next_id() { return std::to_string(persistent_id_++); }
    // The function is a static, so the reference stays valid after the call. A result of 0 means
    // not hidden.
    static const PerScene& never() {
        static const PerScene f = [](uint64_t) -> uint8_t { return 0; };
        return f;
    }

    // Only a reference: the caller's options must outlive the writer.
    const SyntheticOptions& opt_;
    Rng rng_;
    // Null until build() creates it; the methods that add objects, materials or tags need it.
    std::unique_ptr<ModelBuilder> b_;
    // Entry 0 is the model without a scene; the scenes themselves start at 1. Visibility and
    // cameras are chosen by comparing these names.
    std::vector<std::string> scene_names_;
    // Indexed by the builder's object number, so every added object must push exactly one entry. A
    // missed push would shift the tags of all later objects.
    std::vector<uint32_t> effective_;                 // per object, as added
    std::vector<std::array<double, 2>> unit_circle_;  // cos, sin of each hole-ring vertex
    D3 corner_{30.48, 15.24, 0.0};                    // SketchUp position of grid A/1, metres
    // Subtracted by rel(); build() sets it before the first position is converted.
    DVec3 origin_{};
    double width_ = 0, depth_ = 0, height_ = 0;
    uint64_t persistent_id_ = 1001;

    // Handles from intern_tag. untagged_ must be set before the first group or instance, because
    // effective() compares against it.
    uint32_t untagged_ = 0, t_columns_ = 0, t_beams_ = 0, t_plates_ = 0, t_holes_ = 0, t_bolts_ = 0, t_center_ = 0,
             t_grid_ = 0, t_site_ = 0, t_concrete_ = 0, t_cladding_ = 0, t_dims_ = 0, t_clips_ = 0, t_welds_ = 0;
    uint32_t m_steel_ = 0, m_primer_ = 0, m_galv_ = 0, m_glass_ = 0, m_concrete_ = 0;
};

void FrameWriter::vertex(Mesh& m, const D3& p, const D3& normal) {
    ModelVertex v;
    v.position = rel(p);
    v.normal = dir(normal);
    if (m.textured) {
        // One texture tile per metre, projected along the face's main axis.
        const Vec3& q = v.position;
        // The 0.5 limit tells the face directions apart, as the textured pads have normals of 0 or
        // ±1 per axis. An upward face at x 2.25, y 0.5 gets uv 2.25, 0.5; the second coordinate
        // runs against the axis.
        if (std::abs(normal[2]) > 0.5) v.uv = {q[0], 1.0f - q[1]};
        else if (std::abs(normal[0]) > 0.5) v.uv = {q[1], 1.0f - q[2]};
        else v.uv = {q[0], 1.0f - q[2]};
    }
    m.vertices.push_back(v);
}

// Each call adds its own copies of the corners, so every vertex carries the flat normal of its
// face and nothing is shared across an edge. The triangles name positions in `corners`, not in the
// mesh.
void FrameWriter::polygon(Mesh& m, const std::vector<D3>& corners, const std::vector<std::array<int, 3>>& triangles,
                          const D3& normal) {
    // Taken before the corners are appended: with 8 vertices already in the mesh, triangle 0, 2, 3
    // is stored as 8, 10, 11.
    auto base = static_cast<uint32_t>(m.vertices.size());
    for (const D3& c : corners) vertex(m, c, normal);
    for (const auto& t : triangles) {
        const D3 &a = corners[t[0]], &b = corners[t[1]], &c = corners[t[2]];
        // A negative product means the corners run clockwise as seen from the normal, so the last
        // two are swapped. With a at the origin, b on +y, c on +x and the normal +z, the cross
        // product is -z, and a, c, b is stored.
        bool flip = dot(cross(b - a, c - a), normal) < 0;
        m.indices.push_back(base + t[0]);
        m.indices.push_back(base + (flip ? t[2] : t[1]));
        m.indices.push_back(base + (flip ? t[1] : t[2]));
    }
}

void FrameWriter::box(Mesh& m, Points* edges, const Frame& f, const D3& lo, const D3& hi) {
    // Bit 0 of the corner number chooses the u side, bit 1 the v side and bit 2 the w side. Corner
    // 5, binary 101, is hi in u, lo in v and hi in w.
    auto c = [&](int i) { return f.at(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]); };
    // Each face lists its corners so that neighbours differ in one bit, which walks round the
    // outline; 0, 2, 4, 6 would cross over itself. The normals are the frame's own axes.
    quad(m, c(0), c(2), c(6), c(4), f.u * -1.0);
    quad(m, c(1), c(3), c(7), c(5), f.u);
    quad(m, c(0), c(1), c(5), c(4), f.v * -1.0);
    quad(m, c(2), c(3), c(7), c(6), f.v);
    quad(m, c(0), c(1), c(3), c(2), f.w * -1.0);
    quad(m, c(4), c(5), c(7), c(6), f.w);
    // Without an edge list only the faces are made, as for the weld marker.
    if (!edges) return;
    // Joins each corner to those with one more bit set, so each of the 12 edges appears once and
    // not once from either end.
    for (int i = 0; i < 8; ++i)
        for (int bit : {1, 2, 4})
            if (!(i & bit)) edge(*edges, c(i), c(i | bit));
}

// An I-section along f.u from 0 to `length`; depth along f.w, flanges along f.v.
void FrameWriter::extrude_i(Mesh& m, Points& edges, const Frame& f, const ISection& s, double length) {
    // Depth, width and web are halved because the section is centred on the axis; the flange keeps
    // its full thickness. For W12x26, d is 0.155 and the inner flange faces lie at ±0.1453.
    const double d = s.depth / 2, b = s.width / 2, tf = s.flange, tw = s.web / 2;
    const std::array<std::array<double, 2>, 12> profile = {{{-b, -d},
                                                            {b, -d},
                                                            {b, -d + tf},
                                                            {tw, -d + tf},
                                                            {tw, d - tf},
                                                            {b, d - tf},
                                                            {b, d},
                                                            {-b, d},
                                                            {-b, d - tf},
                                                            {-tw, d - tf},
                                                            {-tw, -d + tf},
                                                            {-b, -d + tf}}};
    // The outline is not convex, so a fan from one corner would cover area outside it. Four
    // triangles fill the flange at -w, two the web and four the flange at +w. The numbers are
    // places in `profile`, so the two must change together.
    static const std::vector<std::array<int, 3>> cap = {{0, 1, 2},  {0, 2, 3}, {0, 3, 10}, {0, 10, 11}, {10, 3, 4},
                                                        {10, 4, 9}, {7, 8, 9}, {7, 9, 4},  {7, 4, 5},   {7, 5, 6}};
    std::vector<D3> start, end;
    for (const auto& p : profile) {
        start.push_back(f.at(0, p[0], p[1]));
        end.push_back(f.at(length, p[0], p[1]));
    }
    polygon(m, start, cap, f.u * -1.0);
    polygon(m, end, cap, f.u);
    for (int k = 0; k < 12; ++k) {
        int n = (k + 1) % 12;
        // The profile runs counter-clockwise in (v, w): the outward normal of
        // an edge is its direction turned a quarter clockwise.
        double ev = profile[n][0] - profile[k][0], ew = profile[n][1] - profile[k][1];
        // The first edge runs along +v, so ev is the full width and ew is 0, which leaves -w: the
        // outer face of the flange at -w points away from the section.
        D3 normal = unit(f.v * ew + f.w * -ev);
        // The sides add 24 triangles to the 20 of the two caps, 44 in all, and the outline has 36
        // edges.
        quad(m, start[k], start[n], end[n], end[k], normal);
        edge(edges, start[k], start[n]);
        edge(edges, end[k], end[n]);
        edge(edges, start[k], end[k]);
    }
}

// `axis` must be a unit vector and `across` perpendicular to it, otherwise the hexagon is skewed
// and the height is off. `centre` lies on the face the head sits on, `radius` reaches to the
// corners, and the head grows along `axis`.
void FrameWriter::hex_head(Mesh& m, const D3& centre, const D3& axis, const D3& across, double radius, double height) {
    D3 a = unit(across), c = cross(axis, a);
    std::vector<D3> low, high;
    for (int k = 0; k < 6; ++k) {
        double t = k * kPi / 3;
        D3 p = centre + a * (radius * std::cos(t)) + c * (radius * std::sin(t));
        low.push_back(p);
        high.push_back(p + axis * height);
    }
    // The hexagon is convex, so a fan from corner 0 covers it with four triangles.
    static const std::vector<std::array<int, 3>> hex = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}};
    polygon(m, low, hex, axis * -1.0);
    polygon(m, high, hex, axis);
    for (int k = 0; k < 6; ++k) {
        int n = (k + 1) % 6;
        // A side faces halfway between its two corners: side 0, between 0 and 60 degrees, has its
        // normal at 30 degrees.
        double mid = (k + 0.5) * kPi / 3;
        quad(m, low[k], low[n], high[n], high[k], a * std::cos(mid) + c * std::sin(mid));
    }
}

// A ring of `round_segments` edges whose end points are shared exactly.
void FrameWriter::circle(Points& p, const D3& centre, const D3& a, const D3& b, double radius) {
    const auto n = static_cast<uint32_t>(unit_circle_.size());
    std::vector<Vec3> ring;
    ring.reserve(n);
    // Each point is converted to float once and then used by both segments that meet there; `a`
    // and `b` must be perpendicular unit vectors for a true circle.
    for (const auto& [c, s] : unit_circle_) ring.push_back(rel(centre + a * (radius * c) + b * (radius * s)));
    for (uint32_t k = 0; k < n; ++k) {
        p.push_back(ring[k]);
        // The remainder closes the ring: with 12 points, the last segment runs from point 11 back
        // to point 0.
        p.push_back(ring[(k + 1) % n]);
    }
}

// Gives the builder both the object's own tag and the one it resolves to, and shows an empty name
// as "Group". The parent must have been added before, since its effective tag is looked up here.
uint32_t FrameWriter::group(const std::string& name, uint32_t parent, uint32_t tag,
                            std::vector<AttributeDictionary> dicts, const PerScene& hidden) {
    uint32_t eff = effective(tag, parent);
    std::string shown_name = name.empty() ? "Group" : name;
    NodeInfo info{next_id(), "Group", shown_name, "Group", b_->tags()[eff].name, std::move(dicts)};
    uint32_t i = b_->add_object(shown_name, ObjectKind::Group, parent, tag, eff, std::move(info), hidden);
    // Pushed together with add_object so that place i of the list belongs to object i.
    effective_.push_back(eff);
    return i;
}

// Joins the dictionaries of the instance and its definition into one list, kept apart by their
// prefixes. The shown name falls back from instance to definition to "Component", while the node
// info keeps the instance name even when it is empty. The unnamed clips are therefore shown as
// "L3x3 Clip".
uint32_t FrameWriter::instance(const std::string& instance_name, const std::string& definition_name, uint32_t parent,
                               uint32_t tag, std::vector<AttributeDictionary> instance_dicts,
                               std::vector<AttributeDictionary> definition_dicts, const PerScene& hidden) {
    uint32_t eff = effective(tag, parent);
    std::string name = !instance_name.empty()     ? instance_name
                       : !definition_name.empty() ? definition_name
                                                  : "Component";
    std::vector<AttributeDictionary> dicts = prefixed("Instance::", std::move(instance_dicts));
    for (auto& d : prefixed("Definition::", std::move(definition_dicts))) dicts.push_back(std::move(d));
    NodeInfo info{next_id(),       "ComponentInstance",  instance_name,
                  definition_name, b_->tags()[eff].name, std::move(dicts)};
    uint32_t i = b_->add_object(name, ObjectKind::ComponentInstance, parent, tag, eff, std::move(info), hidden);
    effective_.push_back(eff);
    return i;
}

// Fills in the names only; build() places the cameras. The last scene is always "Kivoro": with 7
// scenes the names are Model, the five roles, "Scene 6" and "Kivoro", and with 1 scene just Model
// and "Kivoro". Renaming a role also means changing the comparisons in tags(), cladding(),
// dimensions() and build().
void FrameWriter::scenes_and_cameras() {
    static const char* const roles[] = {"Overview", "Steel only", "Plan", "South elevation", "East elevation"};
    scene_names_ = {"Model"};
    for (uint32_t i = 1; i <= opt_.scenes; ++i)
        scene_names_.push_back(i == opt_.scenes           ? "Kivoro"
                               : i - 1 < std::size(roles) ? roles[i - 1]
                                                          : "Scene " + std::to_string(i));
}

void FrameWriter::materials() {
    // Has to be the first material added, because construction_box() refers to it as 0.
    b_->add_material(Material{"SketchUp Default", {0.72f, 0.74f, 0.78f, 1.0f}, std::nullopt});
    m_steel_ = b_->add_material(Material{"Steel Grey", {0.50f, 0.52f, 0.55f, 1.0f}, std::nullopt});
    m_primer_ = b_->add_material(Material{"Primer Red", {0.62f, 0.21f, 0.16f, 1.0f}, std::nullopt});
    m_galv_ = b_->add_material(Material{"Galvanised", {0.80f, 0.80f, 0.82f, 1.0f}, std::nullopt});
    m_glass_ = b_->add_material(Material{"Glass", {0.60f, 0.80f, 0.90f, 0.35f}, std::nullopt});
    std::optional<uint32_t> texture;
    // The pixels use 1024 draws from the shared generator, so switching the texture off also
    // changes which beam sections are chosen later.
    if (opt_.texture) {
        Texture t{32, 32, {}};
        t.rgba.reserve(32 * 32 * 4);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                // Base 150, noise of 0 to 39 and 10 more on every other 8-pixel square give 150 to
                // 199, so neither the grey nor the blue 8 below it leaves the byte range. Pixel x
                // 8, y 0 lies on a lighter square.
                auto grey = static_cast<uint8_t>(150 + rng_.next() % 40 + ((x / 8 + y / 8) % 2) * 10);
                t.rgba.insert(t.rgba.end(), {grey, grey, static_cast<uint8_t>(grey - 8), 255});
            }
        texture = b_->add_texture(std::move(t));
    }
    m_concrete_ = b_->add_material(Material{"Concrete", {0.66f, 0.65f, 0.62f, 1.0f}, texture});
}

// Needs the scene names, so it runs after scenes_and_cameras(). The names passed here are also the
// ones the hiding rules compare.
void FrameWriter::tags() {
    auto tag = [&](const std::string& name, std::optional<Vec3> color) {
        // Which scenes show this tag, as the SketchUp pages store it.
        std::vector<uint8_t> shown(scene_names_.size(), 1);
        // Starts at 1, so each tag stays shown in entry 0, the model without a scene.
        for (uint64_t s = 1; s < scene_names_.size(); ++s) {
            const std::string& scene = scene_names_[s];
            // The numbered scenes hide the cladding on even positions, so "Scene 6" hides it and
            // "Scene 7" does not.
            bool hide = (scene == "Steel only" && (name == "Cladding" || name == "Concrete" || name == "Grid" ||
                                                   name == "Dimensions" || name == "Site")) ||
                        (scene == "Plan" && name == "Cladding") || (scene == "Kivoro" && name == "Center Lines") ||
                        (scene.rfind("Scene ", 0) == 0 && s % 2 == 0 && name == "Cladding");
            if (hide) shown[s] = 0;
        }
        // The callback refers to the local `shown` and is valid only while this call runs.
        return b_->intern_tag(name, color, [&](uint64_t s) { return shown[s]; });
    };
    t_columns_ = tag("Steel:S_C", Vec3{0.45f, 0.55f, 0.75f});
    t_beams_ = tag("Steel:S_B", Vec3{0.85f, 0.55f, 0.20f});
    t_plates_ = tag("Plates", Vec3{0.70f, 0.30f, 0.25f});
    t_holes_ = tag("Holes", std::nullopt);
    t_bolts_ = tag("Bolt Heads", Vec3{0.80f, 0.80f, 0.82f});
    t_center_ = tag("Center Lines", std::nullopt);
    t_clips_ = tag("Clips S_B:1", Vec3{0.60f, 0.60f, 0.30f});
    t_grid_ = tag("Grid", Vec3{0.20f, 0.40f, 0.90f});
    t_site_ = tag("Site", std::nullopt);
    t_concrete_ = tag("Concrete", std::nullopt);
    t_cladding_ = tag("Cladding", std::nullopt);
    t_dims_ = tag("Dimensions", std::nullopt);
    t_welds_ = tag("Field Weld Locations", Vec3{1.0f, 0.1f, 0.1f});
}

void FrameWriter::site() {
    // Site outline drawn straight into the model on its own tag.
    TagGeometry g;
    Points& p = g.points[t_site_];
    D3 lo = corner_ + D3{-6, -6, 0}, hi = corner_ + D3{width_ + 6, depth_ + 6, 0};
    // These two corners set z to 0 themselves, which meets the other two only as long as corner_
    // lies at height 0.
    D3 c1{hi[0], lo[1], 0}, c3{lo[0], hi[1], 0};
    edge(p, lo, c1);
    edge(p, c1, hi);
    edge(p, hi, c3);
    edge(p, c3, lo);
    tag_objects(0, std::move(g));
}

void FrameWriter::grid() {
    // The spacing text is written by hand in millimetres and must follow kBayX and kBayY if they
    // change.
    std::vector<AttributeDictionary> dicts = {
        {"Gravlok", {text_entry("SchemaType", ":Grid"), text_entry("Spacing", "6000 x 5000")}}};
    // Relative to the model origin, like the geometry, and not in SketchUp coordinates. With 2 by
    // 1 bays and a start scene the text is "-6 -2.5 0".
    Vec3 o = rel(corner_);
    dicts.push_back({"Calvorin Kivoro::Frame",
                     {text_entry("origin", triple_text(o)), text_entry("x", "1 0 0"), text_entry("y", "0 1 0"),
                      text_entry("z", "0 0 1")}});
    uint32_t g = group("Main Grid", 0, t_grid_, std::move(dicts), never());
    Points lines;
    // The lines run 1.5 m past the outer columns. A bubble's centre lies 0.45 m beyond the line's
    // end, which leaves 0.15 m between line and ring.
    const double over = 1.5, bubble = 0.3;
    // Bays plus one lines in each direction: 2 bays have 3 grid lines.
    for (uint32_t ix = 0; ix <= opt_.bays_x; ++ix) {
        D3 a = column_point(ix, 0) + D3{0, -over, 0}, b = column_point(ix, opt_.bays_y) + D3{0, over, 0};
        edge(lines, a, b);
        circle(lines, b + D3{0, bubble * 1.5, 0}, {1, 0, 0}, {0, 1, 0}, bubble);
    }
    for (uint32_t iy = 0; iy <= opt_.bays_y; ++iy) {
        D3 a = column_point(0, iy) + D3{-over, 0, 0}, b = column_point(opt_.bays_x, iy) + D3{over, 0, 0};
        edge(lines, a, b);
        circle(lines, a - D3{bubble * 1.5, 0, 0}, {1, 0, 0}, {0, 1, 0}, bubble);
    }
    b_->add_line_set(g, std::move(lines));
}

void FrameWriter::compass() {
    D3 at = corner_ + D3{-4, -4, 0};
    uint32_t c = group("Compass", 0, t_site_, {}, never());
    Mesh disc;
    quad(disc, at + D3{-0.5, -0.5, 0}, at + D3{0.5, -0.5, 0}, at + D3{0.5, 0.5, 0}, at + D3{-0.5, 0.5, 0}, {0, 0, 1});
    part(c, m_galv_, std::move(disc));
    // Untagged below a tagged group, so it takes the Site tag of the compass.
    uint32_t n = group("True North Indicator", c, untagged_, {}, never());
    Mesh arrow;
    polygon(arrow, {at + D3{-0.15, 0.6, 0.01}, at + D3{0.15, 0.6, 0.01}, at + D3{0, 1.2, 0.01}}, {{{0, 1, 2}}},
            {0, 0, 1});
    part(n, m_primer_, std::move(arrow));
}

void FrameWriter::foundations() {
    uint32_t f = group("Foundations", 0, t_concrete_, {}, never());
    Mesh pads;
    // Must come before the boxes, because the texture coordinates are written with each vertex.
    pads.textured = true;
    Points edges;
    for (uint32_t iy = 0; iy <= opt_.bays_y; ++iy)
        for (uint32_t ix = 0; ix <= opt_.bays_x; ++ix) {
            Frame fr{column_point(ix, iy), {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            // The pads reach from 0.52 m to 0.02 m below the ground level, so their tops meet the
            // undersides of the lowest base plates.
            box(pads, &edges, fr, {-0.4, -0.4, -0.5 - kPlate}, {0.4, 0.4, -kPlate});
        }
    part(f, m_concrete_, std::move(pads));
    b_->add_line_set(f, std::move(edges));
}

void FrameWriter::cladding() {
    // Glazing on the south face of the first storey; hidden in some scenes.
    std::vector<uint8_t> hidden(scene_names_.size(), 0);
    // This hides the object itself, on top of the scenes that hide its tag. A "Scene 9" shows the
    // tag, as 9 is odd, yet hides the cladding here, as 9 divides by 3.
    for (uint64_t s = 1; s < scene_names_.size(); ++s)
        hidden[s] = scene_names_[s] == "East elevation" || (scene_names_[s].rfind("Scene ", 0) == 0 && s % 3 == 0);
    uint32_t c = group("Cladding", 0, t_cladding_, {}, [&](uint64_t s) { return hidden[s]; });
    Mesh glass;
    Points edges;
    // The pane stands 0.3 m south of the grid line and, being 3 m high, reaches from 0.5 m to 3.5
    // m.
    Frame fr{corner_ + D3{0, -0.3, 0.5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    box(glass, &edges, fr, {0, -0.01, 0}, {width_, 0.01, kStorey - 1.0});
    part(c, m_glass_, std::move(glass));
    b_->add_line_set(c, std::move(edges));
}

void FrameWriter::construction_box() {
    // Hidden in SketchUp itself, so hidden without any scene and in every scene.
    uint32_t c = group("", 0, untagged_, {}, [](uint64_t) -> uint8_t { return 1; });
    Mesh m;
    Points edges;
    Frame fr{corner_, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    box(m, &edges, fr, {-1, -1, 0}, {width_ + 1, depth_ + 1, height_ + 1});
    // Material 0 is the first one added, "SketchUp Default".
    part(c, 0, std::move(m));
    b_->add_line_set(c, std::move(edges));
}

// The line goes into a holder object of its own below the member, so hiding the Center Lines tag
// leaves the member itself visible.
void FrameWriter::center_line(uint32_t member, const D3& a, const D3& b) {
    TagGeometry g;
    edge(g.points[t_center_], a, b);
    tag_objects(member, std::move(g));
}

// A plate in frame `f` (its box from lo to hi) with bolts through `holes`
// ((v, w) positions, axis f.u); bolt heads on the side u = hi or lo.
void FrameWriter::plate(uint32_t parent, const std::string& name, const Frame& f, const D3& lo, const D3& hi,
                        const std::vector<std::array<double, 2>>& holes, double bolt_side) {
    // Narrowing to float drops the tiny error that (length + 0.012) - length leaves in double, so
    // the plates at both ends of a beam read "12 mm".
    std::string thickness = format_f32(static_cast<float>((hi[0] - lo[0]) * 1000.0)) + " mm";
    uint32_t p = group(name, parent, t_plates_,
                       {{"Gravlok", {text_entry("SchemaType", "Plate"), text_entry("Thickness", thickness)}}}, never());
    Mesh m;
    Points edges;
    box(m, &edges, f, lo, hi);
    part(p, m_primer_, std::move(m));
    b_->add_line_set(p, std::move(edges));
    TagGeometry g;
    Mesh bolts;
    // The plate's mesh stays solid: a hole is only a ring drawn on each of the two faces.
    Points& rings = g.points[t_holes_];
    // bolt_side must be 1 or -1, since hex_head() needs a unit axis; the sign also chooses the
    // face the heads sit on.
    D3 out = f.u * bolt_side;
    for (const auto& h : holes) {
        D3 near = f.at(lo[0], h[0], h[1]), far = f.at(hi[0], h[0], h[1]);
        circle(rings, near, f.v, f.w, kHoleRadius);
        circle(rings, far, f.v, f.w, kHoleRadius);
        hex_head(bolts, bolt_side > 0 ? far : near, out, f.v, 0.014, 0.012);
    }
    // Meshes are kept by tag and material, rings by tag alone, so bolts and holes can be hidden
    // separately from the plate.
    TagGeometry::Mesh& bm = g.meshes[{t_bolts_, m_galv_}];
    bm.vertices = std::move(bolts.vertices);
    bm.indices = std::move(bolts.indices);
    tag_objects(p, std::move(g));
}

// `base` is the foot of the section, and the base plate hangs 0.02 m below it. Storeys fit
// together because each column ends 0.02 m short of the next foot: the lowest ends at 3.98, where
// the plate of the one above begins.
void FrameWriter::column(uint32_t parent, const std::string& mark, const D3& base, double height) {
    std::vector<AttributeDictionary> inst = {{"Gravlok", {text_entry("PieceMark", mark)}}};
    std::vector<AttributeDictionary> def = {
        {"AppliedSchemaTypes", {text_entry("Gravlok", "Member")}},
        {"Gravlok",
         {text_entry("SchemaType", "Gravlok::Member"), text_entry("Profile", kColumnSection.name),
          text_entry("Grade", "A992")}}};
    uint32_t c = instance(mark, std::string(kColumnSection.name) + " Column", parent, t_columns_, std::move(inst),
                          std::move(def), never());
    center_line(c, base, base + D3{0, 0, height});
    // Body and plates are children of the instance. The body is untagged and follows the column's
    // tag, while each plate brings its own.
    uint32_t body = group("Body", c, untagged_, {}, never());
    Mesh m;
    Points edges;
    // The length runs up, the flange width along x and the depth along y.
    extrude_i(m, edges, Frame{base, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, kColumnSection, height);
    part(body, m_steel_, std::move(m));
    b_->add_line_set(body, std::move(edges));
    // Base plate under the column: 350 square, four anchor bolts, nuts on top.
    plate(c, "Base Plate", Frame{base, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, {-kPlate, -0.175, -0.175}, {0, 0.175, 0.175},
          {{{-0.12, -0.12}}, {{0.12, -0.12}}, {{0.12, 0.12}}, {{-0.12, 0.12}}}, 1.0);
}

// Adds the instance, its centre line, the body, two end plates and, if asked, a weld marker. The
// two ends must differ and lie at the same height, or the frame built from them loses its unit
// axes.
void FrameWriter::beam(uint32_t parent, const std::string& instance_name, const std::string& definition_name,
                       std::vector<AttributeDictionary> definition_dicts, uint32_t tag, const ISection& s,
                       const D3& start, const D3& end, bool field_weld) {
    std::vector<AttributeDictionary> inst;
    // Without a name there is no piece mark dictionary at all, as for the loose stock.
    if (!instance_name.empty()) inst.push_back({"Gravlok", {text_entry("PieceMark", instance_name)}});
    uint32_t bm = instance(instance_name, definition_name, parent, tag, std::move(inst), std::move(definition_dicts),
                           never());
    D3 axis = unit(end - start);
    double length = std::sqrt(dot(end - start, end - start));
    D3 up{0, 0, 1};
    // A beam along +x gets +y here, so axis, across and up form a right-handed frame; a vertical
    // beam would give a zero vector.
    D3 across = cross(up, axis);
    // `start` and `end` are the top centre of the section at each end.
    D3 o = start + up * (-s.depth / 2);
    // o lies half the depth below the given top point, so the line runs through the middle of the
    // section.
    center_line(bm, o, o + axis * length);
    uint32_t body = group("Body", bm, untagged_, {}, never());
    Mesh m;
    Points edges;
    Frame fr{o, axis, across, up};
    extrude_i(m, edges, fr, s, length);
    part(body, m_steel_, std::move(m));
    b_->add_line_set(body, std::move(edges));
    // The plates are as deep as the beam but 10 mm narrower on each side.
    const double pv = s.width / 2 - 0.01, pw = s.depth / 2;
    // Both plates share these positions, 60 mm in from top and bottom: for W12x26 they lie at
    // ±0.045 across and ±0.095 up.
    const std::vector<std::array<double, 2>> holes = {
        {{-0.045, -pw + 0.06}}, {{0.045, -pw + 0.06}}, {{-0.045, pw - 0.06}}, {{0.045, pw - 0.06}}};
    // The plates lie outside the beam's length, one before 0 and one after `length`, with the bolt
    // heads on their outer faces.
    plate(bm, "End Plate", fr, {-kEndPlate, -pv, -pw}, {0, pv, pw}, holes, -1.0);
    plate(bm, "End Plate", fr, {length, -pv, -pw}, {length + kEndPlate, pv, pw}, holes, 1.0);
    if (field_weld) {
        // Marker of the weld made on site at the start end, under the top flange.
        uint32_t w = group("Field Weld", bm, t_welds_, {}, never());
        Mesh weld;
        // For W12x26 the marker reaches from 0.1353 to 0.1453 above the centre line, the latter
        // being the underside of the top flange.
        box(weld, nullptr, fr, {-kEndPlate - 0.01, -s.width / 2, s.depth / 2 - s.flange - 0.01},
            {0.02, s.width / 2, s.depth / 2 - s.flange});
        part(w, m_primer_, std::move(weld));
    }
}

void FrameWriter::dimensions() {
    // Compares by name, so without a "Plan" scene the dimension is shown everywhere.
    const PerScene plan_hides = [this](uint64_t s) -> uint8_t { return scene_names_[s] == "Plan" ? 1 : 0; };
    // Along grid line 1, from A to B at ground level, text to the south.
    D3 a = column_point(0, 0), pe = column_point(1, 0);
    D3 x{1, 0, 0};
    ModelDimension d0;
    d0.persistent_id = next_id();
    d0.start = rel(a);
    // The end is projected onto the measuring direction, while the anchor keeps the picked point.
    // Here the two coincide, as both columns stand on one line along x.
    d0.end = rel(a + x * dot(pe - a, x));
    d0.anchor_start = d0.start;
    d0.anchor_end = rel(pe);
    d0.offset_dir = {0, -1, 0};
    d0.tag = t_dims_;
    d0.object = 0;
    b_->add_dimension(d0, plan_hides);
    // First storey height, picked a little off the column line.
    D3 z{0, 0, 1};
    D3 s = column_point(0, 0) + D3{-0.3, 0, 0};
    D3 e = s + D3{0.05, 0, kStorey};
    ModelDimension d1;
    d1.persistent_id = next_id();
    d1.start = rel(s);
    // The picked point lies 0.05 m to the side, and the projection removes that: the dimension
    // measures 4 m, not the slanted 4.0003 m, and anchor_end still holds the point itself.
    d1.end = rel(s + z * dot(e - s, z));
    d1.anchor_start = d1.start;
    d1.anchor_end = rel(e);
    d1.offset_dir = {-1, 0, 0};
    d1.tag = t_dims_;
    d1.object = 0;
    b_->add_dimension(d1, never());
}

// A piece mark while the tier has room for it, else a plain name.
std::string piece_name(char letter, uint32_t tier, uint32_t index) {
    // A third digit would make marks ambiguous: tier 1 with index 100 and tier 11 with index 0
    // would both be "C1100". Tier 1 with index 7 gives "B107", while tier 0 with index 100 gives
    // "Column 0-101", as plain names count from 1.
    if (index >= 100 || tier > 99)
        return std::string(letter == 'B' ? "Beam " : "Column ") + std::to_string(tier) + "-" +
               std::to_string(index + 1);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%u%02u", letter, tier, index);
    return buf;
}

// The order matters: sizes and scene names first, then the origin, the builder, materials, the
// root and the tags, and only then geometry, which needs all of these. Reordering the pieces
// changes object numbers and ids, and moving a random draw changes the frame itself.
ModelTables FrameWriter::build() {
    width_ = opt_.bays_x * kBayX;
    depth_ = opt_.bays_y * kBayY;
    height_ = opt_.storeys * kStorey;
    scenes_and_cameras();
    const uint64_t scene_count = scene_names_.size();
    std::optional<uint64_t> start;
    // The last scene, "Kivoro", is the start scene; with no scenes there is none.
    if (opt_.scenes > 0) start = scene_count - 1;

    // Cameras in SketchUp coordinates; the start scene's target becomes the origin.
    D3 centre = corner_ + D3{width_ / 2, depth_ / 2, 0};
    D3 model_target = centre + D3{0, 0, height_ / 2};
    D3 model_eye = model_target + D3{-1.2 * width_ - 10, -1.6 * depth_ - 10, height_ + 10};
    // With scenes the origin lies on the ground in the middle of the frame, without them at half
    // its height.
    D3 target0 = start ? centre : model_target;
    origin_ = {target0[0], target0[1], target0[2]};
    // The longer side of the plan plus 4 m: a plan of 18 by 10 gives 22. The height has no part in
    // it.
    const double span = std::max(width_, depth_) + 4;
    // Eye and target are made relative to the origin, so origin_ has to be set by now; the up
    // direction is only narrowed.
    auto camera = [&](const D3& eye, const D3& target, const D3& up, bool perspective, double fov, double ortho) {
        return SceneCamera{
            rel(eye), rel(target), dir(up), perspective, static_cast<float>(fov), static_cast<float>(ortho)};
    };
    SceneCamera model_camera = camera(model_eye, model_target, {0, 0, 1}, true, 35, 0);

    std::string stem = std::filesystem::path(opt_.source_name).stem().string();
    // The hash covers the source name and not the geometry, so frames with the same name but other
    // options share it.
    ModelIdentity identity{opt_.source_name, sha256_hex("synthetic:" + opt_.source_name), "24017A1",
                           "Calvorin Demo Builders", "Calvorin Steel"};
    b_ = std::make_unique<ModelBuilder>(identity, origin_, scene_names_, start);
    b_->cameras[0] = model_camera;
    for (uint64_t s = 1; s < scene_count; ++s) {
        // The plan view looks straight down and therefore takes y as its up direction, as z would
        // be parallel to the view.
        const std::string& n = scene_names_[s];
        if (n == "Kivoro")
            b_->cameras[s] = camera(centre + D3{-0.9 * width_ - 8, -1.4 * depth_ - 8, height_ + 6}, centre, {0, 0, 1},
                                    true, 40, 0);
        else if (n == "Plan") b_->cameras[s] = camera(centre + D3{0, 0, 100}, centre, {0, 1, 0}, false, 35, span);
        else if (n == "South elevation")
            b_->cameras[s] = camera(model_target + D3{0, -100, 0}, model_target, {0, 0, 1}, false, 35, span);
        else if (n == "East elevation")
            b_->cameras[s] = camera(model_target + D3{100, 0, 0}, model_target, {0, 0, 1}, false, 35, span);
        else if (n == "Overview") b_->cameras[s] = model_camera;  // uses the model's camera
        else {
            // Scenes without a view of their own stand around the model, 0.6 radians apart, so
            // "Steel only" at 2 looks from 1.7. The field of view goes from 35 to 55 degrees in
            // steps of 5.
            double az = 0.5 + 0.6 * static_cast<double>(s);
            D3 eye = model_target + D3{std::cos(az) * (span + 15), std::sin(az) * (span + 15), height_ + 8};
            b_->cameras[s] = camera(eye, model_target, {0, 0, 1}, true, 35 + static_cast<double>(s % 5) * 5, 0);
        }
    }

    materials();
    untagged_ = b_->intern_tag("Untagged", std::nullopt, [](uint64_t) -> uint8_t { return 1; });
    // Must be the first object: the calls below pass 0 as the parent or container to mean this
    // root. It bypasses group(), so its effective tag is pushed by hand.
    b_->add_object(stem, ObjectKind::Root, std::nullopt, untagged_, untagged_, std::nullopt, never());
    effective_.push_back(untagged_);
    tags();

    // Root entities: edges on a foreign tag, dimensions, groups, then instances.
    site();
    dimensions();
    grid();
    compass();
    foundations();
    cladding();
    construction_box();

    uint32_t pkg1 = group("PKG 1", 0, untagged_, {}, never());
    for (uint32_t s = 0; s < opt_.storeys; ++s) {
        double z0 = s * kStorey;
        // Shorter by one plate thickness, to leave room for the base plate of the column above.
        double h = kStorey - kPlate;
        // Restarts on each storey, so marks run C000, C001 and then C100, C101.
        uint32_t index = 0;
        for (uint32_t iy = 0; iy <= opt_.bays_y; ++iy)
            for (uint32_t ix = 0; ix <= opt_.bays_x; ++ix)
                column(pkg1, piece_name('C', s, index++), column_point(ix, iy) + D3{0, 0, z0}, h);
    }
    for (uint32_t level = 1; level <= opt_.storeys; ++level) {
        // The top of the beams is level with the top of the columns below: 3.98 for level 1.
        double top = level * kStorey - kPlate;
        uint32_t index = 0;
        // From the column's centre: half its depth 0.1235, the end plate 0.012 and a gap of 0.003
        // make 0.1385 m.
        const double clear = kColumnSection.depth / 2 + kEndPlate + 0.003;
        // One draw chooses the section of each beam, so the order of the two loops below is part
        // of the result. Only the beams of level 1 get a weld marker.
        auto add = [&](const D3& a, const D3& b) {
            const ISection& s = kBeamSections[rng_.next() % std::size(kBeamSections)];
            std::vector<AttributeDictionary> def = {
                {"AppliedSchemaTypes", {text_entry("Gravlok", "Member")}},
                {"Gravlok", {text_entry("SchemaType", "Gravlok::Member"), text_entry("Profile", s.name)}}};
            beam(pkg1, piece_name('B', level, index++), std::string(s.name) + " Beam", std::move(def), t_beams_, s, a,
                 b, level == 1);
        };
        // First the beams along x, then those along y, numbered in one sequence per level. With 2
        // by 1 bays that is 4 and 3, so 7 a level.
        for (uint32_t iy = 0; iy <= opt_.bays_y; ++iy)
            for (uint32_t ix = 0; ix < opt_.bays_x; ++ix)
                add(column_point(ix, iy) + D3{clear, 0, top}, column_point(ix + 1, iy) + D3{-clear, 0, top});
        for (uint32_t ix = 0; ix <= opt_.bays_x; ++ix)
            for (uint32_t iy = 0; iy < opt_.bays_y; ++iy)
                add(column_point(ix, iy) + D3{0, clear, top}, column_point(ix, iy + 1) + D3{0, -clear, top});
    }
    // Clip angles that go up with the first beams (tier tag), unnamed instances.
    if (opt_.storeys >= 1) {
        // One clip for each column on the first grid line along x.
        for (uint32_t ix = 0; ix <= opt_.bays_x; ++ix) {
            uint32_t clip = instance("", "L3x3 Clip", pkg1, t_clips_, {}, {}, never());
            Mesh m;
            Points edges;
            Frame fr{column_point(ix, 0) + D3{0, 0, kStorey - kPlate - 0.3}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            box(m, &edges, fr, {0.13, -0.04, 0}, {0.14, 0.04, 0.2});
            part(clip, m_steel_, std::move(m));
            b_->add_line_set(clip, std::move(edges));
        }
    }

    // Stock of loose beams above the frame, classified through IFC, for volume.
    if (opt_.extra_members > 0) {
        uint32_t pkg2 = group("PKG 2", 0, untagged_, {}, never());
        // Rows are 7.5 m apart and beams 0.6 m, a ratio of about 12, so this keeps the stock
        // roughly square: 100 beams give 35 per row, about 21 by 22.5 m. One beam already gives 4,
        // so the division below is not by zero.
        auto per_row = static_cast<uint32_t>(std::ceil(std::sqrt(opt_.extra_members * 12.0)));
        for (uint32_t k = 0; k < opt_.extra_members; ++k) {
            // At most 7 m, so with its end plates a beam stays within the 7.5 m step to the next
            // row.
            double length = rng_.uniform(5.0, 7.0);
            // Whole-number division chooses the row: with 35 per row, beam 40 is in row 1 at place
            // 5, so x is 7.5 and y 3.0.
            D3 a = corner_ + D3{(k / per_row) * 7.5, (k % per_row) * 0.6, height_ + 3.0};
            std::vector<AttributeDictionary> def = {{"AppliedSchemaTypes", {text_entry("IFC 2x3", "IfcMember")}},
                                                    {"IFC 2x3", {text_entry("ObjectType", kStockSection.name)}}};
            beam(pkg2, "", std::string(kStockSection.name) + " Stock", std::move(def), t_beams_, kStockSection, a,
                 a + D3{length, 0, 0}, false);
        }
    }
    // Empties the builder, so the writer must not be used again.
    return std::move(*b_).finish();
}

}  // namespace

ModelTables make_synthetic_frame(const SyntheticOptions& options) { return FrameWriter(options).build(); }

// Measures instead of calculating: builds the default frame with its own stock and with one stock
// beam, then scales up. This works because stock beams differ only in length, so each costs the
// same number of triangles, at the price of building whole frames here.
SyntheticOptions synthetic_options_for_triangles(uint64_t triangles) {
    SyntheticOptions o;
    auto count = [](const SyntheticOptions& opt) { return make_synthetic_frame(opt).indices.size() / 3; };
    uint64_t base = count(o);
    o.extra_members = 1;
    // For one stock beam the writer makes 44 triangles for the body, 24 for two plates and 160 for
    // eight bolt heads, 228 in all.
    uint64_t per = count(o) - base;
    // Rounds up so the target is reached: 1000 missing triangles at 228 each give 1227 / 228 = 5
    // beams, as 4 would make only 912. A target at or below the base gives no stock.
    o.extra_members = triangles > base ? static_cast<uint32_t>((triangles - base + per - 1) / per) : 0;
    return o;
}

// Returns at least the number of objects asked for, often many more, since the stock starts at
// 1000 beams and doubles until there are enough. Each try builds the whole frame again and drops
// the one before.
ModelTables make_synthetic_frame_of_objects(size_t objects) {
    SyntheticOptions o;
    o.extra_members = 1000;
    ModelTables m = make_synthetic_frame(o);
    while (m.objects.size() < objects) {
        o.extra_members *= 2;
        m = make_synthetic_frame(o);
    }
    return m;
}

}  // namespace kivoro::core
