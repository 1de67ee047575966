// Decoding JSON members with the rules of every file and request body here: an absent member or
// null keeps the zero value, unknown members are ignored, a member of the wrong type fails the
// whole decode (FieldError, caught where the decode started).
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kolm {

struct FieldError : std::runtime_error {
  // key and want (the JSON type expected: 's' text, 'b' flag, 'i' number, 'a' list) let a file's
  // reader point at the line that is wrong.
  explicit FieldError(const std::string& message, std::string k = {}, char w = 0)
      : std::runtime_error(message), key(std::move(k)), want(w) {}
  std::string key;
  char want = 0;
};

class FieldReader {
 public:
  // Accepts an object or null (null decodes to all zero values).
  explicit FieldReader(const Json& j) : j_(j) {
    if (!j.is_null() && !j.is_object()) throw FieldError("ein Objekt wird erwartet");
  }
  const Json* Get(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Text(const char* key, std::string* out) const {
    if (const Json* v = Get(key)) {
      if (!v->is_string()) throw FieldError(std::string(key) + " ist kein Text", key, 's');
      *out = v->get<std::string>();
    }
  }
  void Flag(const char* key, bool* out) const {
    if (const Json* v = Get(key)) {
      if (!v->is_boolean()) throw FieldError(std::string(key) + " ist kein Wahrheitswert", key, 'b');
      *out = v->get<bool>();
    }
  }
  void Int(const char* key, int* out) const {
    if (const Json* v = Get(key)) {
      bool fits = v->is_number_unsigned()
                      ? v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                      : v->is_number_integer() &&
                            v->get<int64_t>() >= std::numeric_limits<int>::min() &&
                            v->get<int64_t>() <= std::numeric_limits<int>::max();
      if (!fits) throw FieldError(std::string(key) + " ist keine ganze Zahl", key, 'i');
      *out = static_cast<int>(v->get<int64_t>());
    }
  }
  void Unsigned(const char* key, uint64_t* out) const {
    if (const Json* v = Get(key)) {
      if (!v->is_number_unsigned())
        throw FieldError(std::string(key) + " ist keine ganze Zahl", key, 'i');
      *out = v->get<uint64_t>();
    }
  }
  template <class T, class F>
  void List(const char* key, std::vector<T>* out, F decode) const {
    if (const Json* v = Get(key)) {
      if (!v->is_array()) throw FieldError(std::string(key) + " ist keine Liste", key, 'a');
      out->clear();
      for (const Json& e : *v) out->push_back(decode(e));
    }
  }

 private:
  const Json& j_;
};

}  // namespace kolm
