/*
 * Draws the floating window for measuring between two points, along with the texts painted
 * straight onto the 3D view: frame statistics, the axis-lock banner and the newest dimension. Each
 * frame, pointer facts from dimension_hover become the magnifier's preview, while the snap
 * candidate held by the viewer becomes the length, kind and axis texts. DimensionWindowState
 * carries the last preview and the last candidate from frame to frame, so both stay readable while
 * the pointer is over the window itself. Presses on the gizmo and picks in the combo are only
 * collected while drawing, and change the viewer once the ImGui window has been ended.
 */
#include "kivoro/app/screens/dimension_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/screens/readout.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/queries/measure.hpp"

namespace kivoro::app {

namespace {
constexpr const char* kAxisLetters[3] = {"X", "Y", "Z"};
// Red for X, green for Y and blue for Z, indexed like kAxisLetters by core::axis_index, so both
// arrays must keep the same order.
const ImU32 kAxisColors[3] = {IM_COL32(214, 48, 48, 255), IM_COL32(40, 160, 64, 255), IM_COL32(48, 96, 230, 255)};
const ImU32 kNoTargetDot = IM_COL32(110, 110, 110, 255);

// Where `p` falls in `view`, at the view's own aspect.
std::optional<std::array<float, 2>> project(const Viewer& v, const Vec3& p, const ViewRect& view) {
    // A view of no height would divide by zero, so it gets an aspect of 1.
    return screen_point(v, p, view, view.height() > 0 ? view.width() / view.height() : 1.0f);
}

// Unpacks a colour with red in the top byte and alpha in the lowest, then repacks it in ImGui's
// own byte order. For example 0xD63030FF becomes IM_COL32(214, 48, 48, 255).
ImU32 straight(uint32_t rrggbbaa) {
    return IM_COL32((rrggbbaa >> 24) & 0xFF, (rrggbbaa >> 16) & 0xFF, (rrggbbaa >> 8) & 0xFF, rrggbbaa & 0xFF);
}

// `align` is the share of the text's size that lies before the anchor: 0 starts the text there,
// 0.5 centres it. A text 80 wide with align.x 0.5 and its anchor at x = 400 therefore starts at
// 360. The text is also handed to the UI recorder, which a bare AddText would not do.
void text_at(ImDrawList* d, float size, ImVec2 anchor, ImVec2 align, ImU32 color, const std::string& text) {
    ImFont* f = font_for(size, false);
    const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0, text.c_str());
    d->AddText(f, size, ImVec2(anchor.x - ts.x * align.x, anchor.y - ts.y * align.y), color, text.c_str());
    ui::record_text(text);
}
}  // namespace

// axis_label compares against the literal "Model axes" to tell the model's own frame from a grid,
// so the two strings must change together.
std::string frame_name(const Viewer& v) {
    if (const core::GridEntry* g = v.pinned_grid_entry()) return g->name;
    return "Model axes";
}

// Without a lock the result is "Free axis". With Y locked, the frame "Model axes" gives "Global
// Y", and a grid named "A" gives "A Y".
std::string axis_label(std::optional<core::Axis> lock, std::string_view frame) {
    if (!lock) return "Free axis";
    const char* letter = kAxisLetters[core::axis_index(*lock)];
    if (frame == "Model axes") return std::string("Global ") + letter;
    return std::string(frame) + " " + letter;
}

std::string axis_lock_banner(const std::string& label) {
    std::string t = label;
    // Every "Global " is cut out, 7 being its length with the space, so "Global X" reads "Locked
    // to X axis". Each pass shortens the text, which ends the loop.
    for (size_t at; (at = t.find("Global ")) != std::string::npos;) t.erase(at, 7);
    return "Locked to " + t + " axis (press its key again to release)";
}

// Takes all six figures under one lock so they belong together, and lets the text be built later
// without holding the mutex.
StatsCopy copy_stats(FrameStats& s) {
    std::lock_guard lock(s.mutex);
    return {s.triangles, s.chunks_drawn, s.chunks_total, s.width, s.height, s.samples};
}

// `dt` is the frame time in seconds. It is raised to at least 0.001, so zero cannot divide and the
// rate tops out at 1000 fps; 0.02 gives "50 fps".
std::string frame_stats_text(const StatsCopy& s, Tier tier, double dt) {
    const double fps = 1.0 / std::max(dt, 0.001);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f fps", fps);
    // A tier above 3 uses the name at index 3. The bytes C3 97 are the UTF-8 multiplication sign
    // between width and height, and the rate goes on a second line.
    return std::string(kTierNames[std::min<uint32_t>(static_cast<uint32_t>(tier), 3)]) + "   " +
           std::to_string(s.triangles) + " tris   " + std::to_string(s.chunks_drawn) + "/" +
           std::to_string(s.chunks_total) + " chunks   " + std::to_string(s.width) + "\xC3\x97" +
           std::to_string(s.height) + " " + std::to_string(s.samples) + "x\n" + rate;
}

// Gives nothing when there is no pointer, when it is outside the view, or when it is over the
// dimension window. draw_dimension_window then keeps its earlier preview. The window rectangle is
// given as left, top, right, bottom, and points exactly on its border count as inside it.
std::optional<HoverFacts> dimension_hover(const Viewer& v, const ViewRect& view,
                                          std::optional<std::array<float, 2>> pointer,
                                          std::optional<std::array<float, 4>> window_rect) {
    if (!pointer) return std::nullopt;
    const auto [x, y] = *pointer;
    if (x < view.left || x > view.right || y < view.top || y > view.bottom) return std::nullopt;
    if (window_rect && x >= (*window_rect)[0] && x <= (*window_rect)[2] && y >= (*window_rect)[1] &&
        y <= (*window_rect)[3])
        return std::nullopt;
    HoverFacts f;
    f.pointer = *pointer;
    // The target stays empty if nothing is snapped or if the marker has no place on the screen;
    // the pointer is still reported, so the magnifier can follow it.
    if (v.hover_snap && v.hover_snap->tag != SnapTag::None)
        if (auto p = project(v, v.hover_snap->marker, view))
            f.target = LoupeSnap{*p, v.hover_snap->colour, std::string(v.hover_snap->label)};
    if (v.pending_point) f.anchor = project(v, v.pending_point->point, view);
    return f;
}

// Puts the window 24 from the left and centres it vertically, 223 being half its height of 446. It
// keeps 8 clear of the bottom, and the top margin of 8 wins if the view is too short for both. A
// view from 0 to 1000 gives y = 277; one from 0 to 460 gives 6 from the inner min, raised to 8.
// The height must match the size set in draw_dimension_window.
std::array<float, 2> dimension_window_position(const ViewRect& view) {
    return {view.left + 24.0f,
            std::max(view.top + 8.0f, std::min((view.top + view.bottom) / 2 - 223.0f, view.bottom - 446.0f - 8.0f))};
}

// A label that is not listed comes back as the same view, so the result lives only as long as the
// caller's text.
std::string_view short_kind(std::string_view label) {
    if (label == "On Edge") return "Edge";
    if (label == "On Face") return "Surface";
    if (label == "On Axis") return "Axis";
    return label;
}

// Works out the texts for three states: no target, a target but no first point yet, and both ends
// known. Only the last one measures a length.
DimensionLines dimension_lines(const Viewer& v, const std::optional<SnapResult>& target) {
    DimensionLines l;
    const bool start = v.pending_point.has_value();
    const bool has_target = target && target->tag != SnapTag::None;
    const std::string axis = axis_label(v.axis_lock, frame_name(v));
    if (!has_target) {
        l.length = "No target";
        l.kind = "No target";
        // Once a first point is set, the axis chip keeps naming the lock even while the pointer
        // has no target.
        l.axis = start ? axis : "Ready";
        l.dot = kNoTargetDot;
        return l;
    }
    l.kind = std::string(short_kind(target->label));
    l.dot = straight(target->colour);
    if (!start) {
        l.length = "Set first point";
        l.axis = "First point";
        return l;
    }
    const Vec3& a = v.pending_point->point;
    const Vec3& b = target->point;
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    // This is the straight distance between the two points; the axis lock is named beside it but
    // does not alter it here. Dividing by 0.0254 turns metres into the inches that feet_inches is
    // given, so 3.048 becomes 120.
    l.length = core::feet_inches(std::sqrt(dx * dx + dy * dy + dz * dz) / 0.0254);
    l.axis = axis;
    return l;
}

namespace {
// A chip is always 140 by 30, whatever its text. Dummy reserves that space in the layout, and the
// drawing then goes over it from the position read beforehand.
void chip(const std::string& text, std::optional<ImU32> dot) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(140, 30));
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(p, ImVec2(p.x + 140, p.y + 30), IM_COL32(38, 41, 49, 255), 8.0f);
    d->AddRect(p, ImVec2(p.x + 140, p.y + 30), IM_COL32(70, 75, 88, 255), 8.0f, 0, 1.0f);
    if (dot) d->AddCircleFilled(ImVec2(p.x + 15, p.y + 15), 5.0f, *dot);
    ImFont* f = font_for(13.0f);
    const float th = f->FontSize * ImGui::GetIO().FontGlobalScale;  // points (the atlas is in pixels)
    // Long text is cut 2 short of the right edge instead of running over the border. With a dot
    // the text starts at 30 rather than 10, to clear the circle.
    d->PushClipRect(p, ImVec2(p.x + 138, p.y + 30), true);
    d->AddText(f, 13.0f, ImVec2(p.x + (dot ? 30.0f : 10.0f), p.y + 15 - th / 2), IM_COL32(200, 204, 214, 255),
               text.c_str());
    d->PopClipRect();
    ui::record_text(text);
}

// The target: the candidate, else the held one while measuring over the window.
std::optional<SnapResult> dimension_target(const Viewer& v, DimensionWindowState& state) {
    std::optional<SnapResult> target;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const auto rect = dimension_window_rect();
    const bool over_window = ImGui::IsMousePosValid() && rect && mouse.x >= rect->min.x && mouse.x <= rect->max.x &&
                             mouse.y >= rect->min.y && mouse.y <= rect->max.y;
    // A live candidate always wins and is remembered at the same time. This runs on every call, so
    // the held one is the last real snap seen before the pointer moved away.
    if (v.hover_snap && v.hover_snap->tag != SnapTag::None) {
        target = v.hover_snap;
        state.held_candidate = v.hover_snap;
    } else if (v.pending_point && over_window) {
        // Moving onto the window loses the live snap, and the held one keeps the length on show
        // there. Without a first point, or with the pointer elsewhere, the target stays empty and
        // the window says so.
        target = state.held_candidate;
    }
    return target;
}

// The frame's shadow, then the frame again over the part of it that falls inside.
void paint_window_frame() {
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    ui::record_area("dimension_window", wp, ImVec2(wp.x + ws.x, wp.y + ws.y));
    ImDrawList* w = ImGui::GetWindowDrawList();
    const ImVec2 we(wp.x + ws.x, wp.y + ws.y);
    // The shadow spreads beyond the window, where the window's own clip rectangle would cut it
    // off, so clipping is widened to the full screen until the frame is done.
    w->PushClipRectFullScreen();
    paint_frame_shadow(w, wp, we, 12.0f, ImVec2(0, 4), 14.0f, IM_COL32(0, 0, 0, 100));
    w->AddRectFilled(wp, we, IM_COL32(30, 32, 38, 255), 12.0f);
    w->AddRect(wp, we, IM_COL32(58, 62, 72, 255), 12.0f, 0, 1.0f);
    w->PopClipRect();
}

// The magnifier and its "Zoom" slider.
void draw_magnifier(const ViewRect& view, float& magnifier_zoom, const DimensionWindowState& state,
                    PaintCallbacks* callbacks) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // 292 is the window's width of 312 less its padding of 10 on both sides. The height of 220
    // reserved next is twice the circle's radius of 110.
    const float col_w = std::min(292.0f, ImGui::GetContentRegionAvail().x);
    ImGui::Dummy(ImVec2(col_w, 220));
    const ImVec2 c(p.x + col_w / 2, p.y + 110);
    ImDrawList* d = ImGui::GetWindowDrawList();
    // There is no preview until the pointer has been over the model once; until then a plain disc
    // with a hint takes up the same space.
    if (!state.preview) {
        d->AddCircleFilled(c, 110.0f, IM_COL32(34, 37, 44, 255), 64);
        d->AddCircle(c, 110.0f, IM_COL32(150, 150, 150, 255), 64, 3.0f);
        text_at(d, 13.0f, c, ImVec2(0.5f, 0.5f), IM_COL32(170, 170, 170, 255), "Move over the model");
    } else {
        LoupeContent content;
        content.finger = state.preview->pointer;
        content.snap = state.preview->target;
        content.anchor = state.preview->anchor;
        // The zoom belongs to the caller and may arrive outside the slider's range, so it is
        // limited to 2 to 20 for drawing without changing the stored value.
        draw_loupe(d, callbacks, view, {c.x, c.y}, 110.0f, std::clamp(magnifier_zoom, 2.0f, 20.0f), content);
    }
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::SetNextItemWidth(120.0f);
    ImGui::SliderFloat("Zoom", &magnifier_zoom, 2.0f, 20.0f, "%.1fx", ImGuiSliderFlags_AlwaysClamp);
}

// The length beside the axis gizmo, then the kind and axis chips; returns the gizmo's pressed axis.
std::optional<GizmoPick> draw_length_row(const Viewer& v, const DimensionLines& lines) {
    const ImVec2 row = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + 8));
    ImGui::BeginGroup();
    // The length wraps at 196, exactly where the gizmo's column begins, so a long one grows
    // downwards instead of running under the gizmo.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 196.0f);
    ui::label(lines.length, IM_COL32(236, 238, 244, 255), 26.0f);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // The position is set from the row's saved origin because the wrapped text may be one line or
    // several, and the gizmo has to start level with the row's top either way.
    ImGui::SetCursorScreenPos(ImVec2(row.x + 196, row.y));
    std::optional<GizmoPick> gizmo = readout_panel({v.axis_lock, v.pending_point.has_value()});
    ImGui::Dummy(ImVec2(0, 6));
    chip(lines.kind, lines.dot);
    ImGui::SameLine();
    chip(lines.axis, std::nullopt);
    return gizmo;
}

// "Measure along" and its combo of the model axes and the grids; returns the reference chosen, if any.
std::optional<std::optional<uint32_t>> draw_reference_combo(const Viewer& v) {
    std::optional<std::optional<uint32_t>> reference;
    ImGui::AlignTextToFramePadding();
    ui::label("Measure along", IM_COL32(160, 166, 180, 255), 12.0f);
    ImGui::SameLine();
    const bool grids = !v.grids.empty();
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 28.0f, 120.0f));
    // With no grids there is nothing to choose, so the combo is greyed out. The EndDisabled
    // further down hangs on the same flag, since ImGui needs the two calls in pairs.
    if (!grids) ImGui::BeginDisabled();
    const std::string name = frame_name(v);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, app_style().combo_height));
    const bool open = ImGui::BeginCombo("##dimension_reference", name.c_str());
    if (ui::FrameRecord* r = ui::recorder()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        r->widgets.push_back({"button", name, "dimension_reference", {a.x, a.y, b.x, b.y}, grids});
        r->texts.push_back(name);
    }
    if (open) {
        if (ui::selectable("Model axes##ref", !v.pinned_grid_entry())) reference = std::optional<uint32_t>();
        // The index after "##ref" gives each row its own ImGui id, so grids with equal names, or
        // names that are equal once clipped, stay separate. The current row is found by comparing
        // addresses, not names.
        for (size_t i = 0; i < v.grids.size(); ++i)
            if (ui::selectable(clip_text(v.grids[i].name) + "##ref" + std::to_string(i),
                               v.pinned_grid_entry() == &v.grids[i]))
                reference = std::optional<uint32_t>(v.grids[i].object);
        ImGui::EndCombo();
    }
    if (!grids) ImGui::EndDisabled();
    if (!grids) ui::hover_text("This model has no Gravlok grids to measure along");
    return reference;
}

}  // namespace

DimensionLines draw_dimension_window(Viewer& v, const ViewRect& view, float& magnifier_zoom,
                                     const std::optional<HoverFacts>& hover, DimensionWindowState& state,
                                     PaintCallbacks* callbacks) {
    // Worked out before the tool check, so the caller gets the texts and the held candidate stays
    // up to date even when the window is not shown.
    const DimensionLines lines = dimension_lines(v, dimension_target(v, state));
    if (!v.dimension_tool) return lines;
    // Overwritten only by a new hover. While the pointer is over the window or off the view, the
    // magnifier goes on showing the last spot.
    if (hover) state.preview = hover;

    const auto pos = dimension_window_position(view);
    // Position and size are set on first use only; later frames leave the window where the user
    // has dragged it.
    ImGui::SetNextWindowPos(ImVec2(pos[0], pos[1]), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(312, 446), ImGuiCond_FirstUseEver);
    // Two colours and three style variables are pushed here, and the counts in the pops after End
    // must match. The spacing pushed inside the window is popped inside it.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(30, 32, 38, 255));
    ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(58, 62, 72, 255));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    std::optional<GizmoPick> gizmo;
    std::optional<std::optional<uint32_t>> reference;
    if (ImGui::Begin("dimension_window", nullptr,  // its title "Dimension" is hidden with the title bar

                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoScrollbar)) {
        paint_window_frame();
        // The spaces between the rows are the ones given below, not the theme's.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
        ui::label("Dimension", IM_COL32(170, 176, 190, 255), 13.0f);
        ImGui::Dummy(ImVec2(0, 4));
        draw_magnifier(view, magnifier_zoom, state, callbacks);
        ImGui::Dummy(ImVec2(0, 8));
        gizmo = draw_length_row(v, lines);
        ImGui::Dummy(ImVec2(0, 6));
        reference = draw_reference_combo(v);
        ImGui::PopStyleVar();
    }
    // ImGui wants End after every Begin, even when Begin returns false, so it stands outside the
    // block.
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    if (gizmo) {
        // Locks only when a first point exists and the pressed axis is not the locked one.
        // Pressing the locked axis again, a pick without an axis, or a press before the first
        // point releases the lock. With X locked, pressing Y switches to Y and pressing X frees
        // it.
        if (gizmo->axis && v.pending_point && v.axis_lock != gizmo->axis) v.axis_lock = gizmo->axis;
        else v.axis_lock.reset();
        v.redraw = 1;
    }
    if (reference) {
        // An empty inner value is stored too, and that is how picking "Model axes" unpins a grid.
        // The returned lines were made before these changes, so the new choice shows in the next
        // frame's texts.
        v.pinned_grid = *reference;
        v.redraw = 1;
    }
    return lines;
}

void paint_view_overlays(ImDrawList* d, const Viewer& v, const ViewRect& view,
                         const std::optional<std::string>& stats) {
    if (stats) {
        ImFont* mono = monospace_font();
        // Falls back to the normal font at the same size when there is no monospaced one.
        ImFont* f = mono ? mono : font_for(11.0f);
        const ImVec2 ts = f->CalcTextSizeA(11.0f, FLT_MAX, 0, stats->c_str());
        // Placed by its bottom edge, so the two lines grow upwards from 8 above the view's lower
        // border.
        const ImVec2 at(view.left + 8, view.bottom - 8 - ts.y);
        d->AddText(f, 11.0f, at, IM_COL32(60, 60, 60, 255), stats->c_str());
        ui::record_area("frame_stats", at, ImVec2(at.x + ts.x, at.y + ts.y));
        ui::record_text(*stats);
    }
    // The banner is centred on the whole view, whereas the readout below is centred on the part
    // that the side insets leave free.
    const float cx = (view.left + view.right) / 2;
    if (v.axis_lock) {
        const std::string label = axis_label(v.axis_lock, frame_name(v));
        text_at(d, 13.0f, ImVec2(cx, view.top + 28), ImVec2(0.5f, 0), kAxisColors[core::axis_index(*v.axis_lock)],
                axis_lock_banner(label));
    }
    if (const auto readout = newest_readout(v, view)) {
        // `width` ends up as the widest line, so the recorded area covers all the centred lines.
        float y = readout->top, width = 0;
        for (const std::string& line : readout->lines) {
            text_at(d, 13.0f, ImVec2(readout->centre_x, y), ImVec2(0.5f, 0), IM_COL32(70, 74, 84, 255), line);
            width = std::max(width, font_for(13.0f, false)->CalcTextSizeA(13.0f, FLT_MAX, 0, line.c_str()).x);
            y += readout->line_height;
        }
        ui::record_overlay("dimension_readout", ImVec2(readout->centre_x - width / 2, readout->top),
                           ImVec2(readout->centre_x + width / 2, readout->bottom));
    }
}

// Only lays out the last entry of `dimensions`; paint_view_overlays draws it. The font and size
// used for measuring here must stay those used there, or the lines will no longer fit the room
// worked out for them.
std::optional<NewestReadout> newest_readout(const Viewer& v, const ViewRect& view) {
    if (v.dimensions.empty()) return std::nullopt;
    const Dimension& last = v.dimensions.back();
    const std::string text = core::dimension_readout(last.start, last.end, last.frame[0], last.frame[1], last.frame[2]);
    ImFont* f = font_for(13.0f, false);
    auto measure = [&](std::string_view t) {
        return f->CalcTextSizeA(13.0f, FLT_MAX, 0, t.data(), t.data() + t.size()).x;
    };
    // The free part: the tool bar's strip on the left, an open drawer on the right.
    const float left = view.left + std::clamp(v.view_insets[0], 0.0f, view.width());
    // Insets are limited to the view's width, and the right edge never falls left of the left one.
    // A view from 0 to 1000 with insets 60 and 300 leaves 60 to 700: the centre is 380 and the
    // room 624, after 8 is kept free on both sides.
    const float right = std::max(view.right - std::clamp(v.view_insets[1], 0.0f, view.width()), left);
    const float room = right - left - 16.0f;
    NewestReadout r;
    r.centre_x = (left + right) / 2;
    r.top = view.top + 8;
    r.line_height = f->CalcTextSizeA(13.0f, FLT_MAX, 0, "0").y;
    const size_t cut = text.find("   ");  // after the length, before the parts along the axes
    // Stays on one line if it fits or has no triple space to split at. Otherwise the length and
    // the parts get a line each, shortened separately, with cut + 3 skipping the spaces.
    if (measure(text) <= room || cut == std::string::npos) {
        r.lines.push_back(truncate_to_width(text, room, measure));
    } else {
        r.lines.push_back(truncate_to_width(text.substr(0, cut), room, measure));
        r.lines.push_back(truncate_to_width(text.substr(cut + 3), room, measure));
    }
    r.bottom = r.top + r.line_height * static_cast<float>(r.lines.size());
    return r;
}

}  // namespace kivoro::app
