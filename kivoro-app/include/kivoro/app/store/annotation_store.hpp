// Stored dimensions and comments: each model's annotations, kept from one run
// to the next in "annotations.json" (durable JSON rules), and their legacy form
// inside the settings text. Used on the UI thread only.
// Writers and readers return "" or the failure text; nothing throws.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/store/durable_load.hpp"

namespace kivoro::app {

inline constexpr std::string_view annotation_store_log_target = "calvorin_kivoro::annotation_store";
inline constexpr std::string_view annotations_file_name = "annotations.json";

using Point3 = std::array<float, 3>;

struct StoredDim {
    std::string id;
    Point3 start{}, end{}, anchor_start{}, anchor_end{}, offset_dir{};
    std::string attach_start, attach_end;        // snap kind keys, or empty
    std::optional<std::array<Point3, 2>> frame;  // first and second axis
    bool operator==(const StoredDim&) const = default;
};

struct StoredComment {
    std::string id;
    std::string text;
    Point3 position{};
    bool operator==(const StoredComment&) const = default;
};

struct ModelAnnotations {
    std::vector<StoredDim> dimensions;
    std::vector<StoredComment> comments;
    bool empty() const { return dimensions.empty() && comments.empty(); }
    bool operator==(const ModelAnnotations&) const = default;
};

using AnnotationMap = std::map<std::string, ModelAnnotations>;

class AnnotationStore {
public:
    DurableLocation location;
    AnnotationMap models;

    // Builds the store from the file under `roaming`; never fails (problems
    // are logged under "calvorin_kivoro::annotation_store" and leave it empty).
    static AnnotationStore open(const std::optional<std::filesystem::path>& roaming = roaming_data_folder());

    // Puts a non-empty entry (then saves) or removes the key (saves only when
    // there was an entry). The map stays changed when the save fails.
    core::Done set(const std::string& key, ModelAnnotations annotations);
    // Copies in the non-empty legacy entries whose keys the store lacks; saves
    // when anything was added.
    core::Done import_missing(const AnnotationMap& legacy);
    // Writes the whole map.
    core::Done save() const;
};

// The document text of a map ({"version": 1, "models": …}, pretty printed),
// and its reader (the map, or the reader's description of the fault).
std::string annotations_document(const AnnotationMap& models);
core::Outcome<AnnotationMap> parse_annotations_document(std::string_view text);

// The model key: "Model_" + the trimmed job code when it is not empty, else
// "File_" + the source file name with every non-alphanumeric character as "_".
std::string annotation_key(std::string_view code, std::string_view source_name);

// The legacy `annotations` field of the settings text: a map of model key to
// records, points as (x,y,z), `frame` as Some(((x,y,z),(x,y,z))) or None.
struct TextValue;
void write_legacy_annotations(std::string& out, const AnnotationMap& models);
core::Outcome<AnnotationMap> read_legacy_annotations(const TextValue& value);

}  // namespace kivoro::app
