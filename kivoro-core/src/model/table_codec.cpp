#include "kivoro/core/model/table_codec.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "kivoro/core/base/tasks.hpp"
#include "kivoro/core/base/text.hpp"

namespace kivoro::core {

static_assert(std::endian::native == std::endian::little, "the record encoding is written as it lies in memory");

namespace {

constexpr const char* kEndOfBuffer = "Hit the end of buffer, expected more data";
constexpr const char* kVarintTooLong = "a variable-length integer didn't terminate";
constexpr const char* kBadBool = "Found a bool that wasn't 0 or 1";
constexpr const char* kBadUtf8 = "Tried to parse invalid utf-8";
constexpr const char* kBadOptional = "the marker of an optional value wasn't 0 or 1";
constexpr const char* kBadEnum = "the model tables could not be decoded";

// ---- writing ----

struct Writer {
    std::vector<uint8_t> out;

    void varint(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    template <class T>
    void raw(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof(T));
    }
    void f32(float v) { raw(v); }
    void f64(double v) { raw(v); }
    void boolean(bool v) { out.push_back(v ? 1 : 0); }
    void text(const std::string& s) {
        varint(s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    template <std::size_t N>
    void f32s(const std::array<float, N>& a) {
        for (float f : a) f32(f);
    }
    void aabb(const Aabb& b) {
        f32s(b.min);
        f32s(b.max);
    }
    template <class O, class F>  // a std::optional or a Boxed
    void optional(const O& v, F&& put) {
        boolean(v.has_value());
        if (v) put(*v);
    }
    template <class T, class F>
    void sequence(const std::vector<T>& v, F&& put) {
        varint(v.size());
        for (const T& e : v) put(e);
    }
};

void put_scene(Writer& w, const Scene& s) {
    w.text(s.name);
    w.optional(s.camera, [&](const SceneCamera& c) {
        w.f32s(c.eye);
        w.f32s(c.target);
        w.f32s(c.up);
        w.boolean(c.perspective);
        w.f32(c.fov_degrees);
        w.f32(c.ortho_height);
    });
    w.sequence(s.tag_shown, [&](uint8_t b) { w.boolean(b != 0); });
}

void put_info(Writer& w, const NodeInfo& n) {
    w.text(n.persistent_id);
    w.text(n.entity_type);
    w.text(n.instance_name);
    w.text(n.definition_name);
    w.text(n.tag_name);
    w.sequence(n.dictionaries, [&](const AttributeDictionary& d) {
        w.text(d.name);
        w.sequence(d.entries, [&](const AttributeEntry& e) {
            w.text(e.key);
            w.text(e.type);
            w.text(e.value);
        });
    });
}

void put_object(Writer& w, const ModelObject& o) {
    w.text(o.name);
    w.varint(static_cast<uint32_t>(o.kind));
    w.optional(o.parent, [&](uint32_t p) { w.varint(p); });
    w.sequence(o.children, [&](uint32_t c) { w.varint(c); });
    w.varint(o.tag);
    w.varint(o.effective_tag);
    w.optional(o.info, [&](const NodeInfo& n) { put_info(w, n); });
    w.varint(o.first_part);
    w.varint(o.part_end);
    w.varint(o.first_line_set);
    w.varint(o.line_set_end);
    w.aabb(o.aabb);
    w.boolean(o.member);
    w.boolean(o.plate);
}

// ---- reading ----

struct Fail {
    const char* text;
};

struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    uint64_t budget;  // bytes the decoded records may still take
    // False: only walks the encoding, charging as a decode would, with texts
    // neither checked nor kept and sequences left empty.
    bool keep = true;

    std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

    void charge(uint64_t bytes) {
        if (bytes > budget) throw Fail{kModelTooLargeText};
        budget -= bytes;
    }
    uint8_t byte() {
        if (p == end) throw Fail{kEndOfBuffer};
        return *p++;
    }
    uint64_t varint(unsigned max_bytes, uint8_t last_max) {
        if (p != end && *p < 0x80) return *p++;  // most values take one byte
        uint64_t v = 0;
        for (unsigned i = 0; i < max_bytes; ++i) {
            uint8_t b = byte();
            if (i + 1 == max_bytes) {
                if (b > last_max) throw Fail{kVarintTooLong};
                return v | (static_cast<uint64_t>(b) << (7 * i));
            }
            v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        return v;
    }
    uint32_t u32() { return static_cast<uint32_t>(varint(5, 0x0F)); }
    uint64_t u64() { return varint(10, 0x01); }
    template <class T>
    T raw() {
        if (remaining() < sizeof(T)) throw Fail{kEndOfBuffer};
        T v;
        std::memcpy(&v, p, sizeof(T));
        p += sizeof(T);
        return v;
    }
    float f32() { return raw<float>(); }
    double f64() { return raw<double>(); }
    bool boolean() {
        uint8_t b = byte();
        if (b > 1) throw Fail{kBadBool};
        return b == 1;
    }
    bool present() {
        uint8_t b = byte();
        if (b > 1) throw Fail{kBadOptional};
        return b == 1;
    }
    std::string text() {
        uint64_t n = u64();
        if (n > remaining()) throw Fail{kEndOfBuffer};
        if (!keep) {
            charge(n);
            p += n;
            return {};
        }
        if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))))
            throw Fail{kBadUtf8};
        charge(n);
        std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
        return s;
    }
    template <std::size_t N>
    std::array<float, N> f32s() {
        std::array<float, N> a;
        for (float& f : a) f = f32();
        return a;
    }
    Aabb aabb() {
        Aabb b;
        b.min = f32s<3>();
        b.max = f32s<3>();
        return b;
    }
    template <class T, class F>
    std::optional<T> optional(F&& get) {
        if (!present()) return std::nullopt;
        return get();
    }
    // Reserves ahead for at most 1 MiB of elements, and for none when the
    // count cannot be true; the vector grows as elements arrive.
    template <class T, class F>
    std::vector<T> sequence(F&& get) {
        uint64_t count = u64();
        std::vector<T> v;
        if (!keep) {
            for (uint64_t i = 0; i < count; ++i) {
                charge(sizeof(T));
                (void)get();
            }
            return v;
        }
        if (count <= remaining()) v.reserve(std::min<uint64_t>(count, (1u << 20) / sizeof(T)));
        for (uint64_t i = 0; i < count; ++i) {
            charge(sizeof(T));
            v.push_back(get());
        }
        return v;
    }
};

Scene get_scene(Reader& r) {
    Scene s;
    s.name = r.text();
    s.camera = r.optional<SceneCamera>([&] {
        SceneCamera c;
        c.eye = r.f32s<3>();
        c.target = r.f32s<3>();
        c.up = r.f32s<3>();
        c.perspective = r.boolean();
        c.fov_degrees = r.f32();
        c.ortho_height = r.f32();
        return c;
    });
    s.tag_shown = r.sequence<uint8_t>([&] { return static_cast<uint8_t>(r.boolean()); });
    return s;
}

NodeInfo get_info(Reader& r) {
    NodeInfo n;
    n.persistent_id = r.text();
    n.entity_type = r.text();
    n.instance_name = r.text();
    n.definition_name = r.text();
    n.tag_name = r.text();
    n.dictionaries = r.sequence<AttributeDictionary>([&] {
        AttributeDictionary d;
        d.name = r.text();
        d.entries = r.sequence<AttributeEntry>([&] {
            AttributeEntry e;
            e.key = r.text();
            e.type = r.text();
            e.value = r.text();
            return e;
        });
        return d;
    });
    return n;
}

ModelObject get_object(Reader& r) {
    ModelObject o;
    o.name = r.text();
    uint32_t kind = r.u32();
    if (kind > 2) throw Fail{kBadEnum};
    o.kind = static_cast<ObjectKind>(kind);
    o.parent = r.optional<uint32_t>([&] { return r.u32(); });
    o.children = r.sequence<uint32_t>([&] { return r.u32(); });
    o.tag = r.u32();
    o.effective_tag = r.u32();
    // Its own allocation beside the row, charged as such; a walk that keeps
    // nothing makes none.
    auto info = r.optional<NodeInfo>([&] {
        r.charge(sizeof(NodeInfo));
        return get_info(r);
    });
    if (r.keep) o.info = std::move(info);
    o.first_part = r.u32();
    o.part_end = r.u32();
    o.first_line_set = r.u32();
    o.line_set_end = r.u32();
    o.aabb = r.aabb();
    o.member = r.boolean();
    o.plate = r.boolean();
    return o;
}

Part get_part(Reader& r) {
    Part p;
    p.object = r.u32();
    p.material = r.u32();
    p.tag = r.u32();
    p.vertex_start = r.u32();
    p.vertex_end = r.u32();
    p.index_start = r.u32();
    p.index_end = r.u32();
    p.aabb = r.aabb();
    return p;
}

// Writes zeros over `size` bytes of fresh storage in pieces on `threads` threads.
void touch_pages(unsigned char* p, std::size_t size, unsigned threads) {
    constexpr std::size_t kPiece = std::size_t{4} << 20;
    std::vector<std::function<void()>> tasks;
    for (std::size_t at = 0; at < size; at += kPiece)
        tasks.push_back([p, at, n = std::min(kPiece, size - at)] { std::memset(p + at, 0, n); });
    run_tasks(tasks, threads);
}

// Tables shorter than two ranges are decoded on one thread.
constexpr uint64_t kRowsPerRange = 4096;

// One table's rows decoded on `threads` threads: a walk over the encoding
// finds where each range of rows starts and what budget is left there, and
// every range is decoded on its own into its place as soon as the walk has
// passed its start. Beside the walk the rows are made in storage whose pages
// several threads touched first, so that the kernel's page work is not left
// to the thread that makes them. Any fault, and a range that ends elsewhere
// than the walk said, sends the table to the one-thread decode, so a damaged
// encoding fails with the fault met first, in the same words.
// A range of rows: where the walk found its first row, the budget left there, and where its decode ended.
struct RowRange {
    const uint8_t* p = nullptr;
    uint64_t budget = 0;
    const uint8_t* end = nullptr;
};

// What the walk and the making have done so far, under `mutex`; `tell` changes it and wakes the waiters.
struct DecodeProgress {
    enum class Step { Going, Done, Failed };
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t walked = 0;  // ranges whose start the walk has passed
    Step walk_step = Step::Going;
    Step make_step = Step::Going;

    template <class F>
    void tell(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

// Walks `count` rows with `walk`, noting where every `step`-th row starts.
// Where row range `k` starts, and that `k + 1` ranges are walked.
void mark_range(const Reader& walk, RowRange& range, uint64_t k, DecodeProgress& progress) {
    range.p = walk.p;
    range.budget = walk.budget;
    progress.tell([&] { progress.walked = static_cast<std::size_t>(k) + 1; });
}

template <class T>
void walk_rows(Reader& walk, T (*get)(Reader&), uint64_t count, uint64_t step, std::vector<RowRange>& ranges,
               DecodeProgress& progress) {
    using Step = DecodeProgress::Step;
    bool ok = true;
    try {
        for (uint64_t i = 0; i < count; ++i) {
            if (i % step == 0) mark_range(walk, ranges[static_cast<std::size_t>(i / step)], i / step, progress);
            walk.charge(sizeof(T));
            (void)get(walk);
        }
    } catch (...) { ok = false; }
    progress.tell([&] { progress.walk_step = ok ? Step::Done : Step::Failed; });
}

// Makes `count` rows in `out`, in storage whose pages `threads` threads touched first.
template <class T>
void make_rows(std::vector<T>& out, uint64_t count, unsigned threads, DecodeProgress& progress) {
    using Step = DecodeProgress::Step;
    bool ok = true;
    try {
        out.reserve(static_cast<std::size_t>(count));
        touch_pages(reinterpret_cast<unsigned char*>(out.data()), out.capacity() * sizeof(T), threads);
        out.resize(static_cast<std::size_t>(count));
    } catch (...) { ok = false; }
    progress.tell([&] { progress.make_step = ok ? Step::Done : Step::Failed; });
}

// Decodes range `k` into its place once the rows are made and the walk has passed its start; a fault sets
// `failed`.
template <class T>
void decode_range(std::size_t k, const Reader& r, T (*get)(Reader&), uint64_t count, uint64_t step,
                  std::vector<RowRange>& ranges, std::vector<T>& out, DecodeProgress& progress,
                  std::atomic<bool>& failed) {
    using Step = DecodeProgress::Step;
    {
        std::unique_lock lock(progress.mutex);
        progress.changed.wait(lock, [&] {
            return progress.make_step == Step::Failed || progress.walk_step == Step::Failed ||
                   (progress.make_step == Step::Done && (progress.walked > k || progress.walk_step == Step::Done));
        });
        if (progress.make_step != Step::Done || progress.walked <= k) return;
    }
    const uint64_t from = k * step;
    const uint64_t to = std::min(count, from + step);
    Reader part{ranges[k].p, r.end, ranges[k].budget};
    try {
        for (uint64_t i = from; i < to; ++i) {
            part.charge(sizeof(T));
            out[static_cast<std::size_t>(i)] = get(part);
        }
        ranges[k].end = part.p;
    } catch (...) { failed = true; }
}

// One table's rows decoded on `threads` threads: a walk over the encoding
// finds where each range of rows starts and what budget is left there, and
// every range is decoded on its own into its place as soon as the walk has
// passed its start. Beside the walk the rows are made in storage whose pages
// several threads touched first, so that the kernel's page work is not left
// to the thread that makes them. Any fault, and a range that ends elsewhere
// than the walk said, sends the table to the one-thread decode, so a damaged
// encoding fails with the fault met first, in the same words.
template <class T>
std::vector<T> decode_rows(Reader& r, T (*get)(Reader&), unsigned threads) {
    const Reader at_start = r;
    auto one_thread = [&] {
        r = at_start;
        return r.sequence<T>([&] { return get(r); });
    };
    if (threads <= 1) return one_thread();
    Reader walk = r;
    walk.keep = false;
    uint64_t count = 0;
    try {
        count = walk.u64();
    } catch (const Fail&) { return one_thread(); }
    // Every row takes a byte at least and charges its element, so a count
    // beyond either cannot be walked; what an encoding that fails its walk
    // had made is within the memory limit, as the walk's charges are.
    if (count < 2 * kRowsPerRange || count > walk.remaining() || count > walk.budget / sizeof(T)) return one_thread();
    const uint64_t step = std::max<uint64_t>(kRowsPerRange, count / (uint64_t{threads} * 4) + 1);
    std::vector<RowRange> ranges(static_cast<std::size_t>((count + step - 1) / step));

    DecodeProgress progress;
    std::atomic<bool> failed{false};
    std::vector<T> out;
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] { walk_rows(walk, get, count, step, ranges, progress); });
    tasks.push_back([&] { make_rows(out, count, threads, progress); });
    // The walk and the making come first in the list, so a range's task
    // waits only on tasks already running.
    for (std::size_t k = 0; k < ranges.size(); ++k)
        tasks.push_back([&, k] { decode_range(k, r, get, count, step, ranges, out, progress, failed); });
    run_tasks(tasks, threads);
    using Step = DecodeProgress::Step;
    if (progress.walk_step != Step::Done || progress.make_step != Step::Done) failed = true;
    for (std::size_t k = 0; k < ranges.size() && !failed; ++k)
        if (ranges[k].end != (k + 1 < ranges.size() ? ranges[k + 1].p : walk.p)) failed = true;
    if (failed) {
        out = {};
        return one_thread();
    }
    r.p = walk.p;
    r.budget = walk.budget;
    return out;
}

}  // namespace

std::vector<uint8_t> serialize_model_tables(const ModelTables& m) {
    Writer w;
    w.text(m.source_name);
    w.text(m.source_sha256);
    w.text(m.code);
    w.text(m.project_builder);
    w.text(m.fabricator);
    for (double d : m.origin) w.f64(d);
    w.sequence(m.scenes, [&](const Scene& s) { put_scene(w, s); });
    w.optional(m.start_scene, [&](uint64_t s) { w.varint(s); });
    w.sequence(m.tags, [&](const Tag& t) {
        w.text(t.name);
        w.optional(t.color, [&](const Vec3& c) { w.f32s(c); });
        w.boolean(t.body);
    });
    w.sequence(m.materials, [&](const Material& mat) {
        w.text(mat.name);
        w.f32s(mat.rgba);
        w.optional(mat.texture, [&](uint32_t t) { w.varint(t); });
    });
    w.sequence(m.textures, [&](const Texture& t) {
        w.varint(t.width);
        w.varint(t.height);
        w.varint(t.rgba.size());
        w.out.insert(w.out.end(), t.rgba.begin(), t.rgba.end());
    });
    w.sequence(m.objects, [&](const ModelObject& o) { put_object(w, o); });
    w.sequence(m.parts, [&](const Part& p) {
        w.varint(p.object);
        w.varint(p.material);
        w.varint(p.tag);
        w.varint(p.vertex_start);
        w.varint(p.vertex_end);
        w.varint(p.index_start);
        w.varint(p.index_end);
        w.aabb(p.aabb);
    });
    w.sequence(m.line_sets, [&](const LineSet& l) {
        w.varint(l.object);
        w.varint(l.point_start);
        w.varint(l.point_end);
    });
    w.sequence(m.dimensions, [&](const ModelDimension& d) {
        w.text(d.persistent_id);
        w.f32s(d.start);
        w.f32s(d.end);
        w.f32s(d.anchor_start);
        w.f32s(d.anchor_end);
        w.f32s(d.offset_dir);
        w.varint(d.tag);
        w.varint(d.object);
    });
    w.varint(m.words_per_row);
    w.sequence(m.object_hidden_bits, [&](uint64_t b) { w.varint(b); });
    w.sequence(m.dimension_hidden_bits, [&](uint64_t b) { w.varint(b); });
    w.aabb(m.bounds);
    return std::move(w.out);
}

namespace {

Tag get_tag(Reader& r) {
    Tag t;
    t.name = r.text();
    t.color = r.optional<Vec3>([&] { return r.f32s<3>(); });
    t.body = r.boolean();
    return t;
}

Material get_material(Reader& r) {
    Material mat;
    mat.name = r.text();
    mat.rgba = r.f32s<4>();
    mat.texture = r.optional<uint32_t>([&] { return r.u32(); });
    return mat;
}

// The pixels are charged to the memory limit before they are copied.
Texture get_texture(Reader& r) {
    Texture t;
    t.width = r.u32();
    t.height = r.u32();
    uint64_t n = r.u64();
    if (n > r.remaining()) throw Fail{kEndOfBuffer};
    r.charge(n);
    t.rgba.assign(r.p, r.p + n);
    r.p += n;
    return t;
}

LineSet get_line_set(Reader& r) {
    LineSet l;
    l.object = r.u32();
    l.point_start = r.u32();
    l.point_end = r.u32();
    return l;
}

ModelDimension get_dimension(Reader& r) {
    ModelDimension d;
    d.persistent_id = r.text();
    d.start = r.f32s<3>();
    d.end = r.f32s<3>();
    d.anchor_start = r.f32s<3>();
    d.anchor_end = r.f32s<3>();
    d.offset_dir = r.f32s<3>();
    d.tag = r.u32();
    d.object = r.u32();
    return d;
}

}  // namespace

BakedResult<ModelTables> deserialize_model_tables(std::span<const uint8_t> bytes, uint64_t memory_limit,
                                                  unsigned threads) {
    Reader r{bytes.data(), bytes.data() + bytes.size(), memory_limit};
    try {
        ModelTables m;
        m.source_name = r.text();
        m.source_sha256 = r.text();
        m.code = r.text();
        m.project_builder = r.text();
        m.fabricator = r.text();
        for (double& d : m.origin) d = r.f64();
        m.scenes = r.sequence<Scene>([&] { return get_scene(r); });
        m.start_scene = r.optional<uint64_t>([&] { return r.u64(); });
        m.tags = r.sequence<Tag>([&] { return get_tag(r); });
        m.materials = r.sequence<Material>([&] { return get_material(r); });
        m.textures = r.sequence<Texture>([&] { return get_texture(r); });
        m.objects = decode_rows(r, get_object, threads);
        m.parts = decode_rows(r, get_part, threads);
        m.line_sets = r.sequence<LineSet>([&] { return get_line_set(r); });
        m.dimensions = r.sequence<ModelDimension>([&] { return get_dimension(r); });
        m.words_per_row = r.u64();
        m.object_hidden_bits = r.sequence<uint64_t>([&] { return r.u64(); });
        m.dimension_hidden_bits = r.sequence<uint64_t>([&] { return r.u64(); });
        m.bounds = r.aabb();
        return m;
    } catch (const Fail& f) { return baked_corrupt(f.text); } catch (const std::bad_alloc&) {
        return baked_corrupt(kModelTooLargeText);
    }
}

}  // namespace kivoro::core
