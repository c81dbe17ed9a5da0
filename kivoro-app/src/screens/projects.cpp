/*
 * Draws the start screen, the project library, and the forms for a password change and a SketchUp
 * model request. A call draws one frame: it reads a view, edits the form state passed by reference
 * and returns requests that the caller carries out. In the library, the manifest is turned into
 * sorted display rows, which stay in a cache owned by the caller, and the rows in view are then
 * painted. Sorting and text formatting are therefore not repeated while the compared inputs stay
 * the same. The header's clicks write straight into the settings' sort order.
 */
#include "kivoro/app/screens/projects.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "kivoro/app/uikit/loading_card.hpp"
#include "kivoro/app/screens/privacy_link.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/date_time.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace {

constexpr ImU32 kErrorText = IM_COL32(200, 60, 60, 255);
constexpr ImU32 kSuccessText = IM_COL32(40, 160, 64, 255);
constexpr ImU32 kWaitingText = IM_COL32(230, 170, 60, 255);
constexpr ImU32 kMarkBlue = IM_COL32(10, 132, 255, 255);

ImU32 weak() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }
ImU32 strong() { return ImGui::GetColorU32(ImGuiCol_Text); }

// Rounds to the nearest 1/32, a step a float holds exactly at layout sizes: 43.21 becomes 1383 /
// 32 = 43.21875.
float round32(float v) { return std::round(v * 32.0f) / 32.0f; }
// The Dummy is an item like others, so the style's vertical item spacing is added after `h`.
void space(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

// The spinner and the busy text on one line.
void spinner_line(const std::string& text, double time) {
    const float h = ImGui::GetTextLineHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    paint_spinner(ImGui::GetWindowDrawList(), p, ImVec2(p.x + h, p.y + h), time, strong(), 1.0f);
    // The spinner is painted through the draw list, which does not move the cursor, so the Dummy
    // reserves its square and the label lands beside it.
    ImGui::Dummy(ImVec2(h, h));
    ImGui::SameLine();
    ui::label(display_text(text), weak());
}

// A smaller text drawn on one line at `at`, cut with "…" at `max_width` (at
// least 16) by the same rule as truncated_label, at its own size.
void one_line(const std::string& text, ImVec2 at, float max_width, float size, ImU32 color) {
    ImFont* font = ImGui::GetFont();
    // Measures at `size`, not at the current font size, so the place of the cut matches the text
    // drawn below.
    const std::string shown = truncate_to_width(text, max_width, [&](std::string_view t) {
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
    });
    ImGui::GetWindowDrawList()->AddText(font, size, at, color, shown.data(), shown.data() + shown.size());
    ui::record_text(shown);
}

// The row's name through the shared one-line label, placed at `at`.
void row_name(const std::string& name, ImVec2 at, float max_width, bool touch, ImU32 color) {
    ImGui::SetCursorScreenPos(at);
    truncated_label(name, touch ? 17.0f : 16.0f, color, max_width);
}

bool show_hide_button(bool& shown, std::string_view id, float height, bool touch) {
    const std::string label = std::string(shown ? "Hide" : "Show") + "##" + std::string(id);
    // The floor of 64 (76 for touch) keeps the button from changing width between the two words,
    // as long as both measure 48 or less (60 for touch).
    const float w = std::max(touch ? 76.0f : 64.0f, ImGui::CalcTextSize(shown ? "Hide" : "Show").x + 16.0f);
    if (ui::button(label, ImVec2(w, height))) {
        shown = !shown;
        return true;
    }
    return false;
}

}  // namespace

// Prepares outside text for a label: control characters turn into spaces, one for one, and the
// text is cut after kMessageMaxChars characters with "…" added. The limit is tested before a
// further character is taken, so a text of exactly that length stays whole. Characters are
// counted, not bytes.
std::string display_text(std::string_view text) {
    std::string out;
    // UTF-8 needs at most four bytes for a character, and the ellipsis takes three.
    out.reserve(std::min(text.size(), kMessageMaxChars * 4 + 3));
    size_t chars = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = core::decode_utf8(text, i).length;
        if (chars == kMessageMaxChars) {
            out += "\xE2\x80\xA6";
            return out;
        }
        ++chars;
        // Testing byte by byte is enough: the bytes of a multi-byte UTF-8 character are 0x80 or
        // above and pass unchanged. Without the cast they would be negative where char is signed,
        // and would turn into spaces.
        for (const char b : text.substr(i, length))
            out.push_back(b == 0x7F || static_cast<unsigned char>(b) < 0x20 ? ' ' : b);
        // The loop relies on decode_utf8 reporting a length of at least 1, for broken bytes too; a
        // zero would keep it on the same byte.
        i += length;
    }
    return out;
}

// Zero and negative times count as not known and give the same words as a time the formatter
// cannot turn into text.
std::string project_time_text(int64_t t) {
    if (t <= 0) return "Time unavailable";
    return core::month_name_time_text(t).value_or("Time unavailable");
}

std::string project_size_text(uint64_t bytes) {
    char buf[64];
    // Units are powers of 1024: 1572864 bytes give "1.5 MB" and 1610612736 give "1.5 GB". The
    // change to GB comes at 1073741824, so the byte count just below it still shows as "1024.0
    // MB".
    if (bytes <= 1073741823ull) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    else std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    return buf;
}

// Builds the display rows in sort order. A project that is not saved stays in the list while
// offline, but is flagged unavailable and gets no "newer" mark.
std::vector<ProjectRowView> project_rows(const core::Manifest& manifest, core::Sorting sort,
                                         const std::set<std::string>& saved, bool offline, const SeenVersions& seen) {
    std::vector<ProjectRowView> rows;
    const auto sorted = core::sort_projects(manifest.models, sort.key, sort.descending);
    rows.reserve(sorted.size());
    for (const auto& [key, e] : sorted) {
        ProjectRowView r;
        r.key = key;
        const bool is_saved = saved.count(key) > 0;
        r.unavailable = !is_saved && offline;
        // A display name that is empty or blank falls back to the key, so the row still has
        // something to show.
        r.name = display_text(core::unicode::trim(e.displayName).empty() ? key : e.displayName);
        r.info = core::project_title(key) + " \xC2\xB7 " + project_size_text(e.bytes);
        if (is_saved) r.info += " \xC2\xB7 Saved";
        r.info = display_text(r.info);
        r.time = project_time_text(e.publishedAtUnix);
        if (!r.unavailable) {
            const auto v = seen.lookup(key);
            // A project with no recorded version counts as newer, and so does one whose recorded
            // text differs from the list's. The test is for a difference, not for order, so going
            // back to an older version sets the mark too.
            r.newer = !v || *v != version_text(e);
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// A second click on the current column flips its direction. A change of column starts at that
// column's own default: descending for Updated, so the latest come first, and ascending otherwise.
// From Updated descending, a click on Name gives Name ascending, and another gives Name
// descending.
core::Sorting sorting_after_click(core::Sorting now, core::SortKey clicked) {
    if (now.key == clicked) return {clicked, !now.descending};
    return {clicked, clicked == core::SortKey::Updated};
}

// Draws the code field with its "Open" button and returns the code in the frame the user asks for
// it, otherwise nothing. The text itself stays in `code_text` between frames.
std::optional<std::string> project_code_entry(std::string& code_text, std::string_view id, float width, bool busy,
                                              bool touch) {
    const float h = touch ? 48.0f : 28.0f;
    const float button_w = touch ? 96.0f : 74.0f;
    // The field takes what the button and the gap leave: a width of 224 with a gap of 8 gives 224
    // - 74 - 8 = 142. In a very small width it stays at 80 and the row runs wider than asked.
    const float field_w = std::max(80.0f, width - button_w - ImGui::GetStyle().ItemSpacing.x);
    ui::FieldOptions o;
    o.hint = "12345AB";
    o.enabled = !busy;
    o.width = field_w;
    o.height = h;
    const auto r = ui::field("##" + std::string(id), code_text, o);
    // Filtering comes after the field has taken this frame's typing and before the button, so both
    // the enabled test and the returned code see the filtered text.
    const std::string filtered = core::filter_code_input(code_text);
    if (filtered != code_text) code_text = filtered;
    ImGui::SameLine();
    const bool open = ui::button("Open##" + std::string(id), ImVec2(button_w, h), !busy && !code_text.empty());
    if (open) return code_text;
    // Enter needs a code that parses, while the button passes on whatever text is there. The
    // caller must therefore still be ready for a code that is not valid.
    if (r.enter && !busy && core::parse_project_code(code_text)) return code_text;
    return std::nullopt;
}

namespace {

// A line each side of "or sign in", across `w`.
void or_sign_in_divider(float w) {
    // Sets 90 aside for the words and the gaps beside them: a width of 420 leaves lines of 165.
    // Below 90 the lines shrink to nothing instead of turning negative.
    const float line = std::max(0.0f, (w - 90.0f) * 0.5f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float mid = p.y + ImGui::GetTextLineHeight() * 0.5f;
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(ImVec2(p.x, mid), ImVec2(p.x + line, mid + 1.0f), weak());
    d->AddRectFilled(ImVec2(p.x + w - line, mid), ImVec2(p.x + w, mid + 1.0f), weak());
    const float tw = ImGui::CalcTextSize("or sign in").x;
    ImGui::SetCursorScreenPos(ImVec2(p.x + (w - tw) * 0.5f, p.y));
    ui::label("or sign in", weak());
}

// The login and password fields and "Sign in"; true when it is asked for.
bool sign_in_fields(SignInForm& form, std::string& client_id, const StartView& v, float w, bool busy) {
    const float fh = v.touch ? 48.0f : 28.0f;
    ui::label("Login", weak());
    ui::FieldOptions login;
    login.width = w;
    login.height = fh;
    // The result is dropped, so Enter in the login field does not submit; it does in the password
    // field.
    ui::field("##login_id", client_id, login);
    space(4);
    ui::label("Password", weak());
    // The button is drawn after the field, so its width is worked out here first, with the same
    // floor and padding as show_hide_button, to make the pair fit `w`.
    const float show_w = std::max(v.touch ? 76.0f : 64.0f, ImGui::CalcTextSize("Hide").x + 16.0f);
    ui::FieldOptions pw;
    pw.password = !form.show_password;
    pw.width = std::max(40.0f, w - show_w - ImGui::GetStyle().ItemSpacing.x);
    pw.height = fh;
    const bool enter = ui::field("##login_password", form.password, pw).enter;
    ImGui::SameLine();
    show_hide_button(form.show_password, "login_password", fh, v.touch);
    space(10);
    // A blank login blocks the request, but an empty password does not; judging that is left to
    // the caller.
    const bool can_sign_in = !busy && !core::unicode::trim(client_id).empty();
    return ui::button("Sign in", ImVec2(w, v.touch ? 52.0f : 32.0f), can_sign_in) || (enter && can_sign_in);
}

}  // namespace

SignInRequests sign_in_screen(SignInForm& form, std::string& client_id, const StartView& v) {
    SignInRequests out;
    // Both a null pointer and an empty optional mean "not busy". The double dereference further
    // down relies on this test.
    const bool busy = v.busy_line && v.busy_line->has_value();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The top margin grows with the height: 700 free gives 84, and small heights keep 20. Touch
    // layouts take the share from the whole display instead of the free region.
    const float top = v.touch ? std::max(20.0f, 0.06f * ImGui::GetIO().DisplaySize.y)
                              : std::max(20.0f, 0.12f * avail.y);
    space(round32(top));
    // The form is centred and its width held between 220 and 420. With 1000 available it is 420
    // wide and starts at 290; with 300 it is 252 wide and starts at 24.
    const float w = std::clamp(avail.x - 48.0f, 220.0f, 420.0f);
    const float left = std::max(0.0f, (avail.x - w) * 0.5f);
    ImGui::Indent(left);
    ui::label("Calvorin Kivoro", 0, v.touch ? 28.0f : 26.0f, false, true);
    space(4);
    ui::label("Open with a project code, or sign in to view your projects.", weak(), 0, true);
    if (v.waiting) {
        space(8);
        ui::label(*v.waiting + " Sign in as " + std::string(v.staff_login) + " to continue.", kWaitingText, 0, true);
    }
    space(14);
    // The form.
    ImGui::PushItemWidth(w);
    ui::label("Project code", weak());
    if (auto code = project_code_entry(form.project_code, "sign_in_code", w, busy, v.touch)) out.open_code = *code;
    space(14);
    or_sign_in_divider(w);
    space(6);
    if (sign_in_fields(form, client_id, v, w, busy)) out.sign_in = true;
    space(8);
    // The link opens the browser by itself, so its result is not needed here.
    privacy_policy_link(v.touch, false);
    ImGui::PopItemWidth();
    if (busy) {
        space(8);
        spinner_line(**v.busy_line, v.time);
    }
    if (v.error_line && *v.error_line) {
        space(8);
        ui::label_within(display_text(**v.error_line), kErrorText, w);
    }
    space(18);
    // This button and the demo one stay usable while a sign-in or an opening is under way; `busy`
    // does not reach them.
    if (ui::button("Open a local file without signing in")) out.skip = true;
    if (ui::button("Open the demo model (no sign-in)")) {
        // The demo also sets `skip`, since it too leaves without signing in. A caller has to look
        // at `demo` to tell the two apart.
        out.skip = true;
        out.demo = true;
    }
    space(10);
    space(16);
    ImGui::Unindent(left);
    return out;
}

namespace {

// A row's height in a list `width` wide: wide rows keep the time at the right.
float project_row_height(float width, bool touch) { return width >= 480.0f ? (touch ? 72.0f : 64.0f) : 88.0f; }

// One row of the list; true when clicked.
bool project_row(const ProjectRowView& row, bool touch) {
    // One invisible button covers the whole row, and the rest is painted over it. An unavailable
    // row looks dimmed but still reports its click, so that the caller can say why it does not
    // open.
    const float width = ImGui::GetContentRegionAvail().x;
    const bool wide = width >= 480.0f;
    const float height = project_row_height(width, touch);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Rows share the label "project_row", so the key is pushed to give them separate IDs.
    ImGui::PushID(row.key.c_str());
    const bool clicked = ImGui::InvisibleButton("project_row", ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
    ImGui::PopID();
    const ImVec2 after_row = ImGui::GetCursorScreenPos();
    if (auto* rec = ui::recorder())
        rec->widgets.push_back(
            {"button", row.name, "project_row##" + row.key, {p.x, p.y, p.x + width, p.y + height}, !row.unavailable});
    ImDrawList* d = ImGui::GetWindowDrawList();
    const ImU32 fill = ImGui::GetColorU32(held      ? ImGuiCol_ButtonActive
                                          : hovered ? ImGuiCol_ButtonHovered
                                                    : ImGuiCol_FrameBg);
    d->AddRectFilled(p, ImVec2(p.x + width, p.y + height), fill, 10.0f);
    d->AddRect(p, ImVec2(p.x + width, p.y + height), ImGui::GetColorU32(ImGuiCol_Border), 10.0f);
    // Text ends 44 before the row's right edge to leave room for the mark and the arrow. In a row
    // from 0 to 600, text stops at 556, the mark of a wide row is centred at 565.5 and the arrow
    // spans 575 to 581.5.
    const float x = p.x + 16.0f, right = p.x + width - 44.0f;
    const ImU32 name_color = row.unavailable ? weak() : strong();
    ImVec2 mark;
    if (wide) {
        ImFont* f = ImGui::GetFont();
        const float uw = f->CalcTextSizeA(12.0f, FLT_MAX, 0, "Updated").x;
        const float tw = f->CalcTextSizeA(13.0f, FLT_MAX, 0, row.time.c_str()).x;
        // The name and the info line give way to the wider of "Updated" and the time, with a gap
        // of 20, so a long name is cut before it reaches them.
        const float room = right - x - std::max(uw, tw) - 20.0f;
        row_name(row.name, ImVec2(x, p.y + 13.0f), room, touch, name_color);
        one_line(row.info, ImVec2(x, p.y + 38.0f), room, 13.0f, weak());
        d->AddText(f, 12.0f, ImVec2(right - uw, p.y + 12.0f), weak(), "Updated");
        d->AddText(f, 13.0f, ImVec2(right - tw, p.y + 32.0f), weak(), row.time.c_str());
        ui::record_text("Updated");
        ui::record_text(row.time);
        mark = ImVec2(right + 9.5f, p.y + 32.0f + 6.5f);
    } else {
        row_name(row.name, ImVec2(x, p.y + 12.0f), right - x, touch, name_color);
        one_line(row.info, ImVec2(x, p.y + 36.0f), right - x, 13.0f, weak());
        const std::string updated = "Updated " + row.time;
        one_line(updated, ImVec2(x, p.y + 58.0f), right - x, 13.0f, weak());
        // Where the line ends on screen: its full width, or the room if it was cut. The mark
        // follows 10.5 after that, but no further right than in a wide row.
        const float end = x +
                          std::min(right - x, ImGui::GetFont()->CalcTextSizeA(13.0f, FLT_MAX, 0, updated.c_str()).x);
        mark = ImVec2(std::min(end + 10.5f, right + 9.5f), p.y + 58.0f + 6.5f);
    }
    if (row.newer) {
        d->AddCircleFilled(mark, 4.5f, kMarkBlue);
        ui::record_area("newer##" + row.key, ImVec2(mark.x - 4.5f, mark.y - 4.5f),
                        ImVec2(mark.x + 4.5f, mark.y + 4.5f));
        const ImVec2 m = ImGui::GetIO().MousePos;
        // The mark is painted, not an item of its own, so its tooltip tests the mouse by hand. The
        // zone reaches 10.5 from the centre, more than twice the dot's radius of 4.5, which makes
        // it easier to hit.
        if (hovered && std::abs(m.x - mark.x) <= 10.5f && std::abs(m.y - mark.y) <= 10.5f)
            ImGui::SetTooltip("%s", "New version of this model since you last opened it.");
    }
    const float cx = p.x + width - 22.0f, cy = p.y + height * 0.5f;
    d->AddLine(ImVec2(cx - 3.0f, cy - 7.0f), ImVec2(cx + 3.5f, cy), weak(), 1.8f);
    d->AddLine(ImVec2(cx + 3.5f, cy), ImVec2(cx - 3.0f, cy + 7.0f), weak(), 1.8f);
    ImGui::SetCursorScreenPos(after_row);  // the name label moved it
    return clicked;
}

// The sort header; the clicked column.
std::optional<core::SortKey> projects_table(core::Sorting sort, bool touch) {
    std::optional<core::SortKey> out;
    const float width = ImGui::GetContentRegionAvail().x;
    const float h = touch ? 44.0f : 30.0f;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Makes the header buttons' background clear until the matching pop; hovered and pressed
    // colours keep their style.
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    auto column = [&](const char* text, core::SortKey key, float at) {
        ImGui::SetCursorScreenPos(ImVec2(at, p.y));
        const bool active = sort.key == key;
        ImGui::PushStyleColor(ImGuiCol_Text, active ? strong() : weak());
        const std::string label = std::string(text) + "##project_sort" + text;
        const float w = ImGui::CalcTextSize(text).x + 34.0f;
        if (ui::button(label, ImVec2(w, h))) out = key;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Sort by %s", text);
        ImGui::PopStyleColor();
        if (active) {
            // These read the last item drawn, which must still be the button; another item added
            // in between would move the arrow.
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            const float tw = ImGui::CalcTextSize(text).x;
            // Puts the arrow on the inner side: after "Name", before "Updated". Its centre is 14
            // from the centred text. For a button from 0 to 74 with text 40 wide, "Name" ends at
            // 57 and the arrow is centred at 71.
            const float cx = key == core::SortKey::Name ? (a.x + b.x + tw) * 0.5f + 10.0f + 4.0f
                                                        : (a.x + b.x - tw) * 0.5f - 10.0f - 4.0f;
            const float cy = (a.y + b.y) * 0.5f;
            ImDrawList* d = ImGui::GetWindowDrawList();
            if (sort.descending)
                d->AddTriangleFilled(ImVec2(cx - 4, cy - 3), ImVec2(cx + 4, cy - 3), ImVec2(cx, cy + 3), strong());
            else d->AddTriangleFilled(ImVec2(cx - 4, cy + 3), ImVec2(cx + 4, cy + 3), ImVec2(cx, cy - 3), strong());
        }
    };
    column("Name", core::SortKey::Name, p.x + 8.0f);
    column("Updated", core::SortKey::Updated, p.x + width - 36.0f - (ImGui::CalcTextSize("Updated").x + 34.0f));
    ImGui::PopStyleColor();
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + h));
    // Moving the cursor does not by itself grow the window's content. This empty item, as wide as
    // the list, makes the new position count.
    ImGui::Dummy(ImVec2(width, 0.0f));
    return out;
}

}  // namespace

namespace {
// Narrows the current window's content region to end at `right` (screen x)
// until the scope ends, so full-width widgets fill a column, not the window.
class ColumnEdge {
public:
    // Holds on to the current window and edits ImGui's internal rectangles, so it must be
    // destroyed while that same window is still being drawn.
    explicit ColumnEdge(float right) : window_(ImGui::GetCurrentWindow()) {
        saved_content_ = window_->ContentRegionRect.Max.x;
        saved_work_ = window_->WorkRect.Max.x;
        // The smaller value wins, so an edge outside the region leaves it as it was; the region
        // can shrink but not grow.
        window_->ContentRegionRect.Max.x = std::min(saved_content_, right);
        window_->WorkRect.Max.x = std::min(saved_work_, right);
    }
    ~ColumnEdge() {
        window_->ContentRegionRect.Max.x = saved_content_;
        window_->WorkRect.Max.x = saved_work_;
    }
    // A copy would write the saved edges back a second time, possibly over a later change.
    ColumnEdge(const ColumnEdge&) = delete;
    ColumnEdge& operator=(const ColumnEdge&) = delete;

private:
    ImGuiWindow* window_;
    float saved_content_ = 0, saved_work_ = 0;
};
}  // namespace

namespace {

// The heading with its "Refresh projects" button at the column's right, then
// the status line.
void projects_header(const ProjectsView& v, const core::Manifest* list, float col_x, float col, bool busy,
                     ProjectsRequests& out) {
    ui::label("Available projects", 0, text_size("Heading", 20.0f), false, true);
    {
        const char* text = "Refresh projects";
        const float bw = ImGui::CalcTextSize(text).x + ImGui::GetStyle().FramePadding.x * 2.0f;
        ImGui::SameLine();
        // Lines the button up with the column's right edge: a column from 100, 600 wide, puts a
        // button of 130 at 570. A button wider than the column starts at the column's left
        // instead.
        ImGui::SetCursorScreenPos(ImVec2(std::max(col_x, col_x + col - bw), ImGui::GetCursorScreenPos().y));
        if (ui::button(text, ImVec2(bw, v.touch ? 44.0f : 26.0f), v.session && !busy)) out.refresh = true;
    }
    // One status shows at a time, busy first. A progress text is preferred to the general busy
    // line. The last case is reached when there is no list at all; an empty list still shows its
    // count.
    if (busy) spinner_line(v.progress.second.empty() ? **v.busy_line : v.progress.second, v.time);
    else if (list && v.offline)
        ui::label("Working offline with saved projects. Updates will be checked again later.", weak(), 0, true);
    else if (list) ui::label(core::projects_count_text(list->models.size()), weak());
    else ui::label("Could not prepare available projects. Try again.", weak());
}

// The code entry: stacked in a narrow frame, on one line in a wide one.
void library_code_entry(SignInForm& form, const ProjectsView& v, float col, float frame_w, bool busy,
                        ProjectsRequests& out) {
    if (v.touch || frame_w < 640.0f) {
        ui::label("Project code", weak());
        if (auto c = project_code_entry(form.project_code, "library_code", col, busy, v.touch)) out.open_code = *c;
        space(2);
        ui::label("Enter the project code printed with the project.", weak(), 0, true);
    } else {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        // Centres the label on the 28 high field: a line height of 16 moves it down by 6. The
        // cursor then goes back to the row's top for the field.
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + (28.0f - ImGui::GetTextLineHeight()) * 0.5f));
        ui::label("Project code", weak());
        ImGui::SetCursorScreenPos(ImVec2(p.x + 92.0f, p.y));
        if (auto c = project_code_entry(form.project_code, "library_code", 224.0f, busy, false)) out.open_code = *c;
        ImGui::SameLine();  // the line's text sits at the fields' padding: centred in the row
        ui::label("Enter the project code printed with the project.", weak());
    }
}

// The cached rows, built again when the list, its version, the sort or the
// offline flag changed.
const std::vector<ProjectRowView>& cached_rows(ProjectRowsCache& cache, const core::Manifest& list, core::Sorting sort,
                                               const ProjectsView& v) {
    // Stands in when `saved` is null, which means no saved projects.
    static const std::set<std::string> kNone;
    // The saved set and the seen versions are not compared here. After changing either, the caller
    // has to change list_version or clear `valid`, or the old rows stay. The list is compared by
    // address, so a list edited in place needs a new version as well.
    if (!cache.valid || cache.version != v.list_version || cache.list != &list || !(cache.sort == sort) ||
        cache.offline != v.offline) {
        cache.rows = project_rows(list, sort, v.saved ? *v.saved : kNone, v.offline, *v.seen);
        cache.valid = true;
        cache.version = v.list_version;
        cache.list = &list;
        cache.sort = sort;
        cache.offline = v.offline;
    }
    return cache.rows;
}

// The rows; only those in view are laid out, the others keep their place.
void project_list_rows(const std::vector<ProjectRowView>& rows, const core::Manifest& list, bool touch,
                       ProjectsRequests& out) {
    const float step = project_row_height(ImGui::GetContentRegionAvail().x, touch) + 6.0f +
                       ImGui::GetStyle().ItemSpacing.y;
    const float y0 = ImGui::GetCursorScreenPos().y;
    const ImVec2 clip_min = ImGui::GetWindowDrawList()->GetClipRectMin();
    const ImVec2 clip_max = ImGui::GetWindowDrawList()->GetClipRectMax();
    size_t first = 0, last = rows.size();
    if (step > 0.0f && !rows.empty()) {
        // The clamp comes before the cast because turning a negative float into size_t is
        // undefined. Rounding down keeps a partly hidden first row, and the extra 1 below does the
        // same for the last one.
        first = static_cast<size_t>(std::clamp((clip_min.y - y0) / step, 0.0f, static_cast<float>(rows.size())));
        last = static_cast<size_t>(std::clamp((clip_max.y - y0) / step + 1.0f, 0.0f, static_cast<float>(rows.size())));
    }
    // The Dummy adds one item spacing of its own, so that much is taken off its height.
    if (first > 0) ImGui::Dummy(ImVec2(0.0f, step * static_cast<float>(first) - ImGui::GetStyle().ItemSpacing.y));
    for (size_t i = first; i < last; ++i) {
        if (project_row(rows[i], touch)) {
            // A click on an unavailable row becomes a notice instead of an opening. For the others
            // the key is looked up again in the list, and a key that is not there is ignored.
            if (rows[i].unavailable) out.not_on_device = true;
            else if (auto it = list.models.find(rows[i].key); it != list.models.end()) out.open_project = *it;
        }
        space(6);
    }
    if (last < rows.size())
        ImGui::Dummy(ImVec2(0.0f, step * static_cast<float>(rows.size() - last) - ImGui::GetStyle().ItemSpacing.y));
}

// The list under its sort header, or the word for an empty one.
void project_list(core::Sorting& sort, ProjectRowsCache& cache, const core::Manifest* list, const ProjectsView& v,
                  ProjectsRequests& out) {
    if (list && list->models.empty()) {
        space(8);
        ui::label("Enter a project code above, refresh the project list, or contact your administrator for access.",
                  weak(), 0, true);
    } else if (list) {
        // A single project needs no sort header. The new order is stored before the rows are
        // fetched below, so a click shows its effect in the same frame.
        if (list->models.size() >= 2)
            if (auto k = projects_table(sort, v.touch)) sort = sorting_after_click(sort, *k);
        space(2);
        project_list_rows(cached_rows(cache, *list, sort, v), *list, v.touch, out);
    }
}

}  // namespace

ProjectsRequests projects_screen(SignInForm& form, Settings& settings, PasswordChangeState& password,
                                 ProjectRowsCache& cache, const ProjectsView& v) {
    ProjectsRequests out;
    const bool busy = v.busy_line && v.busy_line->has_value();
    // Points into the caller's manifest, with no copy. The address is also what the row cache
    // compares.
    const core::Manifest* list = v.manifest && *v.manifest ? &**v.manifest : nullptr;
    const float avail = ImGui::GetContentRegionAvail().x;
    const float frame_w = v.touch ? avail : std::min(avail, 840.0f);
    // Desktop columns stop at 840 and touch columns leave 24 free. With 1000 available the desktop
    // column is 840 and starts at 80; a touch width of 400 gives 376 starting at 12.
    const float col = v.touch ? std::max(frame_w - 24.0f, 200.0f) : std::max(frame_w, 200.0f);
    const float left = std::max(0.0f, (avail - col) * 0.5f);
    ImGui::Indent(left);
    ImGui::BeginGroup();
    // The column's right edge is the edge of the room every row and the
    // "available width" of its widgets take.
    const float col_x = ImGui::GetCursorScreenPos().x;
    // Stays in force until the function returns, so the file button and the password form keep to
    // the column too.
    ColumnEdge edge(col_x + col);
    ImGui::PushItemWidth(col);
    space(v.touch ? 6.0f : 14.0f);
    projects_header(v, list, col_x, col, busy, out);
    space(10);
    library_code_entry(form, v, col, frame_w, busy, out);
    space(12);
    project_list(settings.project_sort, cache, list, v, out);
    space(12);
    out.file = open_file_button(settings);
    space(12);
    out.send_password_change = password_change_window(password, v.session, v.touch, out.request_repaint);
    space(24);
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::Unindent(left);
    return out;
}

namespace {

// The open password-change form; true when "Send request" (or Enter) asks.
bool password_request_form(PasswordChangeState& s, const std::string& login, bool touch, bool& repaint) {
    const float bh = touch ? 44.0f : 26.0f, fh = touch ? 48.0f : 28.0f;
    space(6);
    ImGui::BeginGroup();
    const float w = ImGui::GetContentRegionAvail().x;
    // Scrolls the newly opened form to the top of the view over several frames. ImGui limits
    // scrolling by the content height of the frame before, so a single try could fall short. The
    // repaint request keeps frames coming without user input.
    if (s.scroll_frames > 0) {
        --s.scroll_frames;
        ImGui::SetScrollHereY(0.0f);
        repaint = true;
    }
    ui::label("Ask Calvorin Structures to change the password for " + display_text(login) +
                  ". We set it by hand. Once it is changed, every device signed in as " + display_text(login) +
                  " is asked to sign in again with the new password.",
              weak(), 0, true);
    space(2);
    ui::label("The password you type is emailed to us as plain text, so choose one you do not use anywhere else.",
              weak(), 0, true);
    space(8);
    ui::label("New password", weak());
    const float show_w = std::max(touch ? 76.0f : 64.0f, ImGui::CalcTextSize("Hide").x + 16.0f);
    ui::FieldOptions o;
    o.password = !s.show_passwords;
    o.max_chars = kPasswordMaxChars;
    o.enabled = !s.sending;
    o.height = fh;
    o.width = std::max(40.0f, w - show_w - ImGui::GetStyle().ItemSpacing.x);
    ui::field("##password_request_new", s.new_password, o);
    ImGui::SameLine();
    show_hide_button(s.show_passwords, "password_request", fh, touch);
    space(4);
    ui::label("New password again", weak());
    // The same options serve the second field, so masking, length limit and locking match the
    // first. It takes the full width because no button sits beside it.
    o.width = w;
    const bool enter = ui::field("##password_request_confirm", s.confirm_password, o).enter;
    space(4);
    const auto problem = core::validate_new_password(s.new_password, s.confirm_password);
    // Holds the error back while the user has not got far enough: nothing typed yet, or a new
    // password with the second field still empty. The mismatch is recognised by its wording, so
    // "do not match" must stay in the text that validate_new_password returns.
    const bool hold = !problem || s.new_password.empty() ||
                      (s.confirm_password.empty() && problem->find("do not match") != std::string::npos);
    // A problem with the typed text takes the place of an earlier request message.
    if (!hold) ui::label_within(*problem, kErrorText, w);
    else if (s.message) ui::label_within(display_text(*s.message), s.message_ok ? kSuccessText : kErrorText, w);
    space(6);
    const bool can_send = !problem && !s.sending;
    const bool submit = ui::button(s.sending ? "Sending\xE2\x80\xA6" : "Send request", ImVec2(touch ? w : 140.0f, bh),
                                   can_send) ||
                        (enter && can_send);
    ImGui::EndGroup();
    return submit;
}

}  // namespace

// Returns true in the frame a request is to be sent, and marks the state as sending itself. The
// caller sends it and then has to clear `sending` and set the outcome message. With no session or
// a blank login nothing is drawn.
bool password_change_window(PasswordChangeState& s, const core::Session* session, bool touch, bool& repaint) {
    if (!session) return false;
    const std::string login = core::unicode::trim(session->client_id);
    if (login.empty()) return false;
    const float bh = touch ? 44.0f : 26.0f;
    if (ui::button(s.open ? "Cancel password change request" : "Request password change", ImVec2(0, bh))) {
        // The wanted state is read before reset() and written after it. Opening and cancelling
        // both reset, so a form starts fresh either way.
        const bool opening = !s.open;
        s.reset();
        s.open = opening;
        s.scroll_frames = opening ? 4 : 0;
    }
    bool submit = false;
    if (s.open) {
        submit = password_request_form(s, login, touch, repaint);
    } else if (s.message) {
        space(4);
        ui::label(display_text(*s.message), s.message_ok ? kSuccessText : kErrorText, 0, true);
    }
    // Repeats the conditions of the form's own button, so the switch to sending does not depend on
    // how the form decides.
    if (submit && !s.sending && !core::validate_new_password(s.new_password, s.confirm_password)) {
        s.sending = true;
        s.message = "Sending request\xE2\x80\xA6";
        s.message_ok = true;
        return true;
    }
    return false;
}

// Draws the request form and sets `submit` to true when the user confirms. It does not set it to
// false, so the caller starts with false. Unlike the password window it leaves `sending` to the
// caller as well.
void skp_request_form(SkpRequestState& s, const std::optional<std::string>& project, bool available, bool& submit,
                      bool touch) {
    ui::label("Enter the email address that should receive the SketchUp model.", 0, 0, true);
    space(4);
    ui::label("Project", weak());
    ImGui::SameLine();
    ui::label(project ? display_text(*project) : std::string("No project is open"));
    ui::FieldOptions o;
    o.hint = "name@example.com";
    o.max_chars = kEmailMaxChars;
    o.width = 340.0f;
    o.height = touch ? 48.0f : 28.0f;
    // The address is locked while a request is under way and after it was sent, so the text on
    // screen stays the one that was submitted.
    o.enabled = available && !s.sending && !s.sent;
    ui::field("##skp_email", s.email, o);
    space(4);
    // A message from the request takes precedence over the two hints below.
    if (s.message) ui::label(display_text(*s.message), s.message_ok ? kSuccessText : kErrorText, 0, true);
    else if (available)
        ui::label("A request will be emailed to Calvorin Structures and this address will be copied.", weak(), 0, true);
    else ui::label("Open an authenticated project before requesting its SketchUp model.", weak(), 0, true);
    space(6);
    const float bh = touch ? 44.0f : 26.0f;
    // After a successful send the confirm button gives way to "Done", which closes the form and
    // leaves the rest of the state as it is. Until then, confirming needs an available project, no
    // request under way and a valid address.
    if (s.sent) {
        if (ui::button("Done", ImVec2(0, bh))) s.open = false;
    } else if (ui::button(s.sending ? "Sending\xE2\x80\xA6" : "OK", ImVec2(0, bh),
                          available && !s.sending && core::is_valid_email(s.email))) {
        submit = true;
    }
}

}  // namespace kivoro::app
