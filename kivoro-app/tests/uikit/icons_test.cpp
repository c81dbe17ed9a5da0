// The icons: the Lanczos-3 resize, the embedded images, the texture cache's
// pixel sizes, and icon_image / icon_button as drawn widgets (clicks,
// disabled state, text icons, the drawn icons' shapes).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>

#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/lanczos.hpp"
#include "kivoro/os/threads.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {

TEST(Lanczos3, KernelAndFlatPictures) {
    EXPECT_DOUBLE_EQ(lanczos3(0.0), 1.0);
    for (double x : {1.0, 2.0, -1.0, 3.0, 4.5}) EXPECT_NEAR(lanczos3(x), 0.0, 1e-12) << x;
    EXPECT_LT(lanczos3(1.5), 0.0);  // the negative lobe that sharpens
    // A flat colour stays flat through any change of size, either way.
    std::vector<uint8_t> flat(7 * 5 * 4);
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 200, flat[i + 1] = 100, flat[i + 2] = 50, flat[i + 3] = 180;
    }
    for (auto [w, h] : {std::pair{3u, 2u}, {16u, 11u}, {7u, 5u}, {1u, 1u}}) {
        const auto out = resize_lanczos3(flat.data(), 7, 5, w, h);
        ASSERT_EQ(out.size(), size_t{w} * h * 4);
        for (size_t i = 0; i < out.size(); i += 4) {
            EXPECT_NEAR(out[i], 200, 1);
            EXPECT_NEAR(out[i + 3], 180, 1);
        }
    }
    EXPECT_TRUE(resize_lanczos3(flat.data(), 7, 5, 0, 3).empty());
}

TEST(Lanczos3, TransparentPixelsLendNoColourAndCoverageIsKept) {
    // Left half opaque red, right half fully transparent green.
    const uint32_t n = 64;
    std::vector<uint8_t> src(n * n * 4, 0);
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            uint8_t* p = &src[(y * n + x) * 4];
            if (x < n / 2) p[0] = 255, p[3] = 255;
            else p[1] = 255;
        }
    const auto out = resize_lanczos3(src.data(), n, n, 24, 24);
    double alpha = 0;
    for (size_t i = 0; i < out.size(); i += 4) {
        alpha += out[i + 3];
        if (out[i + 3] > 8) { EXPECT_LT(out[i + 1], 8) << "green bled in at " << i / 4; }
    }
    EXPECT_NEAR(alpha / (24 * 24 * 255.0), 0.5, 0.01);
}

TEST(AppIcons, SixteenEmbeddedImagesAtTheirIndices) {
    std::vector<int> images;
    for (int i = 0; i < kIconCount; ++i)
        if (icon_is_image(i)) images.push_back(i);
    EXPECT_EQ(images, (std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8, 14, 15, 16, 17, 18, 19, 20, 21}));
    EXPECT_FALSE(icon_is_image(-1));
    EXPECT_FALSE(icon_is_image(kIconCount));
    EXPECT_TRUE(embedded_icon_png(3).empty());
    for (int i : images) {
        const auto full = icon_pixels(i, 256);
        ASSERT_TRUE(full) << i;
        // White pictures with some coverage, resized to any cached size.
        const auto small = icon_pixels(i, 48);
        ASSERT_TRUE(small && small->size() == 48u * 48 * 4) << i;
        uint64_t covered = 0;
        for (size_t p = 0; p < small->size(); p += 4) covered += (*small)[p + 3] > 128;
        EXPECT_GT(covered, 48u * 48 / 20) << i;
    }
    EXPECT_FALSE(icon_pixels(9, 48));
}

struct FakeSink {
    std::vector<std::pair<std::string, uint32_t>> uploads;
    TextureSink sink() {
        return [this](std::string_view name, uint32_t w, uint32_t h, const uint8_t*) {
            EXPECT_EQ(w, h);
            uploads.emplace_back(std::string(name), w);
            auto t = std::make_shared<GuiTexture>();
            t->id = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(uploads.size()));
            return t;
        };
    }
};

TEST(AppIcons, CachedPerIconAndPixelSizeFromThePointsAndThePixelsPerPoint) {
    testing::PanelDriver ui;
    FakeSink fake;
    icon_cache().set_sink(fake.sink());
    float ppp = 1.5f;
    ui.body = [&] {
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(ppp, ppp);
        paint_icon(ImGui::GetWindowDrawList(), 7, ImVec2(10, 10), ImVec2(42, 42), IM_COL32_WHITE);
    };
    ui.frames(3);
    EXPECT_TRUE(icon_cache().holds(7, 48));
    ppp = 0.25f;
    ui.frame();
    EXPECT_TRUE(icon_cache().holds(7, 12));  // the lower bound
    EXPECT_EQ(fake.uploads,
              (std::vector<std::pair<std::string, uint32_t>>{{"kivoro_icon_7_48", 48}, {"kivoro_icon_7_12", 12}}));
    // Drawn icons make no texture.
    ui.body = [&] { paint_icon(ImGui::GetWindowDrawList(), 12, ImVec2(0, 0), ImVec2(40, 40), IM_COL32_WHITE); };
    ui.frame();
    EXPECT_EQ(icon_cache().size(), 2u);
}

TEST(AppIcons, IconButtonsClickWhenEnabledAndIconImagesDisabledDoNot) {
    testing::PanelDriver ui;
    FakeSink fake;
    icon_cache().set_sink(fake.sink());
    int search = 0, disabled = 0;
    IconResponse text_icon;
    ui.body = [&] {
        if (icon_button(IconId::SearchModel, false, "Search model", "Find parts by name")) ++search;
        ImGui::SameLine();
        if (icon_image(IconId::Document, false, false, 32, 30, "Document").clicked) ++disabled;
        ImGui::SameLine();
        text_icon = icon_image("AB", true, true, 48, 48);
    };
    ui.frame();
    const ui::RecordedWidget* b = ui.find("Search model");
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->rect[2] - b->rect[0], 32);
    EXPECT_FLOAT_EQ(b->rect[3] - b->rect[1], 30);
    EXPECT_EQ(ui.tip("Search model"), "Find parts by name");
    ASSERT_TRUE(ui.click("Search model"));
    EXPECT_EQ(search, 1);
    const ui::RecordedWidget* d = ui.find("Document");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->enabled);
    ui.click_at(ImVec2((d->rect[0] + d->rect[2]) / 2, (d->rect[1] + d->rect[3]) / 2));
    EXPECT_EQ(disabled, 0);
    // A text icon is drawn as its text and recorded under it.
    EXPECT_TRUE(ui.record().has_text("AB"));
    EXPECT_TRUE(ui.find("AB"));
    EXPECT_FLOAT_EQ(text_icon.max.x - text_icon.min.x, 48);
}

TEST(AppIcons, ClearDimensionsIsTheDimensionIconCrossedOutTwice) {
    testing::PanelDriver ui;
    FakeSink fake;
    icon_cache().set_sink(fake.sink());
    ImDrawList* list = nullptr;
    int before = 0;
    ui.body = [&] {
        list = ImGui::GetWindowDrawList();
        before = list->CmdBuffer.Size;
        paint_icon(list, 3, ImVec2(0, 0), ImVec2(100, 100), IM_COL32_WHITE);
    };
    ui.frame();
    // The dimension image is drawn at 78 % of the size, centred.
    EXPECT_TRUE(icon_cache().holds(2, 78));
    ASSERT_GT(list->CmdBuffer.Size, before);
}

// The tool bar drawn whole (every built-in icon on an icon_button at one
// pixel per point): each texture's name and pixels.
std::map<std::string, std::vector<uint8_t>> tool_bar_uploads(testing::PanelDriver& ui) {
    std::map<std::string, std::vector<uint8_t>> uploads;
    icon_cache().set_sink([&](std::string_view name, uint32_t w, uint32_t h, const uint8_t* rgba) {
        uploads[std::string(name)].assign(rgba, rgba + size_t{w} * h * 4);
        auto t = std::make_shared<GuiTexture>();
        t->id = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(uploads.size()));
        return t;
    });
    ui.body = [&] {
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1, 1);
        for (int i = 0; i < kIconCount; ++i) {
            if (i % 4 != 0) ImGui::SameLine();  // rows of four, all within the panel
            (void)icon_button(static_cast<IconId>(i), false, "icon " + std::to_string(i), "");
        }
    };
    ui.frame();
    return uploads;
}

// The pictures made ahead are those the tool bar draws, byte for byte those
// the cache would make itself, and each is handed over once; with no thread
// to make them the cache makes the same pictures itself.
TEST(AppIcons, PicturesMadeAheadAreTheToolBarsOwn) {
    const auto pictures = button_icon_pictures(kIconButtonWidth, kIconButtonHeight, 1.0f);
    std::map<std::string, std::vector<uint8_t>> made_here;
    {
        testing::PanelDriver ui;
        made_here = tool_bar_uploads(ui);
    }
    ASSERT_EQ(made_here.size(), pictures.size());
    for (const bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "made ahead" : "no thread to make them");
        if (!threads) os::set_thread_start_failure_for_tests("no threads here");
        auto ahead = std::make_unique<IconsAhead>(pictures);
        os::set_thread_start_failure_for_tests("");
        IconsAhead* held = ahead.get();
        testing::PanelDriver ui;
        icon_cache().use_ahead(std::move(ahead));
        EXPECT_EQ(tool_bar_uploads(ui), made_here);
        // Every picture made ahead was taken by the cache, none twice.
        for (const auto& [index, pixels] : pictures) EXPECT_FALSE(held->take(index, pixels)) << index << " " << pixels;
    }
}

}  // namespace
}  // namespace kivoro::app
