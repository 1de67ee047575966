// Decoding JSON members with the rules of every file and request body here: an absent member or
// null keeps the zero value, unknown members are ignored, a member of the wrong type fails the
// whole decode (FieldError, caught where the decode started).
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace kolm {

struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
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
      if (!v->is_string()) throw FieldError(std::string(key) + " ist kein Text");
      *out = v->get<std::string>();
    }
  }
  void Flag(const char* key, bool* out) const {
    if (const Json* v = Get(key)) {
      if (!v->is_boolean()) throw FieldError(std::string(key) + " ist kein Wahrheitswert");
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
      if (!fits) throw FieldError(std::string(key) + " ist keine ganze Zahl");
      *out = static_cast<int>(v->get<int64_t>());
    }
  }
  template <class T, class F>
  void List(const char* key, std::vector<T>* out, F decode) const {
    if (const Json* v = Get(key)) {
      if (!v->is_array()) throw FieldError(std::string(key) + " ist keine Liste");
      out->clear();
      for (const Json& e : *v) out->push_back(decode(e));
    }
  }

 private:
  const Json& j_;
};

}  // namespace kolm
