// The percent-encode sets of URL parsing.
#pragma once

#include <string>
#include <string_view>

namespace platform::url::detail {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Appends `input` to `out`, writing each byte of the set as %XX (upper-case hex).
void percent_encode(std::string& out, std::string_view input, EncodeSet set);

// Bytes of "%XX" sequences decoded; other bytes as they are.
std::string percent_decode(std::string_view input);

}  // namespace platform::url::detail
