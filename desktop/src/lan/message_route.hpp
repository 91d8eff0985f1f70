#pragma once
// The notification message a phone posts: its route and its strict reader.
#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/result.hpp"
#include "lan/http.hpp"

namespace pelno::lan {

struct LocalPayload {
  std::string title;
  std::string message;
  std::string text;
  std::string package;
  std::string app;
  std::optional<std::string> id;
  std::string pair_code;
  bool operator==(const LocalPayload&) const = default;
};

// Reads exactly one JSON value: an object (unknown keys skipped, a known
// key given twice refused) or an array of at most seven values in field
// order. Texts must be JSON strings; `id` may also be null or a whole JSON
// number (read as its decimal text as sent). The error text describes the
// fault with its line and column.
fw::Result<LocalPayload> read_local_payload(std::string_view body);

// What the intake is given: title, message and package with their
// fall-backs, and the id ("" when the phone sent none).
struct IntakeRecord {
  std::string id;
  std::string title;
  std::string message;
  std::string package;
  bool operator==(const IntakeRecord&) const = default;
};
IntakeRecord intake_record(const LocalPayload& p);

// The route of a posted message.
void handle_message(const fw::AppHandle& app, Connection& conn, const HttpRequest& req);

}  // namespace pelno::lan
