/*
 * Draws the box a comment is written in and turns its keys and buttons into a change of the
 * viewer's state. comment_window runs each frame while composing_comment holds a text:
 * comment_composer edits that string in place and reports place or cancel, and apply_composer then
 * acts on the report. Resetting composing_comment is what closes the window.
 */
#include "kivoro/app/screens/comment_composer.hpp"

#include <imgui.h>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

namespace {
// Lives on comment_composer's stack for the one InputTextMultiline call that hands it to the
// callback.
struct Field {
    std::string* text;
    bool shift;
};

int composer_callback(ImGuiInputTextCallbackData* data) {
    auto* f = static_cast<Field*>(data->UserData);
    switch (data->EventFlag) {
    case ImGuiInputTextFlags_CallbackCharFilter:
        // Enter submits; only Shift+Enter puts a line break in the text.
        if (data->EventChar == '\n' && !f->shift && !ImGui::GetIO().KeyShift) return 1;
        return 0;
    case ImGuiInputTextFlags_CallbackEdit: {
        const std::string_view now(data->Buf, static_cast<size_t>(data->BufTextLen));
        size_t pos = 0, count = 0;
        // Counts code points but leaves pos in bytes, as DeleteChars wants: an "é" adds 1 to count
        // and 2 to pos. The cut thus falls between code points, and a long paste loses only its
        // tail.
        while (pos < now.size() && count < kCommentLimit) {
            core::unicode::next_code_point(now, pos);
            ++count;
        }
        if (pos < now.size()) data->DeleteChars(static_cast<int>(pos), data->BufTextLen - static_cast<int>(pos));
        return 0;
    }
    case ImGuiInputTextFlags_CallbackResize:
        // Resizing can move the string's storage, so ImGui is given the new pointer before it
        // writes on.
        f->text->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = f->text->data();
        return 0;
    default: return 0;
    }
}
}  // namespace

ComposerResult comment_composer(std::string& text, bool enter, bool shift, bool escape) {
    ComposerResult r;
    ui::label("Write a comment, then click the model to place it.");
    Field field{&text, shift};
    // The field keeps the keyboard; a press on the buttons is left to them.
    if (!ImGui::IsAnyItemActive() && !ImGui::IsAnyMouseDown()) ImGui::SetKeyboardFocusHere();
    const float rows_h = ImGui::GetTextLineHeight() * 6 + ImGui::GetStyle().FramePadding.y * 2;
    const bool was_empty = text.empty();
    // ImGui's size includes the terminating zero, which capacity() leaves out.
    ImGui::InputTextMultiline(
        "##comment", text.data(), text.capacity() + 1, ImVec2(-FLT_MIN, rows_h),
        ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackCharFilter,
        composer_callback, &field);
    // Asks for empty both before and after the field ran, so the hint is not drawn over a text
    // that changed in this frame.
    if (ImGui::IsItemVisible() && was_empty && text.empty()) {
        const ImVec2 p = ImGui::GetItemRectMin();
        const ImGuiStyle& style = ImGui::GetStyle();
        ImGui::GetWindowDrawList()->AddText(ImVec2(p.x + style.FramePadding.x, p.y + style.FramePadding.y),
                                            ui::weak_color(), "Write a comment\xE2\x80\xA6");
    }
    if (ui::FrameRecord* rec = ui::recorder()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        rec->widgets.push_back({"field", "", "##comment", {a.x, a.y, b.x, b.y}, true});
        rec->texts.push_back(text.empty() ? std::string("Write a comment\xE2\x80\xA6") : clip_text(text));
    }
    // A text of nothing but white space cannot be placed, by Enter or by the button.
    const bool placeable = !core::unicode::trim_view(text).empty();
    if (enter && !shift && placeable) r.place = true;

    const std::string counter = std::to_string(core::unicode::code_point_count(text)) + "/" +
                                std::to_string(kCommentLimit);
    ImGui::AlignTextToFramePadding();
    ui::text(counter, true);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float place_w = ImGui::CalcTextSize("Place comment").x + 2 * style.FramePadding.x;
    const float cancel_w = ImGui::CalcTextSize("Cancel").x + 2 * style.FramePadding.x;
    // Sets the two buttons against the right edge: with an edge at 450, widths of 100 and 60 and a
    // spacing of 8, Cancel starts at 282. The max keeps a narrow window from pushing it left of
    // the cursor.
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - place_w - cancel_w - style.ItemSpacing.x,
                             ImGui::GetCursorPosX()));
    if (ui::button("Cancel")) r.cancel = true;
    ImGui::SameLine();
    if (ui::button("Place comment", ImVec2(0, 0), placeable)) r.place = true;
    if (escape) r.cancel = true;
    return r;
}

// Place wins when both flags are set, as when Enter and Escape arrive in one frame. The trimmed
// copy is taken before the reset destroys the text.
void apply_composer(Viewer& viewer, const ComposerResult& r) {
    if (r.place && viewer.composing_comment) {
        viewer.comment_to_place = core::unicode::trim(*viewer.composing_comment);
        viewer.composing_comment.reset();
        viewer.redraw = 1;
    } else if (r.cancel) {
        viewer.composing_comment.reset();
        viewer.redraw = 1;
    }
}

void comment_window(Viewer& viewer, bool enter, bool shift, bool escape) {
    if (!viewer.composing_comment) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(460, 0), ImGuiCond_Appearing);
    ComposerResult r;
    // Begin gives false when the contents need no drawing; r then keeps its defaults. End is owed
    // either way.
    if (ImGui::Begin("Add comment", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area("Add comment", p, ImVec2(p.x + s.x, p.y + s.y));
        r = comment_composer(*viewer.composing_comment, enter, shift, escape);
    }
    ImGui::End();
    // Comes last because it may destroy the string that comment_composer was given by reference.
    apply_composer(viewer, r);
}

}  // namespace kivoro::app
