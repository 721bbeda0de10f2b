// cmdline.txt on the boot partition: read it, add the first-run parameters, write it back whole.
#include "flasher_core/provision/cmdline.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "flasher_core/provision/first_boot.hpp"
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
    auto got = file.read(buffer);
    if (!got) return platform::fail("read cmdline.txt", got.error());
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (auto closed = file.close(); !closed) return platform::fail("read cmdline.txt", closed.error());
  if (!platform::utf8::is_valid(text)) return platform::fail("read cmdline.txt", "stream did not contain valid UTF-8");
  return text;
}

}  // namespace

platform::Status append_firstrun_to_cmdline(platform::fat::Directory& root, std::string_view suffix) {
  auto current = read_current(root);
  if (!current) return std::unexpected(current.error());
  const auto text = cmdline_with_suffix(*current, suffix);
  if (!text) return {};

  auto file = root.create_file(kName);
  if (!file) return platform::fail("create cmdline.txt", file.error());
  if (auto truncated = file->truncate(0); !truncated) {
    return platform::fail("truncate cmdline.txt", truncated.error());
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto written = file->write_all(bytes); !written) {
    return platform::fail("write cmdline.txt", written.error());
  }
  // close() brings the directory entry's size up to date; without it the file reads short.
  if (auto closed = file->close(); !closed) return platform::fail("write cmdline.txt", closed.error());
  return {};
}

}  // namespace flasher_core::provision
