// The files the card carries in the root of its boot partition for the drone's first boot.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace flasher_core::provision {

// One file for the root directory of the boot partition: a plain name (no directories) and
// its exact bytes.
struct BootFile {
  std::string name;
  std::string contents;

  bool operator==(const BootFile&) const = default;
};

// A first-boot script started by systemd through parameters appended to cmdline.txt.
struct FirstRunFiles {
  BootFile script;
  std::string cmdline_suffix;

  bool operator==(const FirstRunFiles&) const = default;
};

// cloud-init's files, written in list order.
struct CloudInitFiles {
  std::vector<BootFile> files;

  bool operator==(const CloudInitFiles&) const = default;
};

// Absent when the record asks for nothing at first boot.
using FirstBootFiles = std::optional<std::variant<FirstRunFiles, CloudInitFiles>>;

}  // namespace flasher_core::provision
