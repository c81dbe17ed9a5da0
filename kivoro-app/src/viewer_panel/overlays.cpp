/*
 * Draws the 2D layer over the 3D view: dimensions, comments, snap markers and the drag star.
 * draw_overlays wraps the draw list, viewer and view rectangle in one Painter and hands it to a
 * fixed series of passes, where later ones paint over earlier ones. World points go through
 * Painter::project, and a shape whose needed points have no finite screen place is skipped. The
 * viewer is read but not changed, so pending, hovered and selected items must be up to date before
 * the call. Several labels are also recorded through ui by name and box.
 */
#include "kivoro/app/viewer_panel/overlays.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kivoro/app/screens/dimension_window.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/vec.hpp"
#include "kivoro/core/queries/measure.hpp"

namespace kivoro::app {
namespace {

constexpr ImU32 col(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
constexpr ImU32 kInk = col(20, 20, 24), kDarkText = col(30, 30, 30), kHintGrey = col(60, 60, 60),
                kSelected = col(255, 150, 0), kRed = col(220, 40, 40), kTopHoleBlue = col(48, 96, 230),
                kLegGrey = col(96, 100, 110), kFreeGrey = col(200, 204, 214), kPinBlue = col(168, 199, 250),
                kPinRim = col(7, 47, 90), kWaitingPin = col(140, 204, 255), kDragMarker = col(0, 100, 180),
                kFacePink = col(255, 70, 170), kWhite = col(255, 255, 255);
constexpr ImU32 kAxis[3] = {col(214, 48, 48), col(40, 160, 64), col(48, 96, 230)};

// 0xRRGGBBAA (premultiplied, opaque in practice) to ImGui's straight RGBA.
ImU32 from_rgba(uint32_t c) {
    // Premultiplied channels were scaled by alpha, so dividing by it restores them: 64 at alpha
    // 128 gives 64 * 255 / 128 = 127. Alpha 0 yields 0 to avoid dividing by zero, and the cap
    // holds a channel that exceeds its alpha at 255.
    const int a = static_cast<int>(c & 0xFF);
    auto un = [&](int v) { return a == 0 ? 0 : std::min(255, v * 255 / a); };
    return col(un(static_cast<int>(c >> 24)), un(static_cast<int>((c >> 16) & 0xFF)),
               un(static_cast<int>((c >> 8) & 0xFF)), a);
}

ImVec2 v2(const std::array<float, 2>& p) { return ImVec2(p[0], p[1]); }

// Drawing helpers shared by the passes. It holds references to the viewer and rectangle and a
// borrowed draw list, so it must not outlive the draw call that built it.
struct Painter {
    ImDrawList* dl;
    const Viewer& v;
    const ViewRect& rect;
    // Gives no value when the point has no screen position or a non-finite one; callers have to
    // test the result before drawing, since bad coordinates would go straight into the draw list.
    std::optional<ImVec2> project(const Vec3& p) const {
        auto s = screen_point(v, p, rect, v.view_aspect);
        if (!s || !std::isfinite((*s)[0]) || !std::isfinite((*s)[1])) return std::nullopt;
        return v2(*s);
    }
    ImVec2 text_size(const std::string& t, float size) const {
        // FLT_MAX and a wrap width of 0 keep the text on its own lines, so the size matches what
        // text() draws.
        return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, t.c_str());
    }
    void text(ImVec2 at, const std::string& t, float size, ImU32 c) const {
        dl->AddText(ImGui::GetFont(), size, at, c, t.c_str());
    }
    // A box centred on `centre`: the text's size plus `pad`; returns the box.
    std::pair<ImVec2, ImVec2> label_box(ImVec2 centre, const std::string& t, float size, ImU32 fg, ImU32 bg, ImVec2 pad,
                                        float radius) const {
        const ImVec2 ts = text_size(t, size);
        // pad is the total for both sides, half of it going to each. A 40 by 13 text with pad (8,
        // 2) gets a 48 by 15 box, and the text starts 4 right and 1 down from its corner.
        const ImVec2 lo(centre.x - (ts.x + pad.x) * 0.5f, centre.y - (ts.y + pad.y) * 0.5f);
        const ImVec2 hi(lo.x + ts.x + pad.x, lo.y + ts.y + pad.y);
        dl->AddRectFilled(lo, hi, bg, radius);
        text(ImVec2(lo.x + pad.x * 0.5f, lo.y + pad.y * 0.5f), t, size, fg);
        return {lo, hi};
    }
    void marker(ImVec2 p, ImU32 c) const {
        dl->AddCircle(p, 7.0f, c, 0, 2.5f);
        dl->AddCircleFilled(p, 2.5f, c);
    }
};

// An inch is 0.0254 m, so 1.8288 m goes to feet_inches as 72 inches.
std::string length_text(float metres) { return core::feet_inches(static_cast<double>(metres) / 0.0254); }

// Unit vector, except that a zero vector comes back unchanged instead of dividing by zero; callers
// then draw a zero offset rather than NaN.
ImVec2 norm(ImVec2 d) {
    const float l = std::sqrt(d.x * d.x + d.y * d.y);
    return l > 0 ? ImVec2(d.x / l, d.y / l) : d;
}

// Axes a new dimension is split along: those of the pinned grid if there is one, otherwise the
// world's.
Frame3 measuring_frame(const Viewer& v) {
    if (const core::GridEntry* g = v.pinned_grid_entry()) return {g->frame.x, g->frame.y, g->frame.z};
    return kIdentityFrame;
}


// Places the box 10 pixels right of the point and centres it vertically on it. alpha fades the
// background alone; the text stays at full strength.
void comment_box(const Painter& p, ImVec2 at, const std::string& t, int alpha, bool selected) {
    const ImVec2 ts = p.text_size(t, 15.0f);
    const ImVec2 lo(at.x + 10, at.y - ts.y * 0.5f - 3), hi(lo.x + ts.x + 10, lo.y + ts.y + 6);
    p.dl->AddRectFilled(lo, hi, col(255, 255, 255, alpha), 4.0f);
    if (selected) p.dl->AddRect(ImVec2(lo.x - 1, lo.y - 1), ImVec2(hi.x + 1, hi.y + 1), kSelected, 4.0f, 0, 2.0f);
    p.text(ImVec2(lo.x + 5, lo.y + 3), t, 15.0f, kInk);
}

// A snap kind's short label, its bottom-left corner at (x + 10, y - 10); near
// the view's right or top edge it goes to the left of or below the point, so
// it stays inside the view.
void short_label(const Painter& p, ImVec2 at, std::optional<core::SnapKind> kind) {
    using K = core::SnapKind;
    // An empty optional matches none of the three cases and goes on to snap_kind_label; an empty
    // label from there draws nothing.
    const std::string_view label = kind == K::Axis      ? "Axis"
                                   : kind == K::Edge    ? "Edge"
                                   : kind == K::Surface ? "Surface"
                                                        : snap_kind_label(kind);
    if (label.empty()) return;
    const std::string t(label);
    const ImVec2 ts = p.text_size(t, 13.0f);
    float x = at.x + 10, y = at.y - 10 - ts.y;
    // With the right edge at 800, a point at 780 and a text 40 wide, 790 + 40 passes 798, so the
    // label moves to 780 - 10 - 40 = 730.
    if (x + ts.x > p.rect.right - 2) x = at.x - 10 - ts.x;
    if (y < p.rect.top + 2) y = at.y + 10;
    // std::clamp needs its low bound not above its high one. The max guarantees that when the view
    // is smaller than the label, which then sits at the left or top edge.
    x = std::clamp(x, p.rect.left + 2, std::max(p.rect.right - 2 - ts.x, p.rect.left + 2));
    y = std::clamp(y, p.rect.top + 2, std::max(p.rect.bottom - 2 - ts.y, p.rect.top + 2));
    p.text(ImVec2(x, y), t, 13.0f, kDarkText);
    ui::record_overlay("snap " + t, ImVec2(x, y), ImVec2(x + ts.x, y + ts.y));
}

}  // namespace

// Splits start to end into legs along the frame's axes, laid end to end in the order nonzero_axes
// gives. A difference of (3, 0, 4) in the identity frame draws an X leg of 3 and then a Z leg of 4
// from where it stopped. The frame's axes must be unit length and perpendicular, or the legs would
// not meet the end point.
void draw_axis_legs(ImDrawList* painter, const Viewer& viewer, const ViewRect& rect, const Vec3& start, const Vec3& end,
                    const Frame3& frame) {
    const Painter p{painter, viewer, rect};
    const Vec3 d = core::vec::sub(end, start);
    Vec3 comps{};
    for (int i = 0; i < 3; ++i) comps[i] = core::vec::dot(d, frame[i]);
    const std::vector<uint8_t> axes = nonzero_axes(comps);
    if (axes.size() < 2) return;  // along one axis the dimension is its own leg
    Vec3 at = start;
    for (uint8_t axis : axes) {
        const Vec3 next = core::vec::add(at, core::vec::scale(frame[axis], comps[axis]));
        const auto a = p.project(at), b = p.project(next);
        // Advances before the visibility test, so a leg that cannot be projected does not shift
        // the start of the next one.
        at = next;
        if (!a || !b) continue;
        painter->AddLine(*a, *b, kAxis[axis], 1.5f);
        // A component is signed by its direction along the axis; the label shows the distance
        // alone.
        const std::string t = length_text(std::fabs(comps[axis]));
        const ImVec2 mid((a->x + b->x) * 0.5f, (a->y + b->y) * 0.5f);
        const auto [lo, hi] = p.label_box(mid, t, 13.0f, kWhite, kAxis[axis], ImVec2(8, 2), 3.0f);
        ui::record_overlay(std::string("leg ") + "XYZ"[axis] + " " + t, lo, hi);
    }
}

namespace {

// The model's own dimensions, where shown.
void draw_model_dimensions(const Painter& p, const OverlayInput& in) {
    ImDrawList* dl = p.dl;
    const Viewer& v = p.v;
    if (v.dimensions_shown) {
        const auto& dims = v.model().dimensions;
        for (size_t i = 0; i < dims.size(); ++i) {
            // Entries beyond the end of dimension_visible count as shown, so a short or empty list
            // hides nothing that it does not mention.
            if (i < v.dimension_visible.size() && v.dimension_visible[i] != 1) continue;
            const auto& d = dims[i];
            const auto a = p.project(d.start), b = p.project(d.end);
            if (!a || !b) continue;
            // The lines from the anchors are optional: if either anchor fails to project, both are
            // left out and the dimension itself is still drawn.
            const auto c = p.project(d.anchor_start), e = p.project(d.anchor_end);
            if (c && e) {
                dl->AddLine(*c, *a, kInk, 1.0f);
                dl->AddLine(*e, *b, kInk, 1.0f);
            }
            dl->AddLine(*a, *b, kInk, 1.5f);
            // Drawn before the total's label, so that label lies on top where the two overlap.
            draw_axis_legs(dl, v, in.rect, d.start, d.end, kIdentityFrame);
            const float len = core::vec::length(core::vec::sub(d.end, d.start));
            p.label_box(ImVec2((a->x + b->x) * 0.5f, (a->y + b->y) * 0.5f), length_text(len), 13.0f, kInk,
                        col(255, 255, 255, 215), ImVec2(8, 2), 3.0f);
        }
    }
}

// The viewer's dimensions, the selected one with its hint.
void draw_viewer_dimensions(const Painter& p, const OverlayInput& in) {
    ImDrawList* dl = p.dl;
    const Viewer& v = p.v;
    const float h = in.rect.height();
    for (size_t i = 0; i < v.dimensions.size(); ++i) {
        const Dimension& d = v.dimensions[i];
        const bool selected = v.selected_dimension == i;
        // The first match wins: selection hides the other meanings, then a dimension that needs
        // axis legs is grey so its coloured legs stand out, then the id prefix gives blue, and the
        // rest are red.
        const ImU32 c = selected                                           ? kSelected
                        : needs_axis_legs(d.start, d.end, d.frame)         ? kLegGrey
                        : d.id.size() >= 8 && d.id.starts_with("tophole:") ? kTopHoleBlue
                                                                           : kRed;
        // The drawn line comes from dimension_line and depends on the view's height, whereas the
        // length shown below is measured between d.start and d.end.
        const auto [w1, w2] = dimension_line(v, d, h);
        const auto e1 = p.project(w1), e2 = p.project(w2);
        if (!e1 || !e2) continue;
        for (int j = 0; j < 2; ++j) {
            const ImVec2 ej = j == 0 ? *e1 : *e2;
            const auto anchor = p.project(j == 0 ? d.anchor_start : d.anchor_end);
            if (!anchor) continue;
            ImVec2 to = ej;
            const ImVec2 dir(ej.x - anchor->x, ej.y - anchor->y);
            if (dir.x * dir.x + dir.y * dir.y > 0.25f) {
                const ImVec2 u = norm(dir);
                to = ImVec2(ej.x + 5 * u.x, ej.y + 5 * u.y);
            }
            dl->AddLine(*anchor, to, c, 1.5f);
        }
        dl->AddLine(*e1, *e2, c, selected ? 3.5f : 2.0f);
        const ImVec2 u = norm(ImVec2(e2->x - e1->x, e2->y - e1->y));
        // Turns the line's direction by 45 degrees for the slanted end ticks: (1, 0) becomes (1,
        // 1) and is then normalised. Each tick reaches 6 pixels either way, 12 in total.
        const ImVec2 t = norm(ImVec2(u.x - u.y, u.x + u.y));
        for (ImVec2 e : {*e1, *e2})
            dl->AddLine(ImVec2(e.x - 6 * t.x, e.y - 6 * t.y), ImVec2(e.x + 6 * t.x, e.y + 6 * t.y), c, 2.0f);
        draw_axis_legs(dl, v, in.rect, d.start, d.end, d.frame);
        const float len = core::vec::length(core::vec::sub(d.end, d.start));
        const std::string text = length_text(len);
        const auto [lo, hi] = p.label_box(ImVec2((e1->x + e2->x) * 0.5f, (e1->y + e2->y) * 0.5f), text, 13.0f, kWhite,
                                          c, ImVec2(10, 4), 4.0f);
        ui::record_area("dimension " + text, lo, hi);  // tests find the label and its place
        if (selected) {
            const std::string hint = "Del to delete";
            const ImVec2 ts = p.text_size(hint, 11.0f);
            // Centred under the label's box, which is why label_box's returned corners are needed
            // here.
            p.text(ImVec2((lo.x + hi.x) * 0.5f - ts.x * 0.5f, hi.y + 3), hint, 11.0f, kHintGrey);
        }
    }
}

// The dimensions' end markers, one per kind and place.
void draw_end_markers(const Painter& p, const OverlayInput&) {
    const Viewer& v = p.v;
    struct Drawn {
        ImVec2 at;
        std::optional<core::SnapKind> kind;
        core::Axis axis;
    };
    // Markers already drawn in this call. Ends that fall within one pixel and share a kind are
    // drawn once, so two dimensions meeting at a corner do not stack rings and labels. Snaps of
    // kind Axis must also agree on the axis, because their colour depends on it. The distance is
    // on screen, so what counts as the same place changes with zoom.
    std::vector<Drawn> drawn;
    for (const Dimension& d : v.dimensions) {
        for (int j = 0; j < 2; ++j) {
            const std::optional<core::SnapKind> kind = j == 0 ? d.start_kind : d.end_kind;
            const core::Axis axis = j == 0 ? d.start_axis : d.end_axis;
            const auto at = p.project(j == 0 ? d.anchor_start : d.anchor_end);
            if (!at) continue;
            bool seen = false;
            for (const Drawn& o : drawn)
                if (o.kind == kind && (kind != core::SnapKind::Axis || o.axis == axis) &&
                    (o.at.x - at->x) * (o.at.x - at->x) + (o.at.y - at->y) * (o.at.y - at->y) <= 1.0f)
                    seen = true;
            if (seen) continue;
            drawn.push_back({*at, kind, axis});
            // An end without a snap kind has no colour to look up, so it gets the free grey.
            const ImU32 c = !kind ? kFreeGrey : from_rgba(snap_kind_colour(*kind, axis));
            p.marker(*at, c);
            short_label(p, *at, kind);
        }
    }
}

// The dimension being placed: its first point and the line to the snap.
void draw_pending_dimension(const Painter& p, const OverlayInput& in) {
    ImDrawList* dl = p.dl;
    const Viewer& v = p.v;
    if (v.pending_point) {
        const Frame3 frame = measuring_frame(v);
        const SnapResult& pp = *v.pending_point;
        const auto at = p.project(pp.point);
        if (at) {
            // The face snap is picked out by its exact label text; changing that text elsewhere
            // would bring back the snap's own colour.
            dl->AddCircleFilled(*at, 8.0f, pp.label == "On Face" ? kFacePink : from_rgba(pp.colour));
            dl->AddCircle(*at, 8.0f, kWhite, 0, 1.5f);
        }
        if (v.hover_snap) {
            const auto hv = p.project(v.hover_snap->point);
            if (at && hv) {
                // An axis lock takes priority and gives the line that axis's colour; otherwise
                // grey announces that legs follow, and red marks a line that needs none.
                const ImU32 c = v.axis_lock ? kAxis[core::axis_index(*v.axis_lock)]
                                : needs_axis_legs(pp.point, v.hover_snap->point, frame) ? kLegGrey
                                                                                        : kRed;
                dl->AddLine(*at, *hv, c, 2.0f);
            }
            // Runs even if an end point is off the projection, since each leg makes its own check
            // and some may still be visible.
            draw_axis_legs(dl, v, in.rect, pp.point, v.hover_snap->point, frame);
        }
    }
}

// The comments' boxes and pins.
void draw_comments(const Painter& p, const OverlayInput&) {
    ImDrawList* dl = p.dl;
    const Viewer& v = p.v;
    for (size_t i = 0; i < v.comments.size(); ++i) {
        const auto at = p.project(v.comments[i].position);
        if (!at) continue;
        const bool selected = v.selected_comment == i;
        comment_box(p, *at, v.comments[i].text, 225, selected);
        // The pin comes after the box so that it stays on top at the comment's exact point.
        dl->AddCircleFilled(*at, 7.0f, kPinBlue);
        dl->AddCircle(*at, 7.0f, selected ? kSelected : kPinRim, 0, selected ? 2.5f : 1.5f);
    }
}

// The comment waiting for its place, under the pointer, with its hint.
void draw_waiting_comment(const Painter& p, const OverlayInput& in) {
    ImDrawList* dl = p.dl;
    const Viewer& v = p.v;
    if (v.comment_to_place && in.pointer) {
        // Turns the pointer into view coordinates from -1 to 1, with y pointing up. With the left
        // edge at 100 and a width of 800, a pointer at 300 gives 2 * 200 / 800 - 1 = -0.5. The max
        // avoids dividing by zero in a collapsed view.
        const float x = 2 * ((*in.pointer)[0] - in.rect.left) / std::max(in.rect.width(), 1.0f) - 1;
        const float y = 1 - 2 * ((*in.pointer)[1] - in.rect.top) / std::max(in.rect.height(), 1.0f);
        // The pin is drawn at the projected model-space point, so the preview shows the place
        // comment_point returns for this pointer position.
        if (const auto at = p.project(v.comment_point(x, y, v.view_aspect))) {
            comment_box(p, *at, *v.comment_to_place, 190, false);
            dl->AddCircleFilled(*at, 7.0f, kWaitingPin);
            const std::string hint = "Click the model to place the comment \xC2\xB7 Esc cancels";
            const ImVec2 ts = p.text_size(hint, 13.0f);
            // Below the newest dimension's readout while one is shown.
            const auto readout = newest_readout(v, in.rect);
            const float cx = readout ? readout->centre_x : (in.rect.left + in.rect.right) * 0.5f;
            const ImVec2 lo(cx - ts.x * 0.5f, readout ? readout->bottom + 4 : in.rect.top + 18 - ts.y * 0.5f);
            p.text(lo, hint, 13.0f, kDarkText);
            ui::record_overlay("comment_hint", lo, ImVec2(lo.x + ts.x, lo.y + ts.y));
        }
    }
}

// The drag marker: a four-pointed star.
void draw_drag_marker(const Painter& p, const OverlayInput& in) {
    ImDrawList* dl = p.dl;
    if (in.drag_anchor) {
        if (const auto c = p.project(*in.drag_anchor)) {
            const ImVec2 dirs[4] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
            for (int k = 0; k < 4; ++k) {
                // Neighbouring directions, wrapping round the four; adding 3 steps back by one
                // without a negative index.
                const ImVec2 d = dirs[k], dm = dirs[(k + 3) % 4], dp = dirs[(k + 1) % 4];
                const ImVec2 a = norm(ImVec2(d.x + dm.x, d.y + dm.y)), b = norm(ImVec2(d.x + dp.x, d.y + dp.y));
                // One arm as a kite: centre, a notch 3.36 pixels out on one diagonal, the tip 12
                // pixels out, and the notch on the other diagonal. A whole star is concave and
                // AddConvexPolyFilled takes convex shapes, hence the four pieces, which share
                // their notches and leave no gaps.
                ImVec2 pts[4] = {*c, ImVec2(c->x + 3.36f * a.x, c->y + 3.36f * a.y),
                                 ImVec2(c->x + 12 * d.x, c->y + 12 * d.y),
                                 ImVec2(c->x + 3.36f * b.x, c->y + 3.36f * b.y)};
                dl->AddConvexPolyFilled(pts, 4, kDragMarker);
                dl->AddPolyline(pts, 4, kWhite, ImDrawFlags_Closed, 1.0f);
            }
        }
    }
}

// The snap under the pointer.
void draw_hover_snap(const Painter& p, const OverlayInput&) {
    ImDrawList* dl = p.dl;
    const Viewer& v = p.v;
    if (v.hover_snap && v.hover_snap->tag != SnapTag::None) {
        const SnapResult& s = *v.hover_snap;
        const ImU32 c = from_rgba(s.colour);
        // Some snaps carry a marker apart from the snapped point. Beyond a distance of 0.0001 both
        // are shown and joined by a thin line; closer than that, the second dot would just cover
        // the first.
        if (core::vec::length(core::vec::sub(s.marker, s.point)) > 1e-4f) {
            const auto m = p.project(s.marker), pt = p.project(s.point);
            if (m && pt) {
                const ImVec4 f = ImGui::ColorConvertU32ToFloat4(c);
                // Goes through floats to scale the alpha alone to 80 percent, leaving the hue as
                // it is.
                dl->AddLine(*m, *pt, ImGui::ColorConvertFloat4ToU32(ImVec4(f.x, f.y, f.z, f.w * 0.8f)), 1.0f);
                dl->AddCircleFilled(*m, 4.0f, c);
                dl->AddCircle(*m, 4.0f, kWhite, 0, 1.0f);
            }
        }
        if (const auto pt = p.project(s.point)) {
            p.marker(*pt, c);
            // The result holds a label, not a kind, so the kind is worked out from that label and
            // the current axis lock.
            short_label(p, *pt, snap_kind_from_label(s.label, v.axis_lock).first);
        }
    }
}

}  // namespace

void draw_overlays(ImDrawList* dl, const Viewer& v, const OverlayInput& in) {
    // The order below is the stacking order, because a draw list paints in the order of its calls:
    // the hovered snap ends up on top and the model's own dimensions at the bottom.
    const Painter p{dl, v, in.rect};
    draw_model_dimensions(p, in);
    draw_viewer_dimensions(p, in);
    draw_end_markers(p, in);
    draw_pending_dimension(p, in);
    draw_comments(p, in);
    draw_waiting_comment(p, in);
    draw_drag_marker(p, in);
    draw_hover_snap(p, in);
}

}  // namespace kivoro::app
