// The fixed table of the 28 supported boards, and the look-up of one by id.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform_core/result.hpp"

namespace flasher_ops::devices {

struct Board {
  std::string_view id;
  std::string_view name;
  std::string_view maker;
  std::string_view detail;
  std::string_view image_key;  // path segment of the board's release index; never sent out
  bool builtin_wifi;
  bool beta;
  bool tested;
};

extern const std::array<Board, 28> BOARD_CATALOGUE;

// {"id","name","maker","detail","builtinWifi","beta","tested"}: no image key.
nlohmann::ordered_json to_json(const Board& board);

// The list_boards command: every row in table order.
nlohmann::ordered_json list_boards();

// A null id stands for "rpi"; ids match exactly. "Unknown board: {} (expected a|b|...)".
platform::Result<Board> find_board(std::optional<std::string_view> id);

}  // namespace flasher_ops::devices
