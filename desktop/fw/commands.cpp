/*
 * Turns a call by name into a command run with one answer, and reads JSON values into typed ones
 * with fixed error wording. CommandTable::invoke looks up the name and takes one of three paths: a
 * sync body runs in place, a deferred body starts in place and answers through a one-shot reply,
 * and a task body runs on the runtime with copies of its inputs. An exception leaving a body
 * becomes an error answer. The typed readers build their messages on describe_unexpected, so an
 * error tells both what was found and what was wanted.
 */
#include "fw/commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "fw/log.hpp"
#include "fw/text.hpp"

namespace fw {
namespace {

// A float the way the JSON reader prints it: the shortest digits that read
// back to the same value, plain notation with ".0" for whole numbers below
// 1e16, "0.000ddd" down to 1e-5, scientific "d.ddde-X" beyond.
std::string format_float(double v) {
  // NaN and the infinities go first because their text has no exponent, which the parsing below
  // relies on.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-1.2345e+03"
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so a "+" after the "e" is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  int len = static_cast<int>(digits.size());
  // The value equals 0.DIGITS times ten to the power kk. For 1234.5 the digits are "12345" and kk
  // is 4, so the point goes after the fourth digit. For 300.0 they are "3" and 3, so two zeros are
  // added before ".0". For 0.00012 they are "12" and -3, so three zeros follow "0.".
  int kk = exp10 + 1;  // position of the decimal point after the first digit
  // Zero has its own case; the sign is already written, so negative zero prints as "-0.0".
  if (digits == "0") {
    out += "0.0";
  } else if (len <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    // A single digit takes no point in scientific form: 1e16 prints as "1e16", while 1.5e-7 goes
    // to the last branch and prints as "1.5e-7".
    out += digits;
  } else if (len == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A text as the reader quotes it: in double quotes with the escapes of a
// debug print (control and invisible format characters as \u{hex}).
std::string quote_text(const std::string& raw) {
  // Broken UTF-8 is repaired first, so the loop below walks valid text.
  std::string s = utf8_lossy(raw);
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        bool hidden = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                      (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
        if (hidden) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(s, start, i - start);
        }
      }
    }
  }
  out += '"';
  return out;
}

// A whole number outside the range of `U` is an invalid value, while anything that is not a whole
// number is an invalid type. For uint8_t, 300 and -1 fail the first way and 5.0 the second.
// Unsigned is tested first because is_number_integer() also holds for unsigned values; reading
// those as int64_t would turn the largest ones negative.
template <class U>
Result<U> read_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<U>::max()) return err(invalid_value(v, name));
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    // The sign test must come before the cast, which would turn -1 into a huge positive number.
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<U>::max()) return err(invalid_value(v, name));
    return static_cast<U>(n);
  }
  return err(invalid_type(v, name));
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs one command body; an escaping exception becomes its error text.
Result<Json> run_body(const Command& cmd, const AppHandle& app, const CallContext& ctx, const std::string& name,
                      const Json& args) {
  try {
    // Serves the sync and task paths. The body with a context wins when it is set; deferred bodies
    // never come here, as invoke starts them itself.
    if (cmd.ctx_fn) return cmd.ctx_fn(app, ctx, args);
    return cmd.fn(app, args);
  } catch (...) {
    std::string text = exception_text(std::current_exception());
    log::error(kLogTarget, "command {} failed: {}", name, text);
    return err(text);
  }
}

}  // namespace

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", quote_text(v.get_ref<const std::string&>()));
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "unit value";
  }
  return "unit value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

namespace {

// Only the upper end needs a check: a signed value always fits, while an unsigned one may exceed
// the int64_t maximum.
Result<int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return err(invalid_value(v, "i64"));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return err(invalid_type(v, "i64"));
}

}  // namespace

// The target type selects one branch at compile time. An optional turns null into an empty value
// and otherwise reads its inner type, so a wrong value inside an optional is still an error. A
// double accepts any JSON number, whole ones included, while the integer types refuse floats even
// when they are whole.
template <class T>
Result<T> read_json(const Json& v) {
  if constexpr (is_optional<T>::value) {
    using Inner = typename T::value_type;
    if (v.is_null()) return T{};
    PELNO_TRY(r, read_json<Inner>(v));
    return T(std::move(r).value());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return err(invalid_type(v, "a boolean"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return err(invalid_type(v, "a string"));
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return read_unsigned<uint8_t>(v, "u8");
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return read_unsigned<uint16_t>(v, "u16");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return read_unsigned<uint32_t>(v, "u32");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_unsigned<uint64_t>(v, "u64");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.get<double>();
    return err(invalid_type(v, "f64"));
  } else {
    static_assert(std::is_same_v<T, Json>, "read_json: unsupported type");
    return v;
  }
}

// The body of read_json lives in this file, so other files can link only against the types
// instantiated below. A new supported type needs both a branch above and a line here; the macro
// adds its optional form.
#define PELNO_READ_JSON(T)                      \
  template Result<T> read_json<T>(const Json&); \
  template Result<std::optional<T>> read_json<std::optional<T>>(const Json&);
PELNO_READ_JSON(bool)
PELNO_READ_JSON(std::string)
PELNO_READ_JSON(uint8_t)
PELNO_READ_JSON(uint16_t)
PELNO_READ_JSON(uint32_t)
PELNO_READ_JSON(uint64_t)
PELNO_READ_JSON(int64_t)
PELNO_READ_JSON(double)
PELNO_READ_JSON(Json)
#undef PELNO_READ_JSON

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Adding a name that is already present replaces the whole entry, whatever its kind; the last
// registration wins.
void CommandTable::add(std::string name, CommandKind kind, CommandFn fn) {
  table_.insert_or_assign(std::move(name), Command{kind, std::move(fn), nullptr});
}

void CommandTable::add_with_context(std::string name, CommandKind kind, ContextCommandFn fn) {
  table_.insert_or_assign(std::move(name), Command{kind, nullptr, std::move(fn)});
}

void CommandTable::add_deferred(std::string name, DeferredCommandFn fn) {
  table_.insert_or_assign(std::move(name), Command{CommandKind::Deferred, nullptr, nullptr, std::move(fn)});
}

// The pointer leads into the table, so it must not outlive it. The map's transparent comparison
// lets a string_view be looked up without building a string.
const Command* CommandTable::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [name, cmd] : table_) out.push_back(name);
  return out;
}

void CommandTable::invoke(const AppHandle& app, const std::string& name, const Json& args,
                          std::function<void(Result<Json>)> answer) const {
  invoke(app, CallContext{}, name, args, std::move(answer));
}

void CommandTable::invoke(const AppHandle& app, const CallContext& ctx, const std::string& name, const Json& args,
                          std::function<void(Result<Json>)> answer) const {
  const Command* cmd = find(name);
  if (!cmd) {
    answer(err(fmt::format("Command {} not found", name)));
    return;
  }
  // The answer runs on the calling thread before invoke returns, so it must not rely on anything
  // the caller sets up afterwards.
  if (cmd->kind == CommandKind::Sync) {
    answer(run_body(*cmd, app, ctx, name, args));
    return;
  }
  if (cmd->deferred_fn) {
    // The body's reply and a failure of the body itself share one answer:
    // whichever comes first is the call's, the other is dropped.
    struct Once {
      std::atomic<bool> used{false};
      std::function<void(Result<Json>)> answer;
    };
    // Shared ownership keeps this state alive for as long as the body or its later work holds a
    // copy of the reply.
    auto once = std::make_shared<Once>();
    once->answer = std::move(answer);
    Reply reply = [once](Result<Json> r) {
      // The atomic exchange lets one caller through even when two threads reply together. Taking
      // the callback out of the shared state also frees what it captured once it has run, although
      // copies of the reply may live on.
      if (!once->used.exchange(true)) std::exchange(once->answer, nullptr)(std::move(r));
    };
    try {
      // `args` is passed by reference and may end with this call, so a body must copy what its
      // later work needs.
      cmd->deferred_fn(app, args, reply);
    } catch (...) {
      std::string text = exception_text(std::current_exception());
      log::error(kLogTarget, "command {} failed: {}", name, text);
      reply(err(text));
    }
    return;
  }
  // The task owns copies of everything it needs: the table may be gone by
  // the time it runs, and the caller's arguments are not kept alive.
  auto reply = std::make_shared<std::function<void(Result<Json>)>>(std::move(answer));
  // The answer is held through a shared pointer so that the handler below can still use it if
  // spawn throws after the task object was built.
  try {
    app.runtime().spawn([cmd = *cmd, app, ctx, name, args, reply]() { (*reply)(run_body(cmd, app, ctx, name, args)); });
  } catch (...) {
    // No task could be started: the call is still answered, once.
    (*reply)(err(exception_text(std::current_exception())));
  }
}

}  // namespace fw
