// Entry point of velmora-flasher.
#include <flasher_ops/helper/flash_helper.hpp>
#include <flasher_ops/helper/helper_args.hpp>

#include "startup/startup.hpp"

int main(int argc, char** argv) {
  // Helper mode is chosen before anything of the GUI exists.
  if (flasher_ops::helper::is_flash_helper_invocation(argc, argv)) {
    return flasher_ops::helper::run_flash_helper(argc, argv);
  }
  return velmora_flasher::startup::run_gui(argc, argv);
}
