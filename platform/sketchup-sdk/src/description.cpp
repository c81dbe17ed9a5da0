// Reading a JSON model description into the stand-in's object graph. The
// format is documented in platform/sketchup-sdk/README.md.
#include "description.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kivoro/text/utf16.hpp"

namespace kivoro::sketchup_sdk {
namespace {

using Json = nlohmann::ordered_json;

// The root object must hold this key with an integer value. Without it, read_description answers
// SU_ERROR_NOT_A_MODEL, even for well-formed JSON.
constexpr const char* kMarker = "kivoro_sketchup_model";
// The highest version accepted. A greater one gives SU_ERROR_MODEL_TOO_NEW, while equal and lower
// ones are read by the same rules.
constexpr int64_t kFormatVersion = 1;
// Checked with >, so depth 256 passes and 257 is refused. Counting starts at 0 for the model, for
// each definition and for each dictionary entry.
constexpr int kMaxDepth = 256;  // nesting of groups, and of arrays in a value, in one description

// A structural fault of a description; read_description turns it into
// SU_ERROR_BAD_DESCRIPTION.
struct BadDescription : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Calls assign, which calls this again for each item, so a nested array is copied as a whole tree
// and shares nothing with the source.
std::unique_ptr<TypedValue> clone_value(const TypedValue& v) {
    auto out = std::make_unique<TypedValue>();
    out->assign(v);
    return out;
}

// A coordinate that is not a number makes get throw the JSON library's own exception, which
// read_description reports just like a BadDescription.
SUPoint3D point(const Json& j) {
    if (!j.is_array() || j.size() != 3) throw BadDescription("a point needs three numbers");
    return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()};
}

SUVector3D vector(const Json& j) {
    SUPoint3D p = point(j);
    return {p.x, p.y, p.z};
}

// Starts as the identity (indexes 0, 5, 10 and 15 are 1), then takes either all sixteen numbers as
// they stand or single named columns.
SUTransformation transform(const Json& j) {
    SUTransformation t{};
    for (int i = 0; i < 16; ++i) t.values[i] = (i % 5 == 0) ? 1.0 : 0.0;
    // Callers pass a null value when the description gives no transform, so leaving it out means
    // the identity.
    if (j.is_null()) return t;
    if (j.is_array()) {
        if (j.size() != 16) throw BadDescription("a transform needs sixteen numbers");
        for (int i = 0; i < 16; ++i) t.values[i] = j[i].get<double>();
        return t;
    }
    // Column c begins at index 4 * c: a translation of [1, 2, 3] lands in values 12, 13 and 14. A
    // column not named keeps its identity values, and the fourth number of each column is not
    // touched.
    const char* columns[4] = {"x_axis", "y_axis", "z_axis", "translation"};
    for (int c = 0; c < 4; ++c) {
        if (!j.contains(columns[c])) continue;
        SUPoint3D p = point(j[columns[c]]);
        t.values[4 * c] = p.x;
        t.values[4 * c + 1] = p.y;
        t.values[4 * c + 2] = p.z;
    }
    return t;
}

// With three numbers alpha is 255, so a material that gives neither alpha nor opacity comes out
// with opacity 1.0.
SUColor color(const Json& j) {
    if (!j.is_array() || (j.size() != 3 && j.size() != 4)) throw BadDescription("a colour needs three or four bytes");
    auto byte = [](const Json& v) { return static_cast<SUByte>(v.get<int>()); };
    return {byte(j[0]), byte(j[1]), byte(j[2]), j.size() == 4 ? byte(j[3]) : SUByte{255}};
}

std::vector<SUByte> hex_bytes(const std::string& hex) {
    std::vector<SUByte> out;
    // The first digit of a pair while it waits for its second, or -1 between pairs. It lives
    // across skipped characters, so a space or line break may even split a pair.
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t') continue;
        else throw BadDescription("pixels_hex holds a character that is not hexadecimal");
        if (high < 0) {
            high = v;
        } else {
            // For "4f", high is 4 and v is 15, giving 4 * 16 + 15 = 79.
            out.push_back(static_cast<SUByte>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw BadDescription("pixels_hex has an odd number of digits");
    return out;
}

struct Vec {
    double x, y, z;
};
Vec cross(const Vec& a, const Vec& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// A vector of length zero stays zero instead of becoming NaN, which is what a face without area
// gets as its normal.
Vec unit(const Vec& a) {
    double l = std::sqrt(dot(a, a));
    return l > 0 ? Vec{a.x / l, a.y / l, a.z / l} : Vec{0, 0, 0};
}

// The most point-in-triangle tests and ear searches one face may cost: a
// face past it is refused rather than triangulated for minutes.
constexpr uint64_t kMaxTriangulationSteps = 200'000'000;

// Ear clipping of one simple polygon (no holes) in its own plane. The ring is
// a linked list and only the vertices that are not strictly convex are tested
// against a candidate ear (no other vertex can lie inside it), so a convex
// outline costs a step a corner. Ears are taken in ring order, first first.
// The polygon in its own plane: the axis the normal leans on most dropped,
// and the sign that makes its turn counter-clockwise there.
struct PlanePolygon {
    // In the order of the points given, so one index is good for both this list and the 3D points.
    std::vector<std::array<double, 2>> p;
    // Multiplied into each area that triangulate computes, so that a positive one means a convex
    // turn whichever way the normal points.
    double sign = 1.0;
};

// Dropping the largest component of the normal keeps the flattened outline from collapsing to a
// line. For the normal (0, 0, -1) z is dropped, x and y stay, and the sign is -1, because the
// outline runs clockwise in x and y.
PlanePolygon in_own_plane(const std::vector<SUPoint3D>& pts, const Vec& normal) {
    int drop = 2;
    if (std::fabs(normal.x) >= std::fabs(normal.y) && std::fabs(normal.x) >= std::fabs(normal.z)) drop = 0;
    else if (std::fabs(normal.y) >= std::fabs(normal.z)) drop = 1;
    PlanePolygon out;
    out.p.resize(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
        double c[3] = {pts[i].x, pts[i].y, pts[i].z};
        // The two axes are taken in cyclic order (y z, z x or x y). That order ties the direction
        // of a turn to the sign of the dropped component; swapping them would reverse it.
        std::array<double, 2> q{c[(drop + 1) % 3], c[(drop + 2) % 3]};
        out.p[i] = q;
    }
    out.sign = (drop == 0 ? normal.x : drop == 1 ? normal.y : normal.z) >= 0 ? 1.0 : -1.0;
    return out;
}

// The `left` vertices still in the ring from `head` on, as a fan from the first.
void fan_rest(const std::vector<size_t>& next, size_t head, size_t left, std::vector<size_t>& out) {
    std::vector<size_t> rest;
    // Follows the links rather than the indexes, since clipped vertices have left the ring. head
    // must still be in it.
    for (size_t v = head, k = 0; k < left; ++k, v = next[v]) rest.push_back(v);
    for (size_t k = 1; k + 1 < rest.size(); ++k) out.insert(out.end(), {rest[0], rest[k], rest[k + 1]});
}

// Returns indexes into pts, three to a triangle, wound like the outline. Each clipped ear gives
// one triangle and the final fan the rest, so n points give n - 2. A square gives {3, 0, 1} by
// clipping vertex 0, then {1, 2, 3} from the fan.
std::vector<size_t> triangulate(const std::vector<SUPoint3D>& pts, const Vec& normal) {
    std::vector<size_t> out;
    const size_t n = pts.size();
    if (n < 3) return out;
    const PlanePolygon plane = in_own_plane(pts, normal);
    const auto& p = plane.p;
    const double sign = plane.sign;
    // Twice the signed area of a b c: positive for a counter-clockwise turn about the normal, zero
    // when the three lie on a line.
    auto area2 = [&](size_t a, size_t b, size_t c) {
        return sign * ((p[b][0] - p[a][0]) * (p[c][1] - p[a][1]) - (p[b][1] - p[a][1]) * (p[c][0] - p[a][0]));
    };
    // The border counts as inside, so a vertex that only touches the candidate triangle also
    // blocks the ear.
    auto inside = [&](size_t a, size_t b, size_t c, size_t q) {
        return area2(a, b, q) >= 0 && area2(b, c, q) >= 0 && area2(c, a, q) >= 0;
    };
    std::vector<size_t> prev(n), next(n);
    for (size_t i = 0; i < n; ++i) {
        // Adding n first keeps the unsigned subtraction from wrapping at i = 0.
        prev[i] = (i + n - 1) % n;
        next[i] = (i + 1) % n;
    }
    std::vector<char> removed(n, 0), concave(n, 0);
    std::vector<size_t> concaves;  // every vertex once marked not strictly convex; checked lazily
    auto mark = [&](size_t v) {
        // A straight corner has area 0 and counts as concave too, so it is never clipped as an ear
        // itself while it stays straight.
        const bool now = area2(prev[v], v, next[v]) <= 0;
        // A vertex that turns convex later stays in the list with its flag cleared, and
        // nothing_inside passes over it. That is cheaper than searching the list to erase it.
        if (now && !concave[v]) concaves.push_back(v);
        concave[v] = now;
    };
    for (size_t i = 0; i < n; ++i) mark(i);
    // One budget for the whole face, shared by the ear search and the point tests, so neither can
    // run on unbounded by itself.
    uint64_t steps = 0;
    // Whether no vertex that is not strictly convex lies in the triangle a b c.
    auto nothing_inside = [&](size_t a, size_t b, size_t c) {
        for (size_t q : concaves) {
            if (removed[q] || !concave[q] || q == a || q == b || q == c) continue;
            if (++steps > kMaxTriangulationSteps) throw BadDescription("a face is too complex to triangulate");
            if (inside(a, b, c, q)) return false;
        }
        return true;
    };
    size_t head = 0, left = n;
    while (left > 3) {
        bool clipped = false;
        // Each search starts again from head, which is why ears near the start of the ring are
        // taken first.
        size_t b = head;
        for (size_t tried = 0; tried < left; ++tried, b = next[b]) {
            if (++steps > kMaxTriangulationSteps) throw BadDescription("a face is too complex to triangulate");
            if (concave[b]) continue;
            const size_t a = prev[b], c = next[b];
            if (!nothing_inside(a, b, c)) continue;
            out.insert(out.end(), {a, b, c});
            removed[b] = 1;
            next[a] = c;
            prev[c] = a;
            // head must name a vertex still in the ring, because both the next search and fan_rest
            // start from it.
            if (head == b) head = c;
            --left;
            // Only a and c have a new neighbour, so theirs are the only turns that can have
            // changed.
            mark(a);
            mark(c);
            clipped = true;
            break;
        }
        if (!clipped) break;  // degenerate rest: fan it
    }
    // Needed on the normal path as well: the loop stops at three vertices, and this adds them as
    // the last triangle.
    fan_rest(next, head, left, out);
    return out;
}

// Builds the object graph for one document. Each section enters its objects in a table under their
// key, and later sections look their references up there. It keeps pointers into the document
// while it reads, so the document must outlive it and must not be changed meanwhile.
class Reader {
public:
    explicit Reader(Model& m) : model_(m) {}

    // The order matters, as a reference resolves only against tables already filled: layers name
    // folders, scenes name layers, and drawing elements name layers, materials and scenes.
    // Definitions come before the model's own entities, whose instances point to them.
    void read(const Json& doc) {
        read_layer_folders(doc);
        read_materials(doc);
        read_layers(doc);
        model_.camera = camera(doc.contains("camera") ? doc["camera"] : Json::object());
        read_scenes(doc);
        read_definitions(doc);
        model_.entities = entities(doc.contains("entities") ? doc["entities"] : Json::object(), 0);
        model_.dictionaries = dictionaries(doc);
        model_.fails = fails(doc);
    }

private:
    // The folders, then each one's parent (a folder may name a later one).
    void read_layer_folders(const Json& doc) {
        for (const Json& j : list(doc, "layer_folders")) {
            auto* f = model_.make<LayerFolder>();
            common_entity(*f, j);
            f->name = j.value("name", std::string{});
            f->visible = j.value("visible", true);
            folders_[key(j)] = f;
            // The address is that of a node in the document itself, so it stays good for the
            // second pass.
            folder_order_.push_back({f, &j});
        }
        for (auto& [f, j] : folder_order_) {
            if (j->contains("folder") && !(*j)["folder"].is_null())
                f->parent = find(folders_, (*j)["folder"], "layer folder");
        }
    }

    void read_materials(const Json& doc) {
        for (const Json& j : list(doc, "materials")) {
            auto* m = model_.make<Material>();
            common_entity(*m, j);
            m->name = j.value("name", std::string{});
            if (j.contains("color")) m->color = color(j["color"]);
            // An opacity that is given wins over the colour's alpha. Without one, an alpha of 51
            // becomes 51 / 255.0 = 0.2.
            m->opacity = j.contains("opacity") ? j["opacity"].get<double>() : m->color.alpha / 255.0;
            if (j.contains("texture") && !j["texture"].is_null()) m->texture = texture(j["texture"]);
            materials_[key(j)] = m;
        }
    }

    // The layers; without one marked default, a "Layer0" of our own.
    void read_layers(const Json& doc) {
        for (const Json& j : list(doc, "layers")) {
            auto* l = model_.make<Layer>();
            common_entity(*l, j);
            l->name = j.value("name", std::string{});
            l->visible = j.value("visible", true);
            l->behavior = j.value("hidden_by_default_in_scenes", false) ? SULayerSceneBehavior_HiddenByDefault
                                                                        : SULayerSceneBehavior_ShownByDefault;
            if (j.contains("color") && !j["color"].is_null()) {
                // This material belongs to the layer alone. It is not entered in materials_, so no
                // element can refer to it, and it takes no number from next_id_.
                l->material = model_.make<Material>();
                l->material->name = l->name;
                l->material->color = color(j["color"]);
            }
            if (j.contains("folder") && !j["folder"].is_null()) l->folder = find(folders_, j["folder"], "layer folder");
            layers_[key(j)] = l;
            // If several layers are marked default, the last one wins.
            if (j.value("default", false)) default_layer_ = l;
        }
        if (!default_layer_) {
            // Not entered in layers_, so elements get it by leaving out their layer and not by
            // naming it.
            default_layer_ = model_.make<Layer>();
            default_layer_->name = "Layer0";
            default_layer_->persistent_id = next_id_++;
        }
    }

    // The scenes, after the model's camera (a scene without one copies it).
    void read_scenes(const Json& doc) {
        for (const Json& j : list(doc, "scenes")) {
            auto* s = model_.make<Scene>();
            s->fails = fails(j);
            s->name = j.value("name", std::string{});
            s->use_camera = j.value("use_camera", true);
            s->camera = j.contains("camera") ? camera(j["camera"]) : copy_camera(*model_.camera);
            s->use_hidden_layers = j.value("use_hidden_layers", true);
            for (const Json& r : list(j, "layers")) s->layers.push_back(find(layers_, r, "layer"));
            for (const Json& r : list(j, "layer_folders")) s->folders.push_back(find(folders_, r, "layer folder"));
            // Drawing elements find the scene through this table for hidden_in and shown_in, while
            // the model's own list keeps the order of the description.
            scenes_[key(j)] = s;
            model_.scenes.push_back(s);
        }
    }

    // Definitions first as shells, so that instances may name any of them.
    void read_definitions(const Json& doc) {
        std::vector<std::pair<ComponentDefinition*, const Json*>> definitions;
        for (const Json& j : list(doc, "definitions")) {
            auto* d = model_.make<ComponentDefinition>();
            common_entity(*d, j);
            d->name = j.value("name", std::string{});
            definitions_[key(j)] = d;
            definitions.push_back({d, &j});
        }
        // All shells are in definitions_ by now, so an instance may point to a definition whose
        // entities are not filled in yet.
        for (auto& [d, j] : definitions)
            d->entities = entities(j->contains("entities") ? (*j)["entities"] : Json::object(), 0);
        // Has to wait until all definitions are filled, because it follows their entities and
        // instances.
        check_definition_cycles();
    }

    // Holds plain pointers to objects made through model_. When two objects share a key, the later
    // one replaces the earlier in the table.
    template <class T>
    using Table = std::map<std::string, T*>;

    static const Json& list(const Json& j, const char* name) {
        // Static because a reference is returned: a local empty list would be gone before the
        // caller could loop over it.
        static const Json empty = Json::array();
        // A section that is missing or null reads as an empty list. Anything else that is not a
        // list is refused rather than skipped.
        if (!j.is_object() || !j.contains(name) || j[name].is_null()) return empty;
        if (!j[name].is_array()) throw BadDescription(std::string(name) + " must be a list");
        return j[name];
    }

    static std::string key(const Json& j) {
        // An id takes the place of the name, so an object that has both can be referred to by its
        // id only. The id must be a string.
        if (j.contains("id")) return j["id"].get<std::string>();
        return j.value("name", std::string{});
    }

    // A reference that matches nothing fails the whole read, so callers never get a null pointer
    // from here.
    template <class T>
    static T* find(const Table<T>& table, const Json& ref, const char* what) {
        auto it = table.find(ref.get<std::string>());
        if (it == table.end()) throw BadDescription(std::string("no ") + what + " \"" + ref.get<std::string>() + "\"");
        return it->second;
    }

    // "fail" may also be a single string, because the JSON library loops over a plain value as if
    // it were a list of one.
    static std::set<std::string> fails(const Json& j) {
        std::set<std::string> out;
        if (j.is_object() && j.contains("fail"))
            for (const Json& f : j["fail"]) out.insert(f.get<std::string>());
        return out;
    }

    void common_entity(Entity& e, const Json& j) {
        e.fails = fails(j);
        // A pid that is given does not use up a number, so the ids handed out run on without gaps
        // over the entities that have none.
        e.persistent_id = j.contains("pid") ? j["pid"].get<int64_t>() : next_id_++;
        e.dictionaries = dictionaries(j);
    }

    std::vector<Dictionary*> dictionaries(const Json& j) {
        std::vector<Dictionary*> out;
        if (!j.contains("attributes")) return out;
        if (!j["attributes"].is_object()) throw BadDescription("attributes must be an object of dictionaries");
        // Json is the ordered variant, so dictionaries and their entries keep the order in which
        // they are written.
        for (const auto& [name, entries] : j["attributes"].items()) {
            auto* d = model_.make<Dictionary>();
            d->name = name;
            if (!entries.is_object()) throw BadDescription("a dictionary must be an object of keys");
            for (const auto& [k, v] : entries.items()) d->entries.emplace_back(k, typed_value(v, 0));
            out.push_back(d);
        }
        return out;
    }

    // `depth` counts the arrays around the value; deeper nesting than groups
    // may have is refused, so that no value exhausts the stack.
    static std::unique_ptr<TypedValue> typed_value(const Json& j, int depth) {
        if (depth > kMaxDepth) throw BadDescription("arrays nest too deeply");
        auto v = std::make_unique<TypedValue>();
        if (j.is_null()) return v;
        if (j.is_string()) {
            v->type = SUTypedValueType_String;
            v->text = j.get<std::string>();
        } else if (j.is_boolean()) {
            v->type = SUTypedValueType_Bool;
            v->integer = j.get<bool>();
        } else if (j.is_number_integer()) {
            // Must be tested before is_number, which is true for integers as well: 1 becomes an
            // Int32 and 1.0 a Double.
            v->type = SUTypedValueType_Int32;
            v->integer = j.get<int64_t>();
        } else if (j.is_number()) {
            v->type = SUTypedValueType_Double;
            v->number = j.get<double>();
        } else if (j.is_array()) {
            v->type = SUTypedValueType_Array;
            for (const Json& item : j) v->items.push_back(typed_value(item, depth + 1));
        } else {
            // What is left is an object, the spelled-out form with a "type" and a "value", for
            // types that plain JSON cannot tell apart.
            explicit_value(*v, j, depth);
        }
        return v;
    }

    static void explicit_value(TypedValue& v, const Json& j, int depth) {
        const std::string type = j.value("type", std::string{});
        // Either branch yields a copy, which the reference keeps alive to the end of the function.
        // A missing value is null: enough for Empty, an empty list for Array, and an exception for
        // the other types.
        const Json& value = j.contains("value") ? j["value"] : Json();
        v.fails = fails(j);
        // Small integers are cut to their width instead of refused: a Byte of 300 becomes 44, a
        // Short of 40000 becomes -25536.
        if (type == "Empty") v.type = SUTypedValueType_Empty;
        else if (type == "Byte") v.type = SUTypedValueType_Byte, v.integer = value.get<int64_t>() & 0xff;
        else if (type == "Short")
            v.type = SUTypedValueType_Short, v.integer = static_cast<int16_t>(value.get<int64_t>());
        else if (type == "Int32")
            v.type = SUTypedValueType_Int32, v.integer = static_cast<int32_t>(value.get<int64_t>());
        else if (type == "Float") v.type = SUTypedValueType_Float, v.number = static_cast<float>(value.get<double>());
        else if (type == "Double") v.type = SUTypedValueType_Double, v.number = value.get<double>();
        else if (type == "Bool") v.type = SUTypedValueType_Bool, v.integer = value.get<bool>();
        else if (type == "Time") v.type = SUTypedValueType_Time, v.integer = value.get<int64_t>();
        else if (type == "String") v.type = SUTypedValueType_String, v.text = value.get<std::string>();
        else if (type == "Color") v.type = SUTypedValueType_Color, v.color = color(value);
        else if (type == "Vector3D") {
            v.type = SUTypedValueType_Vector3D;
            SUPoint3D p = point(value);
            v.vector = {p.x, p.y, p.z};
        } else if (type == "Array") {
            v.type = SUTypedValueType_Array;
            // Passing depth + 1 here too keeps one limit for both ways of writing an array,
            // however they are mixed.
            for (const Json& item : value) v.items.push_back(typed_value(item, depth + 1));
        } else {
            throw BadDescription("unknown value type \"" + type + "\"");
        }
    }

    Texture* texture(const Json& j) {
        auto* t = model_.make<Texture>();
        t->fails = fails(j);
        t->width = j.value("width", size_t{0});
        t->height = j.value("height", size_t{0});
        t->s_scale = j.value("s_scale", 1.0);
        t->t_scale = j.value("t_scale", 1.0);
        t->bits_per_pixel = j.value("bits_per_pixel", size_t{32});
        if (t->bits_per_pixel != 24 && t->bits_per_pixel != 32) throw BadDescription("bits_per_pixel must be 24 or 32");
        t->row_padding = j.value("row_padding", size_t{0});
        t->data = hex_bytes(j.value("pixels_hex", std::string{}));
        return t;
    }

    // An empty object is enough: the missing numbers take the defaults below, and eye, target and
    // up stay as Camera sets them.
    Camera* camera(const Json& j) {
        auto* c = model_.make<Camera>();
        c->fails = fails(j);
        if (j.contains("eye")) c->eye = point(j["eye"]);
        if (j.contains("target")) c->target = point(j["target"]);
        if (j.contains("up")) c->up = vector(j["up"]);
        c->perspective = j.value("perspective", true);
        c->fov = j.value("fov", 35.0);
        c->ortho_height = j.value("ortho_height", 500.0);
        return c;
    }

    Camera* copy_camera(const Camera& from) {
        auto* c = model_.make<Camera>();
        *c = from;
        // Failures asked for on the model's camera are meant for that one and must not turn up on
        // a scene's copy.
        c->fails.clear();
        return c;
    }

    void drawing_element(DrawingElement& e, const Json& j) {
        common_entity(e, j);
        e.hidden = j.value("hidden", false);
        // Leaving the layer out gives the default layer, but an explicit null leaves the element's
        // layer as it was created.
        if (!j.contains("layer")) e.layer = default_layer_;
        else if (!j["layer"].is_null()) e.layer = find(layers_, j["layer"], "layer");
        if (j.contains("material") && !j["material"].is_null())
            e.material = find(materials_, j["material"], "material");
        // Looked up in scenes_, so the scenes must have been read before any drawing element.
        for (const Json& s : list(j, "hidden_in")) e.hidden_in.insert(find(scenes_, s, "scene"));
        for (const Json& s : list(j, "shown_in")) e.shown_in.insert(find(scenes_, s, "scene"));
    }

    // Reads one container and calls itself for nested groups. The caller may pass a temporary copy
    // of the JSON, so nothing made here may keep a pointer into j.
    Entities* entities(const Json& j, int depth) {
        if (depth > kMaxDepth) throw BadDescription("groups nest too deeply");
        auto* es = model_.make<Entities>();
        es->fails = fails(j);
        std::set<std::array<double, 6>> outline;  // face edges already made, as (lower end, upper end)
        // Faces go first, so the edges made from their outlines stand before the described ones in
        // the list. The set is local, so edges are shared between faces of this container but not
        // across groups.
        for (const Json& fj : list(j, "faces")) es->faces.push_back(face(fj, *es, outline));
        for (const Json& ej : list(j, "edges")) {
            auto* e = model_.make<Edge>();
            drawing_element(*e, ej);
            e->soft = ej.value("soft", false);
            e->smooth = ej.value("smooth", false);
            // Both ends are required: at throws when the key is absent, and the description is
            // refused.
            e->start.position = point(ej.at("start"));
            e->end.position = point(ej.at("end"));
            es->edges.push_back(e);
        }
        for (const Json& gj : list(j, "groups")) {
            auto* g = model_.make<Group>();
            drawing_element(*g, gj);
            g->name = gj.value("name", std::string{});
            g->transform = transform(gj.contains("transform") ? gj["transform"] : Json());
            // Groups nest by recursion, so the depth grows here. Instances only store a pointer
            // and need no counting.
            g->entities = entities(gj.contains("entities") ? gj["entities"] : Json::object(), depth + 1);
            es->groups.push_back(g);
        }
        for (const Json& ij : list(j, "instances")) {
            auto* i = model_.make<ComponentInstance>();
            drawing_element(*i, ij);
            i->name = ij.value("name", std::string{});
            i->transform = transform(ij.contains("transform") ? ij["transform"] : Json());
            i->definition = find(definitions_, ij.at("definition"), "definition");
            es->instances.push_back(i);
        }
        for (const Json& dj : list(j, "dimensions")) {
            auto* d = model_.make<Dimension>();
            drawing_element(*d, dj);
            const std::string type = dj.value("type", std::string{"linear"});
            d->type = type == "linear"   ? SUDimensionType_Linear
                      : type == "radial" ? SUDimensionType_Radial
                                         : throw BadDescription("a dimension is linear or radial");
            d->start = point(dj.at("start"));
            d->end = point(dj.at("end"));
            d->start_attached = dj.value("start_attached", false);
            d->end_attached = dj.value("end_attached", false);
            if (dj.contains("x_axis")) d->x_axis = vector(dj["x_axis"]);
            if (dj.contains("normal")) d->normal = vector(dj["normal"]);
            if (dj.contains("text_position")) d->text_position = point(dj["text_position"]);
            es->dimensions.push_back(d);
        }
        return es;
    }

    // Takes one of two forms. A "mesh" is stored as given and makes no edges; an "outer" loop gets
    // its normal, texture coordinates, triangles and outline edges worked out here.
    Face* face(const Json& j, Entities& es, std::set<std::array<double, 6>>& outline) {
        auto* f = model_.make<Face>();
        drawing_element(*f, j);
        // A face's front material is its own; "material" on a face means that.
        f->front = f->material;
        // drawing_element has put the material in the general slot, so it is moved to the front
        // side and the slot emptied.
        f->material = nullptr;
        if (j.contains("mesh")) {
            const Json& m = j["mesh"];
            for (const Json& p : list(m, "vertices")) f->mesh.vertices.push_back(point(p));
            for (const Json& p : list(m, "normals")) f->mesh.normals.push_back(vector(p));
            for (const Json& p : list(m, "stq")) f->mesh.stq.push_back(point(p));
            // The indexes end up in one flat list, so a list of triples and a plain list of
            // numbers give the same mesh.
            for (const Json& t : list(m, "triangles"))
                for (const Json& i : t) f->mesh.indices.push_back(i.get<size_t>());
            return f;
        }
        std::vector<SUPoint3D> pts;
        for (const Json& p : list(j, "outer")) pts.push_back(point(p));
        if (pts.size() < 3) throw BadDescription("a face needs a mesh or an outer loop of three points or more");
        Vec n{0, 0, 0};  // Newell's method
        // Summing over all edges means a straight first corner does no harm. For the unit square
        // (0,0), (1,0), (1,1), (0,1) at z = 0 only the third edge adds anything, (1 - 0) * (1 + 1)
        // = 2, so n points up with twice the area as its length.
        for (size_t i = 0; i < pts.size(); ++i) {
            const SUPoint3D& a = pts[i];
            const SUPoint3D& b = pts[(i + 1) % pts.size()];
            n.x += (a.y - b.y) * (a.z + b.z);
            n.y += (a.z - b.z) * (a.x + b.x);
            n.z += (a.x - b.x) * (a.y + b.y);
        }
        n = unit(n);
        // A helper nearly parallel to n would make the cross product almost zero and u unreliable,
        // so steep normals switch from the z axis to the y axis.
        Vec helper = std::fabs(n.z) < 0.9 ? Vec{0, 0, 1} : Vec{0, 1, 0};
        // u and v are perpendicular unit vectors in the face's plane. For n = (0, 0, 1) they come
        // out as the x and y axes.
        Vec u = unit(cross(helper, n)), v = cross(n, u);
        const Json& stq = list(j, "stq");
        if (!stq.empty() && stq.size() != pts.size())
            throw BadDescription("a face's stq list needs one entry per point");
        for (size_t i = 0; i < pts.size(); ++i) {
            f->mesh.vertices.push_back(pts[i]);
            f->mesh.normals.push_back({n.x, n.y, n.z});
            Vec p{pts[i].x, pts[i].y, pts[i].z};
            // Without a list of its own, a point gets its distances along u and v as texture
            // coordinates, in model units, so neighbouring faces in the same plane with the same
            // normal continue one another.
            f->mesh.stq.push_back(stq.empty() ? SUPoint3D{dot(p, u), dot(p, v), 1.0} : point(stq[i]));
        }
        // The mesh vertices were added in the order of pts, so the returned indexes fit them
        // unchanged.
        f->mesh.indices = triangulate(pts, n);
        if (j.value("outline_edges", true)) {
            for (size_t i = 0; i < pts.size(); ++i) {
                const SUPoint3D& a = pts[i];
                const SUPoint3D& b = pts[(i + 1) % pts.size()];
                const std::array<double, 6> k{a.x, a.y, a.z, b.x, b.y, b.z};
                const std::array<double, 6> r{b.x, b.y, b.z, a.x, a.y, a.z};
                // The smaller of the two directions is the key, so the edge from (0,0,0) to
                // (1,0,0) and its reverse count as one. Two faces share an edge only when the
                // coordinates are exactly equal.
                if (!outline.insert(std::min(k, r)).second) continue;
                auto* e = model_.make<Edge>();
                e->persistent_id = next_id_++;
                // There is no JSON behind this edge for drawing_element to read, so it gets the
                // default layer even when its face lies on another.
                e->layer = default_layer_;
                e->standalone = false;
                e->start.position = a;
                e->end.position = b;
                es.edges.push_back(e);
            }
        }
        return f;
    }

    // An instance of a definition inside that definition (at any depth) would
    // make the model endless; SketchUp cannot hold one, so neither may we.
    void check_definition_cycles() {
        // A depth-first walk with a stack of its own, so a long chain of definitions cannot
        // exhaust the call stack. A definition missing from the map reads as 0, not visited yet.
        std::map<const ComponentDefinition*, int> state;  // 1 on the path, 2 done
        for (const auto& [name, d] : definitions_) {
            std::vector<std::pair<const ComponentDefinition*, std::vector<const ComponentDefinition*>>> stack;
            if (state[d] == 2) continue;
            stack.push_back({d, children(d->entities)});
            state[d] = 1;
            while (!stack.empty()) {
                // These names refer into the stack, and the push_back below may move its storage.
                // They are bound afresh on each turn and must not be used after that push.
                auto& [def, next] = stack.back();
                if (next.empty()) {
                    state[def] = 2;
                    stack.pop_back();
                    continue;
                }
                const ComponentDefinition* c = next.back();
                next.pop_back();
                // c is still on the path, so the walk has come back to it: if A holds B and B
                // holds A, it goes from A to B and finds A in state 1.
                if (state[c] == 1) throw BadDescription("definition \"" + c->name + "\" holds itself");
                // A definition in state 2 was fully checked before, so one used in many places is
                // walked only once.
                if (state[c] == 0) {
                    state[c] = 1;
                    stack.push_back({c, children(c->entities)});
                }
            }
        }
    }

    // Looks through nested groups as well, since an instance inside a group is still part of the
    // definition. The same definition may be listed more than once, which costs the caller only a
    // lookup.
    static std::vector<const ComponentDefinition*> children(const Entities* es) {
        std::vector<const ComponentDefinition*> out;
        std::vector<const Entities*> todo{es};
        while (!todo.empty()) {
            const Entities* e = todo.back();
            todo.pop_back();
            for (const auto* i : e->instances) out.push_back(i->definition);
            for (const auto* g : e->groups) todo.push_back(g->entities);
        }
        return out;
    }

    Model& model_;
    // Handed out in reading order, so changing the order of the sections changes the generated
    // ids.
    int64_t next_id_ = 1000;
    // Set by read_layers, and used from then on by drawing_element and by the outline edges.
    Layer* default_layer_ = nullptr;
    Table<LayerFolder> folders_;
    // Kept so that parents are resolved only once all the folders are in folders_.
    std::vector<std::pair<LayerFolder*, const Json*>> folder_order_;
    Table<Material> materials_;
    Table<Layer> layers_;
    Table<Scene> scenes_;
    Table<ComponentDefinition> definitions_;
};

}  // namespace

// The items are cleared before the source's are cloned, so other must not be this value itself or
// one of its items.
void TypedValue::assign(const TypedValue& other) {
    fails = other.fails;
    type = other.type;
    integer = other.integer;
    number = other.number;
    text = other.text;
    vector = other.vector;
    color = other.color;
    items.clear();
    for (const auto& i : other.items) items.push_back(clone_value(*i));
}

std::unique_ptr<TypedValue> TypedValue::clone() const { return clone_value(*this); }

namespace {
// Memory kept back while a description is read. The JSON library takes a
// document apart with memory of its own, in a destructor, where a failing
// allocation ends the process: so the first allocation that fails frees
// this reserve (and is then retried) and marks the read out of memory; the
// parse stops at its next value, and the part built is taken apart with the
// room the reserve left.
std::atomic<char*> g_reserve{nullptr};
std::atomic<bool> g_out_of_memory{false};

// When a handler returns, operator new tries again, so returning is right only while there was
// something to free. On the next failure the reserve is gone, and throwing ends what would
// otherwise be an endless retry.
void release_reserve() {
    g_out_of_memory = true;
    if (char* r = g_reserve.exchange(nullptr)) delete[] r;
    else throw std::bad_alloc();
}

// Not derived from std::exception, so it cannot be taken for a failed allocation or a bad
// description on its way out of the parser.
struct OutOfMemory {};

// A first pass over the text that builds nothing: how many values, how many
// bytes of text, and the longest array or object, from which the memory the
// document needs is estimated.
struct Census : nlohmann::json_sax<Json> {
    uint64_t values = 0, text_bytes = 0, longest = 0;
    // One count for each array or object still open, innermost last. For [1, [2, 3]] there are 5
    // values, and the longest container has 2.
    std::vector<uint64_t> open;
    void add() {
        ++values;
        if (!open.empty()) longest = std::max(longest, ++open.back());
    }
    // The comma runs add and then yields true, which tells the parser to go on.
    bool null() override { return add(), true; }
    bool boolean(bool) override { return add(), true; }
    bool number_integer(number_integer_t) override { return add(), true; }
    bool number_unsigned(number_unsigned_t) override { return add(), true; }
    bool number_float(number_float_t, const string_t&) override { return add(), true; }
    bool string(string_t& v) override { return text_bytes += v.size(), add(), true; }
    bool binary(binary_t&) override { return add(), true; }
    // Adds before pushing, so that the new container counts as a member of its parent and not of
    // itself.
    bool start_object(std::size_t) override { return add(), open.push_back(0), true; }
    // A key is not a value of its own, but it takes memory, so it is counted by its length plus a
    // flat 48 bytes.
    bool key(string_t& k) override { return text_bytes += k.size() + 48, true; }
    bool end_object() override { return open.pop_back(), true; }
    bool start_array(std::size_t) override { return add(), open.push_back(0), true; }
    bool end_array() override { return open.pop_back(), true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Holds the reserve and the handler for as long as it lives. The process has one new-handler, one
// reserve and one flag, so the code counts on one of these objects at a time.
class MemoryReserve {
public:
    explicit MemoryReserve(size_t bytes) {
        g_out_of_memory = false;
        // If even this allocation fails the reserve is null, and the first failure after it throws
        // bad_alloc at once.
        g_reserve = new (std::nothrow) char[bytes];
        // Installed only after the reserve is allocated; otherwise a failure of that allocation
        // would itself mark the read as out of memory.
        previous_ = std::set_new_handler(release_reserve);
    }
    ~MemoryReserve() {
        std::set_new_handler(previous_);
        // If the handler has already freed the reserve, exchange returns null, and deleting null
        // does nothing.
        delete[] g_reserve.exchange(nullptr);
    }
    MemoryReserve(const MemoryReserve&) = delete;
    MemoryReserve& operator=(const MemoryReserve&) = delete;

private:
    std::new_handler previous_ = nullptr;
};
}  // namespace

// The model comes back only with SU_ERROR_NONE; with any other result the pointer is null. The
// text is read, measured, parsed and then turned into objects, and a failure at any stage frees
// what was built before it.
std::pair<std::unique_ptr<Model>, SUResult> read_description(const char* utf8_path) {
    // The SDK's paths are UTF-8 on every system (on Windows a plain char
    // path would be read in the ANSI code page).
    const std::filesystem::path path = kivoro::text::utf8_path(utf8_path);
    std::error_code ec;
    // Asked first because some systems let a stream open a directory and fail only when it is
    // read. With ec passed, a failing query does not throw.
    if (std::filesystem::is_directory(path, ec)) return {nullptr, SU_ERROR_FILE_UNREADABLE};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {nullptr, SU_ERROR_FILE_UNREADABLE};
    try {
        // The text once (not a stream's copy and a string's), then the document.
        std::string text;
        const auto size = std::filesystem::file_size(path, ec);
        // The size only saves regrowing the string, which would hold two copies for a moment. If
        // it cannot be had, the read goes on without it.
        if (!ec) text.reserve(static_cast<size_t>(size));
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return {nullptr, SU_ERROR_FILE_UNREADABLE};
        // The document's room is asked for before it is built: a value takes
        // some 64 bytes with its share of the arrays' spare room, a text its
        // bytes and more. Kept back besides: room for the longest array's
        // list, which the library needs when it takes the document apart.
        Census census;
        // Text that is not JSON is not refused here: the memory check is skipped, and the parse
        // below yields a discarded document, reported as SU_ERROR_NOT_A_MODEL.
        const bool json = Json::sax_parse(text, &census);
        // Room for twice the longest container plus one, and 16 MiB on top. With a longest array
        // of 1000 that is 2001 values and 16,777,216 bytes.
        const uint64_t reserve_bytes = (census.longest * 2 + 1) * sizeof(Json) + (uint64_t{16} << 20);
        if (json) {
            const uint64_t need = census.values * 64 + census.text_bytes * 2 + reserve_bytes;
            // Also keeps the cast to size_t below from losing bits where size_t has 32 of them.
            if (need > SIZE_MAX / 2) return {nullptr, SU_ERROR_OUT_OF_MEMORY};
            // Only asks whether so much can be had at once. It is freed at the end of this block,
            // before the parse needs the room.
            std::unique_ptr<char[]> probe(new (std::nothrow) char[static_cast<size_t>(need)]);
            if (!probe) return {nullptr, SU_ERROR_OUT_OF_MEMORY};
        }
        // Declared before doc so that it is destroyed after it: the document is then taken apart
        // while the handler and any unused reserve are still in place.
        const MemoryReserve reserve(static_cast<size_t>(reserve_bytes));
        Json doc;
        try {
            doc = Json::parse(
                text,
                [](int, Json::parse_event_t, Json&) {
                    // Called by the parser as it goes, so the throw stops the document from
                    // growing soon after the first failed allocation.
                    if (g_out_of_memory) throw OutOfMemory{};
                    return true;
                },
                false);
        } catch (const OutOfMemory&) { return {nullptr, SU_ERROR_OUT_OF_MEMORY}; }
        // Swapping with an empty string gives the memory back before the model is built, whereas
        // clear would usually keep the capacity.
        std::string().swap(text);
        // Catches a failure after the parser's last callback. The flag is not read again: a first
        // failure in Reader may still use up the reserve and carry on.
        if (g_out_of_memory) return {nullptr, SU_ERROR_OUT_OF_MEMORY};
        // The checks build on one another: only an object can contain the key, and only once it is
        // known to be there is it read by index, which could otherwise insert it.
        if (doc.is_discarded() || !doc.is_object() || !doc.contains(kMarker) || !doc[kMarker].is_number_integer())
            return {nullptr, SU_ERROR_NOT_A_MODEL};
        if (doc[kMarker].get<int64_t>() > kFormatVersion) return {nullptr, SU_ERROR_MODEL_TOO_NEW};
        auto model = std::make_unique<Model>();
        try {
            Reader(*model).read(doc);
        } catch (const std::bad_alloc&) {
            // bad_alloc is itself a std::exception, so without this clause running out of memory
            // would be reported as a bad description.
            throw;
        } catch (const std::exception&) {  // BadDescription, or a value of the wrong JSON type
            return {nullptr, SU_ERROR_BAD_DESCRIPTION};
        }
        return {std::move(model), SU_ERROR_NONE};
    } catch (const std::bad_alloc&) {
        // The model built so far is gone by now and the document follows it.
        return {nullptr, SU_ERROR_OUT_OF_MEMORY};
    } catch (const std::length_error&) { return {nullptr, SU_ERROR_OUT_OF_MEMORY}; }
}

}  // namespace kivoro::sketchup_sdk
