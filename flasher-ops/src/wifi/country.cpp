// The country guess from the locale variables.
#include "flasher_ops/wifi/country.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform_utf8/utf8.hpp"

namespace flasher_ops::wifi {
namespace {

// The returned view points into the environment itself, so it is good only until that variable
// changes. An unset variable and one that is not valid UTF-8 both give nothing.
std::optional<std::string_view> usable_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::utf8::is_valid(value)) return std::nullopt;
  return std::string_view(value);
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::string> country_from_locale() {
  // LANG decides whenever it is usable, even when empty; LC_ALL only stands in for it.
  auto locale = usable_variable("LANG");
  if (!locale) locale = usable_variable("LC_ALL");
  if (!locale) return std::nullopt;
  // Encoding and modifier are cut off, so "de_DE.UTF-8@euro" leaves "de_DE". Without a '.' or '@',
  // find gives npos and substr keeps the whole text.
  std::string_view text = locale->substr(0, locale->find('.'));
  text = text.substr(0, text.find('@'));

  std::vector<std::string_view> pieces;
  while (true) {
    const auto cut = text.find_first_of("_-");
    std::string_view piece = text.substr(0, cut);
    if (!piece.empty()) pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  // A lone piece such as "C" or "de" names no country. Otherwise the last piece decides, so
  // "zh_Hant_TW" gives "TW".
  if (pieces.size() < 2) return std::nullopt;
  const std::string_view last = pieces.back();
  if (last.size() != 2 || !ascii_letter(last[0]) || !ascii_letter(last[1])) return std::nullopt;
  std::string country(last);
  for (char& c : country) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return country;
}

}  // namespace flasher_ops::wifi
