#include "kivoro/core/model/model.hpp"

#include <cstdio>
#include <cstdlib>

namespace kivoro::core {

// The incoming value wins every comparison that fails, so a NaN coordinate
// carries into the box (which then no longer tests as empty) instead of
// being dropped.
void Aabb::add_point(const Vec3& p) {
    for (int i = 0; i < 3; ++i) {
        min[i] = min[i] < p[i] ? min[i] : p[i];
        max[i] = max[i] > p[i] ? max[i] : p[i];
    }
}

void Aabb::add_box(const Aabb& other) {
    if (other.is_empty()) return;
    for (int i = 0; i < 3; ++i) {
        min[i] = min[i] < other.min[i] ? min[i] : other.min[i];
        max[i] = max[i] > other.max[i] ? max[i] : other.max[i];
    }
}

namespace {
bool bit_set(const std::vector<uint64_t>& bits, uint64_t words_per_row, uint64_t row, uint64_t scene) {
    uint64_t w = row * words_per_row + scene / 64;
    return w < bits.size() && ((bits[w] >> (scene % 64)) & 1u) != 0;
}
}  // namespace

bool object_hidden_in_scene(const ModelTables& m, uint32_t object, uint64_t scene) {
    return bit_set(m.object_hidden_bits, m.words_per_row, object, scene);
}

bool dimension_hidden_in_scene(const ModelTables& m, uint32_t dimension, uint64_t scene) {
    return bit_set(m.dimension_hidden_bits, m.words_per_row, dimension, scene);
}

namespace detail {

// Not a tail call either, so that the frame stays on the stack.
[[gnu::noinline]] void* allocate_geometry_bytes(std::size_t bytes) {
    void* p = ::operator new(bytes);
    asm volatile("" : : "r"(p) : "memory");
    return p;
}
[[gnu::noinline]] void free_geometry_bytes(void* p, std::size_t) noexcept { ::operator delete(p); }

}  // namespace detail

void contract_fault(std::string_view what) {
    std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

void collect_subtree(const ModelTables& m, uint32_t object, std::vector<uint32_t>& out) {
    if (object >= m.objects.size()) contract_fault("collect_subtree: object index outside the object table");
    std::vector<uint32_t> stack{object};
    while (!stack.empty()) {
        uint32_t o = stack.back();
        stack.pop_back();
        out.push_back(o);
        const auto& ch = m.objects[o].children;
        for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
    }
}

}  // namespace kivoro::core
