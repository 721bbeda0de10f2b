// Names of the provisioning enumerations.
#include "flasher_core/provision/records.hpp"

namespace flasher_core::provision {

std::string_view to_string(SshMode mode) { return ssh_mode_names[static_cast<std::size_t>(mode)]; }

std::string_view to_string(InitFormat format) {
  return init_format_names[static_cast<std::size_t>(format)];
}

}  // namespace flasher_core::provision
