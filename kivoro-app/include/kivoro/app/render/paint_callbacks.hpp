// The window shell's custom painting over Dear ImGui's OpenGL3 back end:
// paint-callback resources (values keyed by type behind a read-write lock),
// and paint callbacks with a prepare step (run after the UI is built, before
// the GUI draws) and a paint step (an ImDrawList callback that gets its
// rectangle as viewport and scissor, after which the GUI's render state is
// reset). UI thread only; each step holds the resources' lock while it runs
// (write for prepare, read for paint).
// Nothing fails.
#pragma once

#include <imgui.h>

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace kivoro::app {

// Values keyed by their type.
class TypeMap {
public:
    template <class T>
    void insert(T value) {
        values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
    }
    template <class T>
    T* get() {
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    const T* get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
    }
    template <class T>
    void remove() {
        values_.erase(std::type_index(typeid(T)));
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class PaintCallbackResources {
public:
    // Runs `f(TypeMap&)` with exclusive access.
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return f(map_);
    }
    // Runs `f(const TypeMap&)` with shared access.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const TypeMap&>(map_));
    }

private:
    mutable std::shared_mutex mutex_;
    TypeMap map_;
};

struct ScreenDescriptor {
    std::array<uint32_t, 2> size_in_pixels{};
    float pixels_per_point = 1.0f;
};

class PaintCallback {
public:
    virtual ~PaintCallback() = default;
    // Before the GUI draws; exclusive access to the resources.
    virtual void prepare(const ScreenDescriptor& screen, TypeMap& resources) = 0;
    // Inside the GUI's draw, viewport and scissor already set to the rectangle.
    virtual void paint(const TypeMap& resources) = 0;
};

// A paint callback over a rectangle in points (min and max corner).
struct RectPaintCallback {
    std::array<float, 2> min{};
    std::array<float, 2> max{};
    std::shared_ptr<PaintCallback> callback;
};

// The paint callbacks of one frame, in the order they were added.
class PaintCallbacks {
public:
    explicit PaintCallbacks(PaintCallbackResources& resources) : resources_(resources) {}

    // Queues the callback and adds its paint step (then a render-state reset) to `draw_list`.
    void add(ImDrawList* draw_list, RectPaintCallback callback);
    // Runs every prepare step in order; call after ImGui::Render(), before the back end draws.
    void prepare(const ScreenDescriptor& screen);
    // Forgets this frame's callbacks; call after the back end has drawn.
    void clear();
    size_t size() const { return entries_.size(); }

    // GL viewport (x, y, width, height; y from the bottom) of a rectangle in
    // points, for a target of `framebuffer_height` pixels.
    static std::array<int, 4> viewport_for(const std::array<float, 2>& min, const std::array<float, 2>& max,
                                           const ImVec2& display_pos, const ImVec2& scale, int framebuffer_height);

private:
    struct Entry {
        RectPaintCallback callback;
        PaintCallbacks* owner = nullptr;
    };
    static void paint_step(const ImDrawList* list, const ImDrawCmd* cmd);

    PaintCallbackResources& resources_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace kivoro::app
