/*
 * Keeps dimensions and comments for each model in a map from key to annotations, and saves that
 * map as one versioned JSON document. Opening a store loads and parses the document. Each change
 * goes to the map first, and then the whole map is written back to the location remembered at
 * opening. A second pair of functions writes and reads the same map in a settings text form, and
 * import_missing can merge such a map into a store. Both formats use the same field names, so a
 * new field needs a writer and a reader in each.
 */
#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/app/store/json_write.hpp"
#include "kivoro/app/store/json_read.hpp"

#include <spdlog/spdlog.h>

#include "kivoro/app/store/settings_text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

namespace {

// Loading and keeping an unreadable copy both take this one descriptor, so they work from the same
// file name, label and log target.
constexpr DurableFile kFile{annotations_file_name, "dimensions and comments", annotation_store_log_target,
                            "The saved dimensions and comments could not be read ({}); keeping a copy."};

// ---- JSON ------------------------------------------------------------------

DocJson point_json(const Point3& p) { return DocJson::array({p[0], p[1], p[2]}); }

// Both lists start as explicit arrays, so a model with only comments still writes "dimensions" as
// an empty array.
DocJson annotations_json(const ModelAnnotations& a) {
    DocJson dims = DocJson::array();
    for (const auto& d : a.dimensions) {
        DocJson j;
        j["id"] = d.id;
        j["start"] = point_json(d.start);
        j["end"] = point_json(d.end);
        j["anchor_start"] = point_json(d.anchor_start);
        j["anchor_end"] = point_json(d.anchor_end);
        j["offset_dir"] = point_json(d.offset_dir);
        j["attach_start"] = d.attach_start;
        j["attach_end"] = d.attach_end;
        // The key is left out when there is no frame, which json_dim accepts because "frame" is
        // not flagged true in its field table. The attach strings are written even when empty.
        if (d.frame) j["frame"] = DocJson::array({point_json((*d.frame)[0]), point_json((*d.frame)[1])});
        dims.push_back(std::move(j));
    }
    DocJson comments = DocJson::array();
    for (const auto& c : a.comments) {
        DocJson j;
        j["id"] = c.id;
        j["text"] = c.text;
        j["position"] = point_json(c.position);
        comments.push_back(std::move(j));
    }
    DocJson j;
    j["dimensions"] = std::move(dims);
    j["comments"] = std::move(comments);
    return j;
}

namespace sj = strict_json;

// Numbers go straight into out as they are read, so a failure at the third leaves the first two
// changed. Use the point only when the result is a success.
core::Done json_point(const sj::Value& v, Point3& out) {
    return sj::read_tuple(v, 3, "invalid length: expected an array of 3 numbers",
                          [&](std::size_t i, const sj::Value& x) { return sj::read_f32(x, out[i], kStoredRead); });
}

core::Done json_frame(const sj::Value& v, std::array<Point3, 2>& axes) {
    return sj::read_tuple(v, 2, "invalid length: expected an array of 2 points",
                          [&](std::size_t i, const sj::Value& x) { return json_point(x, axes[i]); });
}

// The number beside each name is the slot passed to the switch, so table and cases must change
// together: "attach_end" has slot 7 and case 7 fills d.attach_end. The default case serves slot 8,
// "frame". The six fields flagged true are the same six names that read_text_dim lists;
// attach_start, attach_end and frame are optional.
core::Done json_dim(const sj::Value& v, StoredDim& d) {
    static constexpr sj::Field fields[] = {{"id", 0, true},           {"start", 1, true},      {"end", 2, true},
                                           {"anchor_start", 3, true}, {"anchor_end", 4, true}, {"offset_dir", 5, true},
                                           {"attach_start", 6},       {"attach_end", 7},       {"frame", 8}};
    return sj::read_record(
        v, "struct StoredDim", fields, 9, false,
        [&](std::size_t slot, const sj::Value& m) -> core::Done {
            switch (slot) {
            case 0: return sj::read_string(m, d.id, kStoredRead);
            case 1: return json_point(m, d.start);
            case 2: return json_point(m, d.end);
            case 3: return json_point(m, d.anchor_start);
            case 4: return json_point(m, d.anchor_end);
            case 5: return json_point(m, d.offset_dir);
            case 6: return sj::read_string(m, d.attach_start, kStoredRead);
            case 7: return sj::read_string(m, d.attach_end, kStoredRead);
            default: return sj::read_nullable(m, d.frame, json_frame);
            }
        },
        kStoredRead);
}

core::Done json_comment(const sj::Value& v, StoredComment& c) {
    static constexpr sj::Field fields[] = {{"id", 0, true}, {"text", 1, true}, {"position", 2, true}};
    return sj::read_record(
        v, "struct StoredComment", fields, 3, false,
        [&](std::size_t slot, const sj::Value& m) -> core::Done {
            switch (slot) {
            case 0: return sj::read_string(m, c.id, kStoredRead);
            case 1: return sj::read_string(m, c.text, kStoredRead);
            default: return json_point(m, c.position);
            }
        },
        kStoredRead);
}

// Clears the list, then appends a blank element and lets item fill it in place. The reference
// given to item holds only for that call, since the next append may move the elements. A failed
// item stays in the list part-filled, so the caller must drop the list on error.
template <class T, class Fn>
core::Done json_list(const sj::Value& v, std::vector<T>& out, Fn&& item) {
    out.clear();
    return sj::read_list(
        v,
        [&](const sj::Value& element) {
            out.emplace_back();
            return item(element, out.back());
        },
        kStoredRead);
}

// Neither field is flagged true, so a list missing from the input stays as the caller passed it,
// which is empty for the fresh object used by parse_annotations_document.
core::Done json_annotations(const sj::Value& v, ModelAnnotations& a) {
    static constexpr sj::Field fields[] = {{"dimensions", 0}, {"comments", 1}};
    return sj::read_record(
        v, "struct ModelAnnotations", fields, 2, false,
        [&](std::size_t slot, const sj::Value& m) {
            return slot == 0 ? json_list(m, a.dimensions, json_dim) : json_list(m, a.comments, json_comment);
        },
        kStoredRead);
}

// ---- Settings text ---------------------------------------------------------

void write_point(std::string& out, const Point3& p) {
    out += '(';
    for (size_t i = 0; i < 3; ++i) {
        // The comma goes before every number but the first, giving the shape (x,y,z) that
        // read_point takes apart as a group of 3.
        if (i) out += ',';
        write_f32(out, p[i]);
    }
    out += ')';
}

core::Done read_point(const TextValue& v, Point3& p) {
    return read_group(v, 3, [&](size_t i, const TextValue& x) { return read_f32(x, p[i]); });
}

// A dimension's grid frame: two axes, or none.
core::Done read_dim_frame(const TextValue& m, std::optional<std::array<Point3, 2>>& frame) {
    bool present = false;
    std::array<Point3, 2> axes{};
    auto e = read_optional(m, present, [&](const TextValue& pair) {
        return read_group(pair, 2, [&](size_t i, const TextValue& p) { return read_point(p, axes[i]); });
    });
    // The axes are gathered in a local pair and copied only if a value was present; otherwise an
    // earlier frame is cleared. The frame is set before the result is returned, so it counts only
    // when that result is a success.
    if (present) frame = axes;
    else frame.reset();
    return e;
}

// An empty optional tells read_record that the name is not one of ours, which differs from a Done
// carrying a failed read. The names in the braces leave out attach_start, attach_end and frame, so
// a record without them keeps the defaults of d.
core::Done read_text_dim(const TextValue& v, StoredDim& d) {
    return read_record(v, "StoredDim", {"id", "start", "end", "anchor_start", "anchor_end", "offset_dir"},
                       [&](const std::string& n, const TextValue& m) -> std::optional<core::Done> {
                           if (n == "id") return read_text(m, d.id);
                           if (n == "start") return read_point(m, d.start);
                           if (n == "end") return read_point(m, d.end);
                           if (n == "anchor_start") return read_point(m, d.anchor_start);
                           if (n == "anchor_end") return read_point(m, d.anchor_end);
                           if (n == "offset_dir") return read_point(m, d.offset_dir);
                           if (n == "attach_start") return read_text(m, d.attach_start);
                           if (n == "attach_end") return read_text(m, d.attach_end);
                           if (n == "frame") return read_dim_frame(m, d.frame);
                           return std::nullopt;
                       });
}

core::Done read_text_comment(const TextValue& v, StoredComment& c) {
    return read_record(v, "StoredComment", {"id", "text", "position"},
                       [&](const std::string& n, const TextValue& m) -> std::optional<core::Done> {
                           if (n == "id") return read_text(m, c.id);
                           if (n == "text") return read_text(m, c.text);
                           if (n == "position") return read_point(m, c.position);
                           return std::nullopt;
                       });
}

// Settings text counterpart of json_list, with the same contract: old contents go first, and each
// element is filled in place at the back.
template <class T, class Fn>
core::Done read_text_list(const TextValue& v, std::vector<T>& out, Fn&& item) {
    out.clear();
    return read_list(v, [&](const TextValue& element) {
        out.emplace_back();
        return item(element, out.back());
    });
}

}  // namespace

// ---- Store -----------------------------------------------------------------

std::string annotations_document(const AnnotationMap& models) {
    DocJson doc;
    doc["version"] = 1u;
    // Set before the loop so that an empty map still writes "models" as an object.
    doc["models"] = DocJson::object();
    for (const auto& [key, annotations] : models) doc["models"][key] = annotations_json(annotations);
    return pretty_print(doc);
}

// Returns either the complete map or an error, never a partial map. Each entry is read into a
// local object and joins the map only once it has been read in full.
core::Outcome<AnnotationMap> parse_annotations_document(std::string_view text) {
    auto parsed = parse_stored_json(text);
    if (!parsed.ok()) return parsed.error();
    AnnotationMap models;
    const core::Done read = read_versioned_map(parsed.value(), "models",
                                               [&](const std::string& key, const strict_json::Value& entry) {
                                                   ModelAnnotations a;
                                                   if (core::Done r = json_annotations(entry, a); !r) return r;
                                                   models[key] = std::move(a);
                                                   return core::done();
                                               });
    if (!read) return read.error();
    return models;
}

// Yields a store in every case: with no saved text, or with text that does not parse, it starts
// empty. The location is set before the first return because save needs it even when nothing was
// loaded.
AnnotationStore AnnotationStore::open(const std::optional<std::filesystem::path>& roaming) {
    auto loaded = load_durable_text(kFile, roaming);
    AnnotationStore store;
    store.location = loaded.location;
    if (!loaded.text) return store;
    auto models = parse_annotations_document(*loaded.text);
    if (models) store.models = std::move(models.value());
    else keep_unreadable_copy(kFile, store.location, *loaded.text, models.error().message);
    return store;
}

// Passing empty annotations removes the model's entry, and removing a key that is not there
// succeeds without writing. The map changes before the save, so a failed save is reported while
// the map keeps the new state.
core::Done AnnotationStore::set(const std::string& key, ModelAnnotations annotations) {
    if (annotations.empty()) {
        if (models.erase(key) == 0) return core::done();
        return save();
    }
    models.insert_or_assign(key, std::move(annotations));
    return save();
}

// Adds only models the store does not have yet; existing entries win over legacy ones. With A
// stored and legacy holding A, B and an empty C, only B is added, the size goes from 1 to 2, and
// the store saves. If nothing was added, the sizes match and no write happens.
core::Done AnnotationStore::import_missing(const AnnotationMap& legacy) {
    size_t before = models.size();
    for (const auto& [key, annotations] : legacy)
        if (!annotations.empty()) models.try_emplace(key, annotations);
    return models.size() > before ? save() : core::done();
}

core::Done AnnotationStore::save() const { return write_json_atomically(location, annotations_document(models)); }

// A code that is not blank after trimming decides the key, so " K7 " gives "Model_K7" and the
// source name is ignored. Otherwise the name is used with every character that is not alphanumeric
// turned into an underscore: "arm v2.step" gives "File_arm_v2_step". Saved entries are found by
// key, so a changed rule would no longer match those stored under the old one.
std::string annotation_key(std::string_view code, std::string_view source_name) {
    std::string trimmed = core::unicode::trim(code);
    if (!trimmed.empty()) return "Model_" + trimmed;
    std::u32string name = core::unicode::to_utf32(source_name);
    // Working on whole code points makes a multi-byte symbol become one underscore and keeps
    // accented letters intact.
    for (auto& cp : name)
        if (!core::unicode::is_alphanumeric(cp)) cp = U'_';
    return "File_" + core::unicode::to_utf8(name);
}

// Field names must stay equal to those compared in read_text_dim, read_text_comment and
// read_legacy_annotations. Each record is closed only after its last field, and the outer one
// after both lists.
void write_legacy_annotations(std::string& out, const AnnotationMap& models) {
    write_map(out, models, [](std::string& o, const ModelAnnotations& a) {
        RecordWriter r(o);
        write_list(r.field("dimensions"), a.dimensions, [](std::string& oo, const StoredDim& d) {
            RecordWriter w(oo);
            write_text(w.field("id"), d.id);
            write_point(w.field("start"), d.start);
            write_point(w.field("end"), d.end);
            write_point(w.field("anchor_start"), d.anchor_start);
            write_point(w.field("anchor_end"), d.anchor_end);
            write_point(w.field("offset_dir"), d.offset_dir);
            write_text(w.field("attach_start"), d.attach_start);
            write_text(w.field("attach_end"), d.attach_end);
            // A present frame is written as a group of two points, ((x,y,z),(x,y,z)), the nesting
            // read_dim_frame expects.
            write_optional(w.field("frame"), d.frame, [](std::string& f, const std::array<Point3, 2>& axes) {
                f += '(';
                write_point(f, axes[0]);
                f += ',';
                write_point(f, axes[1]);
                f += ')';
            });
            w.close();
        });
        write_list(r.field("comments"), a.comments, [](std::string& oo, const StoredComment& c) {
            RecordWriter w(oo);
            write_text(w.field("id"), c.id);
            write_text(w.field("text"), c.text);
            write_point(w.field("position"), c.position);
            w.close();
        });
        r.close();
    });
}

core::Outcome<AnnotationMap> read_legacy_annotations(const TextValue& value) {
    AnnotationMap models;
    core::Done read = read_map(value, [&](const std::string& key, const TextValue& v) {
        ModelAnnotations a;
        // The empty name list makes neither field required, so a model lacking one of them gets an
        // empty list.
        core::Done e = read_record(v, "ModelAnnotations", {},
                                   [&](const std::string& n, const TextValue& m) -> std::optional<core::Done> {
                                       if (n == "dimensions") return read_text_list(m, a.dimensions, read_text_dim);
                                       if (n == "comments") return read_text_list(m, a.comments, read_text_comment);
                                       return std::nullopt;
                                   });
        // Stored before the result is returned, so the map may hold a part-filled entry; it does
        // not reach the caller, because a failed read returns just the error.
        models[key] = std::move(a);
        return e;
    });
    if (!read) return read.error();
    return models;
}

}  // namespace kivoro::app
