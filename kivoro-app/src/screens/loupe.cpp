/*
 * Places a round magnifier near the touching finger and paints it. place_loupe picks the spot with
 * loupe_place, lays down a shadow and hands over to draw_loupe, which queues the magnified picture
 * and then draws rim, anchor, crosshair and snap above it in that order. The painters share one
 * LoupeDisc, so they all turn view points into disc points by the same mapping.
 */
#include "kivoro/app/screens/loupe.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kivoro/app/render/paint.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {
namespace {

constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255), kRed = IM_COL32(220, 40, 40, 255);

float distance(ImVec2 a, ImVec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The part of segment a→b inside the disc (c, r); none when it misses.
std::optional<std::pair<ImVec2, ImVec2>> clip_to_disc(ImVec2 a, ImVec2 b, ImVec2 c, float r) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len2 = dx * dx + dy * dy;
    // Keeps the divisions by len2 below from running on zero or a vanishing length.
    if (len2 < 9e-10f) {  // a point: drawn only when inside
        if (distance(a, c) <= r) return std::make_pair(a, b);
        return std::nullopt;
    }
    const float fx = a.x - c.x, fy = a.y - c.y;
    const float bq = fx * dx + fy * dy, cq = fx * fx + fy * fy - r * r;
    const float disc = bq * bq - len2 * cq;
    if (disc < 0) return std::nullopt;
    const float s = std::sqrt(disc);
    // Solves for where the line crosses the circle, as fractions of a→b cut to 0..1. With a (-10,
    // 0), b (10, 0), the centre at the origin and r 5, bq is -200, s is 100 and len2 is 400,
    // giving 0.25 and 0.75: the piece from (-5, 0) to (5, 0).
    const float t0 = std::max((-bq - s) / len2, 0.0f), t1 = std::min((-bq + s) / len2, 1.0f);
    // Catches a line that meets the circle only beyond the ends of the segment. Written negated so
    // that NaN fractions also give none.
    if (!(t0 <= t1)) return std::nullopt;
    return std::make_pair(ImVec2(a.x + t0 * dx, a.y + t0 * dy), ImVec2(a.x + t1 * dx, a.y + t1 * dy));
}

}  // namespace

// Undoes premultiplied alpha on a colour whose top byte is red and lowest byte is alpha.
// 0x40200080 has alpha 128, so red 64 becomes 128 and green 32 becomes 64. Zero alpha gives zero
// channels instead of a division by zero, and a channel above its alpha is held at 255.
ImU32 straight_colour(uint32_t c) {
    const int a = static_cast<int>(c & 0xFF);
    auto un = [&](uint32_t v) { return a == 0 ? 0 : std::min(255, static_cast<int>(std::lround(v * 255.0 / a))); };
    return IM_COL32(un(c >> 24), un((c >> 16) & 0xFF), un((c >> 8) & 0xFF), a);
}

LoupePlace loupe_place(const ViewRect& view, std::array<float, 2> f) {
    const float w = view.width(), h = view.height();
    const float size = std::clamp(0.34f * std::min(w, h), 112.0f, 176.0f);
    const float r = size * 0.5f;
    // Holds the rim 6 inside the view. In a view too small for that, half its size is used, which
    // pins the loupe to the middle.
    const float ex = std::min(6 + r, w / 2), ey = std::min(6 + r, h / 2);
    // The inner max keeps the upper bound from falling below the lower one through rounding, which
    // std::clamp does not allow.
    auto cx = [&](float x) { return std::clamp(x, view.left + ex, std::max(view.right - ex, view.left + ex)); };
    auto cy = [&](float y) { return std::clamp(y, view.top + ey, std::max(view.bottom - ey, view.top + ey)); };
    const ImVec2 finger(f[0], f[1]);
    const float side = view.right - f[0] < f[0] - view.left ? -1.0f : 1.0f;
    // In order of preference: above the finger, beside it towards the roomier half, the other
    // side, below.
    const ImVec2 candidates[4] = {
        ImVec2(cx(f[0]), cy(f[1] - (44 + r))),
        ImVec2(cx(f[0] + side * (56 + r)), cy(f[1] - 0.3f * r)),
        ImVec2(cx(f[0] - side * (56 + r)), cy(f[1] - 0.3f * r)),
        ImVec2(cx(f[0]), cy(f[1] + 44 + r)),
    };
    size_t best = 0;
    for (size_t i = 0; i < 4; ++i) {
        // The first spot that leaves 24 between finger and rim wins. In an 800 by 600 view r is 88
        // and the needed distance 112: a finger at (400, 50) pushes the upper spot down to y 94,
        // only 44 away, so the side spot (544, 94) is taken. If none is far enough, the farthest
        // is used.
        if (distance(candidates[i], finger) >= 24 + r) return {{candidates[i].x, candidates[i].y}, r};
        if (distance(candidates[i], finger) > distance(candidates[best], finger)) best = i;
    }
    return {{candidates[best].x, candidates[best].y}, r};
}

namespace {

// The disc a loupe is drawn in and the mapping of view points into it.
struct LoupeDisc {
    ImDrawList* dl;
    ImVec2 c;
    float r;
    float z;
    std::array<float, 2> finger;
    // The finger lands on the disc's centre and offsets from it grow by z: at z 4, a point 10 to
    // its right is drawn 40 to the right.
    ImVec2 mapped(const std::array<float, 2>& p) const {
        return ImVec2(c.x + z * (p[0] - finger[0]), c.y + z * (p[1] - finger[1]));
    }
};

bool finite(ImVec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The line from the first point to the snap, and the first point.
void paint_anchor(const LoupeDisc& d, const std::array<float, 2>& anchor, const std::optional<LoupeSnap>& snap) {
    const ImVec2 a = d.mapped(anchor);
    if (!finite(a)) return;
    if (snap) {
        const ImVec2 b = d.mapped(snap->point);
        if (finite(b))
            if (auto seg = clip_to_disc(a, b, d.c, d.r - 2)) d.dl->AddLine(seg->first, seg->second, kRed, 2.0f);
    }
    // The dot and its outline reach 5.75 from the centre, so this limit keeps them within the rim.
    if (distance(a, d.c) <= d.r - 6) {
        d.dl->AddCircleFilled(a, 5.0f, kRed);
        d.dl->AddCircle(a, 5.0f, kWhite, 0, 1.5f);
    }
}

void paint_crosshair(ImDrawList* dl, ImVec2 c) {
    // The wide dark pass goes first so that the thin white one stays readable on any picture. The
    // arms start 4 from the centre to leave the target itself uncovered.
    for (const auto& [stroke, colour] : {std::pair{3.0f, IM_COL32(0, 0, 0, 160)}, std::pair{1.2f, kWhite}}) {
        dl->AddLine(ImVec2(c.x - 12, c.y), ImVec2(c.x - 4, c.y), colour, stroke);
        dl->AddLine(ImVec2(c.x + 4, c.y), ImVec2(c.x + 12, c.y), colour, stroke);
        dl->AddLine(ImVec2(c.x, c.y - 12), ImVec2(c.x, c.y - 4), colour, stroke);
        dl->AddLine(ImVec2(c.x, c.y + 4), ImVec2(c.x, c.y + 12), colour, stroke);
    }
}

// The snapped point, when it lies inside, then its label in a pill near the
// bottom of the disc.
void paint_snap(const LoupeDisc& d, const LoupeSnap& snap) {
    ImDrawList* dl = d.dl;
    const ImU32 snap_colour = straight_colour(snap.colour);
    const ImVec2 s = d.mapped(snap.point);
    if (finite(s) && distance(s, d.c) <= d.r - 8) {
        dl->AddCircle(s, 8.0f, IM_COL32(0, 0, 0, 140), 0, 3.0f);
        dl->AddCircle(s, 8.0f, snap_colour, 0, 2.0f);
        dl->AddCircleFilled(s, 2.5f, snap_colour);
    }
    const std::string& text = snap.label;
    if (text.empty()) return;
    ImFont* font = ImGui::GetFont();
    const ImVec2 ts = font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, text.c_str());
    const ImVec2 size(ts.x + 14, ts.y + 4);
    const ImVec2 mid(d.c.x, d.c.y + d.r - 16);
    const ImVec2 lo(mid.x - size.x / 2, mid.y - size.y / 2), hi(mid.x + size.x / 2, mid.y + size.y / 2);
    dl->AddRectFilled(lo, hi, straight_colour(0x111318DC), std::min(size.y / 2, 255.0f));
    dl->AddCircleFilled(ImVec2(lo.x + 7, mid.y), 3.0f, snap_colour);
    dl->AddText(font, 12.0f, ImVec2(lo.x + 14, mid.y - ts.y / 2), kWhite, text.c_str());
    ui::record_text(text);
}

}  // namespace

void draw_loupe(ImDrawList* dl, PaintCallbacks* callbacks, const ViewRect& view, std::array<float, 2> centre,
                float radius, float zoom, const LoupeContent& content) {
    const float w = std::max(view.width(), 1.0f), h = std::max(view.height(), 1.0f);
    // A zoom that is zero, negative or not finite falls back to 1, since it divides below.
    const float z = std::isfinite(zoom) && zoom > 0 ? zoom : 1.0f;
    const ImVec2 c(centre[0], centre[1]);
    const float r = radius;
    if (!dl || !std::isfinite(c.x) || !std::isfinite(c.y) || !(r > 0) || !std::isfinite(r)) return;

    // The magnified picture, masked to the disc by the renderer.
    if (callbacks) {
        // Finger position and sampled area are given as fractions of the view. With r 88 and z 4
        // the disc shows 44 units, 0.055 of a view 800 wide.
        LoupeCallback loupe({(content.finger[0] - view.left) / w, (content.finger[1] - view.top) / h},
                            {(2 * r / z) / w, (2 * r / z) / h}, 2 * r);
        callbacks->add(dl, new_loupe_paint_callback(centre, loupe));
    }
    if (ImGui::GetStyle().Alpha <= 0.0f) return;

    // The rim, then what it shows over the picture.
    dl->AddCircle(c, r, kWhite, 0, 3.0f);
    dl->AddCircle(c, r + 1.75f, IM_COL32(0, 0, 0, 150), 0, 1.5f);
    const LoupeDisc disc{dl, c, r, z, content.finger};
    if (content.anchor) paint_anchor(disc, *content.anchor, content.snap);
    paint_crosshair(dl, c);
    if (content.snap) paint_snap(disc, *content.snap);
}

void place_loupe(ImDrawList* dl, PaintCallbacks* callbacks, const ViewRect& view, const LoupeContent& content) {
    const LoupePlace p = loupe_place(view, content.finger);
    // Drawn before the loupe so that only its edge, shifted 3 down, shows from beneath.
    if (dl && ImGui::GetStyle().Alpha > 0.0f)
        dl->AddCircleFilled(ImVec2(p.centre[0], p.centre[1] + 3), p.radius + 3, IM_COL32(0, 0, 0, 70));
    draw_loupe(dl, callbacks, view, p.centre, p.radius, 4.0f, content);
}

}  // namespace kivoro::app
