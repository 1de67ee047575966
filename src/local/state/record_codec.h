// Records of connections.json and of the API in their exact text form: a table per record lists
// its members in writing order, and reading and writing both follow it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace kolm::local {

// How a member is written: always, only when it holds something, or never (a secret, which
// lives in the credential store).
enum class Write { kAlways, kWhenSet, kNever };
inline constexpr Write kSet = Write::kWhenSet;
inline constexpr Write kSecret = Write::kNever;

// One member of a record: its JSON key, where it lives in the record, and how it is written.
template <class R>
struct Member {
  const char* key;
  std::variant<std::string R::*, bool R::*, int R::*, uint64_t R::*> field;
  Write write = Write::kAlways;
};

// Reads the members of the table; throws FieldError for a member of the wrong type.
template <class R, size_t N>
R DecodeRecord(const Json& j, const Member<R> (&members)[N]) {
  FieldReader r(j);
  R out;
  for (const auto& m : members) {
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(out.*field)>;
          if constexpr (std::is_same_v<T, std::string>) r.Text(m.key, &(out.*field));
          if constexpr (std::is_same_v<T, bool>) r.Flag(m.key, &(out.*field));
          if constexpr (std::is_same_v<T, int>) r.Int(m.key, &(out.*field));
          if constexpr (std::is_same_v<T, uint64_t>) r.Unsigned(m.key, &(out.*field));
        },
        m.field);
  }
  return out;
}

template <class R, size_t N>
OrderedJson EncodeRecord(const R& rec, const Member<R> (&members)[N]) {
  OrderedJson j = OrderedJson::object();
  for (const auto& m : members) {
    if (m.write == Write::kNever) continue;
    std::visit(
        [&](auto field) {
          const auto& v = rec.*field;
          using T = std::remove_cv_t<std::remove_reference_t<decltype(v)>>;
          bool set;
          if constexpr (std::is_same_v<T, std::string>)
            set = !v.empty();
          else if constexpr (std::is_same_v<T, bool>)
            set = v;
          else
            set = v != 0;
          if (set || m.write == Write::kAlways) j[m.key] = v;
        },
        m.field);
  }
  return j;
}

// DecodeRecord with a failure as a value.
template <class R, size_t N>
Result<R> RecordFromJson(const Json& j, const Member<R> (&members)[N]) {
  try {
    return DecodeRecord(j, members);
  } catch (const FieldError& e) {
    return Error(e.what(), ErrorCode::kInvalidInput);
  }
}

// Writes a list member only when it has entries.
template <class T, class F>
void WriteList(OrderedJson& file, const char* key, const std::vector<T>& items, F encode) {
  if (items.empty()) return;
  OrderedJson a = OrderedJson::array();
  for (const auto& it : items) a.push_back(encode(it));
  file[key] = std::move(a);
}

}  // namespace kolm::local
