// cmdline.txt on the boot partition: read it, add the first-run parameters, write it back whole.
#include "flasher_core/provision/cmdline.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "flasher_core/provision/first_boot.hpp"
#include "platform_core/try.hpp"
#include "platform_utf8/utf8.hpp"

namespace flasher_core::provision {
namespace {

constexpr std::string_view kName = "cmdline.txt";

// The current text of cmdline.txt; a file that can't be opened counts as empty.
platform::Result<std::string> read_current(platform::fat::Directory& root) {
  auto opened = root.open_file(kName);
  if (!opened || !*opened) return std::string();
  platform::fat::File& file = **opened;
  std::string text;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto got = TRY_STEP("read cmdline.txt", file.read(buffer));
    if (got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
  TRY_STEP("read cmdline.txt", file.close());
  if (!platform::utf8::is_valid(text)) return platform::fail("read cmdline.txt", "stream did not contain valid UTF-8");
  return text;
}

}  // namespace

platform::Status append_firstrun_to_cmdline(platform::fat::Directory& root, std::string_view suffix) {
  auto current = TRY(read_current(root));
  const auto text = cmdline_with_suffix(current, suffix);
  if (!text) return {};

  auto file = TRY_STEP("create cmdline.txt", root.create_file(kName));
  TRY_STEP("truncate cmdline.txt", file.truncate(0));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  TRY_STEP("write cmdline.txt", file.write_all(bytes));
  // close() brings the directory entry's size up to date; without it the file reads short.
  TRY_STEP("write cmdline.txt", file.close());
  return {};
}

}  // namespace flasher_core::provision
