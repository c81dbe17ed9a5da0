// The baked-file reader on arbitrary bytes: it must end with a value or an
// error text, never crash or over-allocate; what it accepts must re-encode
// to the same tables. Read again on several threads (the tables decoded
// beside the geometry), it gives the same tables or the same text, except
// where either meets the memory cap (whose share for the geometry differs
// between one thread and several). Reads are compared byte for byte: a file
// may hold NaN coordinates, which are not equal to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/table_codec.hpp"

namespace {

template <class T>
bool same_bytes(const kivoro::core::GeometryArray<T>& a, const kivoro::core::GeometryArray<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_model(const kivoro::core::ModelTables& a, const kivoro::core::ModelTables& b) {
    using kivoro::core::serialize_model_tables;
    return serialize_model_tables(a) == serialize_model_tables(b) && same_bytes(a.vertices, b.vertices) &&
           same_bytes(a.indices, b.indices) && same_bytes(a.line_points, b.line_points);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::core;
    BakedReadOptions options;
    options.memory_limit = uint64_t{256} << 20;
    options.threads = 1;  // the same input always takes the same path
    auto r = read_baked_model_bytes(std::span<const uint8_t>(data, size), options);
    options.threads = 3;
    const auto pooled = read_baked_model_bytes(std::span<const uint8_t>(data, size), options);
    const std::string memory_text = baked_corrupt(kModelTooLargeText).message;
    auto text_of = [](const BakedResult<ModelTables>& x) { return !x.ok() ? x.error().message : ""; };
    if (text_of(r) != memory_text && text_of(pooled) != memory_text &&
        (text_of(r) != text_of(pooled) || (text_of(r).empty() && !same_model(r.value(), pooled.value()))))
        std::abort();
    if (!r) {
        if (r.error().message.empty()) std::abort();
        return 0;
    }
    const ModelTables& m = r.value();
    const std::vector<uint8_t> once = serialize_model_tables(m);
    auto again = deserialize_model_tables(once);
    if (!again.ok() || serialize_model_tables(again.value()) != once) std::abort();
    return 0;
}
