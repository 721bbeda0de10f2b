// Construction and lookup of parsed JSON values.
#include "platform_json/value.hpp"

namespace platform::json {

Value Value::null(Position at) {
  Value v;
  v.at_ = v.end_ = at;
  return v;
}

Value Value::boolean(bool b, Position at) {
  Value v;
  v.data_ = b;
  v.at_ = v.end_ = at;
  return v;
}

Value Value::number(Number n, Position at) {
  Value v;
  v.data_ = std::move(n);
  v.at_ = v.end_ = at;
  return v;
}

Value Value::string(std::string s, Position at) {
  Value v;
  v.data_ = std::move(s);
  v.at_ = v.end_ = at;
  return v;
}

Value Value::array(Array items, Position at) {
  Value v;
  v.data_ = std::move(items);
  v.at_ = v.end_ = at;
  return v;
}

Value Value::object(Object members, Position at) {
  Value v;
  v.data_ = std::move(members);
  v.at_ = v.end_ = at;
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace platform::json
