// The files with which a drone configures itself on its first boot: the first-run script with
// its kernel command-line parameters, or cloud-init's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "flasher_core/provision/boot_file.hpp"
#include "flasher_core/provision/records.hpp"

namespace flasher_core::provision {

// Appended to cmdline.txt: systemd runs the script once, then reboots.
inline constexpr std::string_view firstrun_cmdline_suffix =
    " systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot "
    "systemd.unit=kernel-command-line.target";

// The script that installs the operator's SSH key on the drone (both formats embed it).
std::string_view key_install_script();

// Absent when the record asks for nothing; otherwise the files of its init_format.
FirstBootFiles render_first_boot_files(const ProvisionConfig& config);

// The two formats on their own, whatever the nothing-to-write rule says.
BootFile render_first_run_script(const ProvisionConfig& config);
CloudInitFiles render_cloud_init_files(const ProvisionConfig& config);

// What cmdline.txt must hold after the suffix is added, or absent when it must stay as it is
// (the suffix is blank, or the text holds it already).
std::optional<std::string> cmdline_with_suffix(std::string_view current, std::string_view suffix);

}  // namespace flasher_core::provision
