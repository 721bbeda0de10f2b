// The application context: fixed values, the icon, and the embedded front end.
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/window_icon.hpp"
#include "velmora_ui_assets/ui_assets.hpp"

using namespace velmora_flasher;

// Pins the values the application is built from: its names, version, single window and update
// endpoint, then the drawn icon, then the embedded pages. The tests share no state and open no
// window; each asks for its object and inspects it. Sizes are asserted before anything is indexed,
// so a wrong size ends the test instead of reading out of bounds.
TEST(AppContext, DescribesTheApplicationAndItsOneWindow) {
  auto ctx = context::create_context(ui_assets::embedded_assets());
  EXPECT_EQ(ctx.product_name, "Velmora Flasher");
  EXPECT_EQ(ctx.version, "0.3.10");
  EXPECT_EQ(ctx.identifier, "one.velmora.flasher");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Velmora Flasher");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 680);
  ASSERT_TRUE(w.min_size);
  // The outer parentheses are needed: braces do not shield a comma from the macro's argument list.
  EXPECT_EQ(*w.min_size, (std::pair{900, 620}));
  EXPECT_TRUE(w.dark);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(ctx.channel_windows, std::vector<std::string>{"main"});
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/flasher/latest.json"));
}

TEST(AppContext, TheWindowIconIsTheDrawnLogo) {
  auto icon = context::draw_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 × 32 pixels of four bytes each, in the order red, green, blue, alpha.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows run from the top, so px(16, 27) starts at byte (27 * 32 + 16) * 4 = 3520.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "soft corners are transparent";
  EXPECT_EQ(px(16, 27)[3], 255);
  EXPECT_GT(px(16, 27)[0], 200) << "the ring is amber below the centre";
  EXPECT_LT(px(16, 27)[2], 100);
  EXPECT_GT(px(16, 5)[2], 200) << "the dot in the ring's gap is blue";
  EXPECT_GT(px(16, 16)[0], 240) << "the bolt in the middle is white";
  EXPECT_GT(px(16, 16)[2], 240);
  EXPECT_LT(px(2, 16)[0], 60) << "the square is dark";
}

TEST(AppContext, TheEmbeddedFrontEndHasItsPageAndDecodesEveryAsset) {
  auto assets = ui_assets::embedded_assets();
  ASSERT_TRUE(assets.compressed("/index.html"));
  auto page = platform::webview::brotli_decompress(*assets.compressed("/index.html"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);
  EXPECT_NE(page->find("<title>Velmora Flasher</title>"), std::string::npos);
  std::size_t total = 0;
  for (const auto& [key, bytes] : assets.entries()) {
    EXPECT_TRUE(key.starts_with("/")) << key;
    auto body = platform::webview::brotli_decompress(bytes);
    ASSERT_TRUE(body) << key << ": " << body.error();
    total += body->size();
  }
  // The sum of the unpacked sizes must match the recorded total, so a missing or shortened asset
  // shows even when the others decode.
  EXPECT_EQ(total, ui_assets::embedded_content_bytes());
}
