// JSON writing conventions: invalid UTF-8 from hub or document texts is replaced, never thrown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kolm {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends a member whose key the object does not hold yet (keys taken from a map, say) without
// the search `object[key]` makes: an ordered object looks its keys up one by one.
inline void AppendNewMember(OrderedJson& object, std::string key, OrderedJson value) {
  if (!object.is_object()) object = OrderedJson::object();
  auto& members = object.get_ref<OrderedJson::object_t&>();
  static_cast<OrderedJson::object_t::Container&>(members).emplace_back(std::move(key),
                                                                       std::move(value));
}

// Compact text, as API answers use it (without the final line feed).
template <class J>
std::string DumpCompact(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Two-space indentation and one final line feed, as the saved files use it.
template <class J>
std::string DumpFile(const J& j) {
  return j.dump(2, ' ', false, J::error_handler_t::replace) + "\n";
}

}  // namespace kolm
