// Choosing the first-boot format, and adding the first-run parameters to the kernel command line.
#include <string>

#include "first_boot_values.hpp"
#include "flasher_core/provision/first_boot.hpp"
#include "flasher_core/provision/text_helpers.hpp"

namespace flasher_core::provision {

// Picks the first-boot format and extends the kernel command line. A record with nothing to write
// yields no files, and the command-line suffix accompanies the script only in the FirstRun format.
FirstBootFiles render_first_boot_files(const ProvisionConfig& config) {
  if (nothing_to_write(config)) return std::nullopt;
  if (config.init_format == InitFormat::FirstRun) {
    return FirstRunFiles{render_first_run_script(config), std::string(firstrun_cmdline_suffix)};
  }
  return render_cloud_init_files(config);
}

std::optional<std::string> cmdline_with_suffix(std::string_view current, std::string_view suffix) {
  const std::string trimmed = trim(suffix);
  // Nullopt means leave the file as it is; finding the trimmed suffix already present keeps a
  // repeated run from adding it twice.
  if (trimmed.empty() || current.find(trimmed) != std::string_view::npos) return std::nullopt;
  // The kernel command line is one line, so "a b\n" plus " c" must give "a b c".
  while (!current.empty() && (current.back() == '\n' || current.back() == '\r')) {
    current.remove_suffix(1);
  }
  std::string text(current);
  text += suffix;
  return text;
}

}  // namespace flasher_core::provision
