// Customising an image file in place: the same boot-partition steps as on a card, with the
// file's own first megabyte as the image head.
#include <flasher_core/engine/customize_image_file.hpp>

#include <algorithm>
#include <vector>

#include <flasher_core/engine/image_writer.hpp>
#include <platform_core/try.hpp>

namespace flasher_core::engine {

platform::Result<std::optional<velmorad::VelmoradOutcome>> customize_image_file(
    device::CardDevice& target, const provision::ProvisionConfig& config,
    const BootPartitionSteps& steps) {
  if (auto r = target.seek(device::SeekFrom::start(0)); !r) {
    return platform::fail("seek to image start", r.error());
  }
  std::vector<std::uint8_t> buffer(kChunkSize, 0);
  auto n = read_up_to(target, buffer);
  if (!n) return platform::fail("read image", n.error());
  std::span<std::uint8_t> head(buffer.data(), *n);
  const std::vector<std::uint8_t> original(head.begin(), head.end());

  if (steps.customize) {
    TRY(steps.customize(target, head, config));
  }
  std::optional<velmorad::VelmoradOutcome> outcome;
  if (config.velmorad) {
    if (!steps.install_velmorad) {
      outcome = velmorad::VelmoradOutcome::skipped("this build cannot install velmorad on the card");
    } else {
      auto installed = steps.install_velmorad(target, head, *config.velmorad);
      if (!installed) return std::unexpected(installed.error());
      outcome = std::move(*installed);
    }
  }

  // The steps collect changes to the first megabyte in the head (on a card it is written
  // last); a file has no later write, so such changes go back here.
  if (!std::equal(head.begin(), head.end(), original.begin())) {
    if (auto r = target.seek(device::SeekFrom::start(0)); !r) {
      return platform::fail("seek to image start", r.error());
    }
    if (auto r = target.write_all(head); !r) return platform::fail("write image head", r.error());
    if (auto r = target.sync(); !r) return platform::fail("sync image head", r.error());
  }
  return outcome;
}

}  // namespace flasher_core::engine
