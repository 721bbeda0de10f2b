// Entry point of velmora-flasher. Helper mode runs here with only the card-writing code linked;
// GUI mode loads the GUI module embedded in it, so the privileged helper never maps GTK or WebKit.
#include <cstdio>
#include <string_view>

#include <flasher_ops/helper/flash_helper.hpp>
#include <flasher_ops/helper/helper_args.hpp>

#include "launcher/argument_text.hpp"
#include "launcher/gui_loader.hpp"

int main(int argc, char** argv) {
  // Helper mode is chosen before anything of the GUI exists. The arguments are read as text
  // up to the helper flag, so one before it that is not UTF-8 ends the start-up either way.
  if (flasher_ops::helper::is_flash_helper_invocation(argc, argv)) {
    int flag = 0;
    while (argv[flag] == nullptr || std::string_view(argv[flag]) != flasher_ops::helper::kFlashHelperFlag) {
      ++flag;
    }
    int bad = 0;
    if (!velmora_flasher::launcher::arguments_are_text(flag, argv, &bad)) {
      std::fprintf(stderr, "Command-line argument %d is not valid UTF-8 text\n", bad);
      return 101;
    }
    return flasher_ops::helper::run_flash_helper(argc, argv);
  }
  return velmora_flasher::launcher::run_gui_module(argc, argv);
}
