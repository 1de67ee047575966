// The rows of a result as every driver answers them: NULL as no value, text as it is, binary
// values as BinaryText, and at most a given number of rows, more telling that there were others.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "db/sql.h"

namespace kolm::db {

class RowBuilder {
 public:
  explicit RowBuilder(size_t max_rows = std::numeric_limits<size_t>::max()) : max_rows_(max_rows) {}

  void Column(std::string name) { out_.columns.push_back(std::move(name)); }
  bool has_columns() const { return !out_.columns.empty(); }

  // Starts the next row, whose values follow; false, and more set, once the limit is reached.
  bool Row() {
    if (out_.rows.size() >= max_rows_) {
      out_.more = true;
      return false;
    }
    out_.rows.emplace_back();
    return true;
  }
  void Null() { out_.rows.back().emplace_back(); }
  void Text(std::string_view v) { out_.rows.back().emplace_back(std::string(v)); }
  void Binary(std::string_view v) { out_.rows.back().emplace_back(BinaryText(v)); }

  bool more() const { return out_.more; }
  SqlRows Take() { return std::move(out_); }

 private:
  size_t max_rows_;
  SqlRows out_;
};

}  // namespace kolm::db
