// The board catalogue. Board and chip makers named here are outside parties; their names are
// data shown to the operator.
#include "flasher_ops/devices/boards.hpp"

#include <string>

#include <fmt/format.h>

namespace flasher_ops::devices {

// Holds the fixed list of supported boards and answers two questions about it: what to show, and
// which entry an id names. The table is the only state and is constant, so the functions can be
// called in any order. list_boards passes each row through to_json for display, while find_board
// compares ids and hands back the whole row, including the one text that to_json leaves out. Ids
// must stay unique because the first match wins; that other text may repeat, as "radxa-zero3" does
// for two boards. The array size has to change with the number of rows.
const std::array<Board, 28> BOARD_CATALOGUE = {
    Board{"rpi", "Raspberry Pi", "Raspberry Pi", "Pi 3, 4, 5 and Zero 2 W", "lite", true, false, true},
    Board{"orangepi5", "Orange Pi 5", "Orange Pi", "Rockchip RK3588S", "orangepi5", false, true, false},
    Board{"orangepi5-plus", "Orange Pi 5 Plus", "Orange Pi", "Rockchip RK3588", "orangepi5-plus", false, true, false},
    Board{"orangepi5pro", "Orange Pi 5 Pro", "Orange Pi", "Rockchip RK3588S", "orangepi5pro", true, true, false},
    Board{"orangepi5-max", "Orange Pi 5 Max", "Orange Pi", "Rockchip RK3588", "orangepi5-max", true, true, false},
    Board{"orangepi5-ultra", "Orange Pi 5 Ultra", "Orange Pi", "Rockchip RK3588", "orangepi5-ultra", true, true, false},
    Board{"orangepi3b", "Orange Pi 3B", "Orange Pi", "Rockchip RK3566", "orangepi3b", true, true, false},
    Board{"rock-5a", "Radxa ROCK 5A", "Radxa", "Rockchip RK3588S", "rock-5a", false, true, false},
    Board{"rock-5b", "Radxa ROCK 5B", "Radxa", "Rockchip RK3588", "rock-5b", false, true, false},
    Board{"rock-5b-plus", "Radxa ROCK 5B+", "Radxa", "Rockchip RK3588", "rock-5b-plus", true, true, false},
    Board{"rock-5c", "Radxa ROCK 5C", "Radxa", "Rockchip RK3588S", "rock-5c", true, true, false},
    Board{"rock-5t", "Radxa ROCK 5T", "Radxa", "Rockchip RK3588", "rock-5t", false, true, false},
    Board{"rock-5-itx", "Radxa ROCK 5 ITX", "Radxa", "Rockchip RK3588", "rock-5-itx", false, true, false},
    Board{"rock-3a", "Radxa ROCK 3A", "Radxa", "Rockchip RK3568", "rock-3a", false, true, false},
    Board{"rock-3c", "Radxa ROCK 3C", "Radxa", "Rockchip RK3566", "rock-3c", true, true, false},
    Board{"radxa-zero3w", "Radxa ZERO 3W", "Radxa", "Rockchip RK3566", "radxa-zero3", true, true, true},
    Board{"radxa-zero3e", "Radxa ZERO 3E", "Radxa", "Rockchip RK3566", "radxa-zero3", false, true, false},
    Board{"radxa-e52c", "Radxa E52C", "Radxa", "Rockchip RK3582", "radxa-e52c", false, true, false},
    Board{"radxa-e25", "Radxa E25", "Radxa", "Rockchip RK3568", "radxa-e25", false, true, false},
    Board{"bananapim7", "Banana Pi BPI-M7", "Banana Pi", "Rockchip RK3588", "bananapim7", true, true, false},
    Board{"bananapir2pro", "Banana Pi BPI-R2 Pro", "Banana Pi", "Rockchip RK3568", "bananapir2pro", false, true, false},
    Board{"bananapim5", "Banana Pi BPI-M5", "Banana Pi", "Amlogic S905X3", "bananapim5", false, true, false},
    Board{"bananapim2pro", "Banana Pi BPI-M2 Pro", "Banana Pi", "Amlogic S905X3", "bananapim2pro", true, true, false},
    Board{"bananapim2s", "Banana Pi BPI-M2S", "Banana Pi", "Amlogic A311D", "bananapim2s", false, true, false},
    Board{"bananapicm4io", "Banana Pi BPI-CM4 + IO board", "Banana Pi", "Amlogic A311D", "bananapicm4io", false, true, false},
    Board{"bananapim4zero", "Banana Pi BPI-M4 Zero", "Banana Pi", "Allwinner H618", "bananapim4zero", true, true, false},
    Board{"bananapim4berry", "Banana Pi BPI-M4 Berry", "Banana Pi", "Allwinner H618", "bananapim4berry", true, true, false},
    Board{"bananapim64", "Banana Pi BPI-M64", "Banana Pi", "Allwinner A64", "bananapim64", true, true, false},
};

// The ordered JSON type keeps the keys in the order they are assigned here. The row's fifth text,
// such as "lite" for "rpi", is not sent, so code that needs it has to take the Board from
// find_board.
nlohmann::ordered_json to_json(const Board& board) {
  nlohmann::ordered_json json;
  json["id"] = board.id;
  json["name"] = board.name;
  json["maker"] = board.maker;
  json["detail"] = board.detail;
  json["builtinWifi"] = board.builtin_wifi;
  json["beta"] = board.beta;
  json["tested"] = board.tested;
  return json;
}

// Starting from an explicit array means the result is a JSON array even with no rows, where a
// default value would be null. Entries keep the order of the table.
nlohmann::ordered_json list_boards() {
  auto list = nlohmann::ordered_json::array();
  for (const auto& board : BOARD_CATALOGUE) list.push_back(to_json(board));
  return list;
}

// An absent id selects "rpi", but an id that is present is compared exactly as given: "RPI" or an
// empty text matches no row and ends in the error. The match is returned as a Board by value.
platform::Result<Board> find_board(std::optional<std::string_view> id) {
  const std::string_view wanted = id.value_or("rpi");
  for (const auto& board : BOARD_CATALOGUE) {
    if (board.id == wanted) return board;
  }
  // Built only after the search has failed, and from the table itself, so the message follows any
  // change to the rows. It begins "rpi|orangepi5|orangepi5-plus".
  std::string expected;
  for (const auto& board : BOARD_CATALOGUE) {
    if (!expected.empty()) expected += '|';
    expected += board.id;
  }
  return platform::fail(fmt::format("Unknown board: {} (expected {})", wanted, expected));
}

}  // namespace flasher_ops::devices
