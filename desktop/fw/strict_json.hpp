#pragma once
// A strict reader of one JSON document that holds a record of text fields,
// for bodies a peer sends: every fault is refused with a text naming it and
// its line and column.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fw/result.hpp"

namespace fw {

struct StrictRecordShape {
  // The record's name in the error for a top value of another kind.
  std::string_view type_name;
  // The field names, in the order an array gives them.
  std::span<const std::string_view> fields;
  // The one field that may be null, if any.
  std::optional<size_t> nullable_field;
  // Whether that field also takes a whole JSON number (no fraction, no
  // exponent), read as its decimal text as sent: a phone may number what it
  // sends rather than name it.
  bool nullable_field_takes_whole_number = false;
};

// Each field's text by its place in the shape; unset when absent or null.
using StrictRecord = std::vector<std::optional<std::string>>;

// Reads exactly one JSON value: an object (unknown keys skipped but checked,
// a known key given twice refused) or an array of at most as many values as
// there are fields, in field order. Field values must be JSON strings; null
// (and, when the shape says so, a whole number) is taken only for the
// nullable field. Nesting is limited to 128 levels.
Result<StrictRecord> read_strict_record(std::string_view doc, const StrictRecordShape& shape);

}  // namespace fw
