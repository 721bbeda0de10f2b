// Command-line lookup of the flash helper.
#include <flasher_ops/helper/helper_args.hpp>

#include <algorithm>
#include <string_view>

namespace flasher_ops::helper {
namespace {

// Over every argument, the program path at index 0 included, as --no-verify is looked up.
std::optional<std::string> value_of(std::span<const std::string> args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  // A flag that is the last argument has no value and counts as absent: with {"helper",
  // "--device"} the result is nullopt. If a flag is repeated, the first one wins.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace

// Device, image, progress file and provision file are mandatory, and one missing value fails the
// whole parse. The ready file may be absent, and arguments not looked up here are ignored.
std::optional<FlashHelperArgs> parse_flash_helper_args(std::span<const std::string> args) {
  auto device = value_of(args, "--device");
  auto image = value_of(args, "--image");
  auto progress = value_of(args, "--progress-file");
  auto provision = value_of(args, "--provision-file");
  // Must come before the moves below, which dereference all four optionals.
  if (!device || !image || !progress || !provision) return std::nullopt;
  FlashHelperArgs out;
  out.device = std::move(*device);
  out.image = std::move(*image);
  out.progress_file = std::move(*progress);
  out.provision_file = std::move(*provision);
  out.image_ready_file = value_of(args, "--image-ready-file");
  out.no_verify = std::find(args.begin(), args.end(), "--no-verify") != args.end();
  return out;
}

bool is_flash_helper_invocation(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == kFlashHelperFlag) return true;
  }
  return false;
}

std::vector<std::string> collect_args(int argc, const char* const* argv) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  // A null entry becomes an empty string, so each index in the result still matches its index in
  // argv.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace flasher_ops::helper
