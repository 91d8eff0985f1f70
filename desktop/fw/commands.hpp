#pragma once
// The command table of the pages and the argument reader.
//
// A command reads its named arguments from the call's JSON object with
// `arg<T>()`; a missing key or a value of the wrong type or range is the
// framework's argument error, in the reader's words:
//   invalid args `volume` for command `save_config`: invalid value: integer `300`, expected u8
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fw/app.hpp"
#include "fw/json.hpp"
#include "fw/result.hpp"

namespace fw {

// How the JSON reader names a value it did not expect: `string "x"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`,
// `sequence`.
std::string describe_unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

// Typed reading of one JSON value with the reader's messages. Supported:
// bool, std::string, uint8_t, uint16_t, uint32_t, uint64_t, int64_t,
// double, Json (any value), and std::optional<T> of these (null or absent
// gives nothing).
template <class T>
Result<T> read_json(const Json& v);

// Reads field `key` of a stored record (a JSON object): "missing field
// `key`" when absent, else the reader's message for a wrong value.
template <class T>
Result<T> field(const Json& obj, std::string_view key);

// The framework's argument error.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string missing_field(std::string_view key);

// Reads argument `key` of `command` from the call's arguments.
template <class T>
Result<T> arg(const Json& args, std::string_view command, std::string_view key);

// A reader for a type of the program's own (a record read by its own rules):
// gives the reader's message on failure, which becomes the argument error.
template <class T>
Result<T> arg_with(const Json& args, std::string_view command, std::string_view key,
                   const std::function<Result<T>(const Json&)>& reader);

// Sync: runs on the dispatching thread and answers before the dispatch
// returns. Task: runs on the run time and answers from there. Deferred:
// starts on the dispatching thread, in the order the calls come, and
// answers later from wherever its work ends (see DeferredCommandFn).
enum class CommandKind { Sync, Task, Deferred };

// A command body: gets the application handle and the call's arguments,
// answers a JSON value (null for none) or an error text.
using CommandFn = std::function<Result<Json>(const AppHandle&, const Json& args)>;

// The answer of a command whose work gives no value: null, or the error.
inline Result<Json> null_answer(const Result<void>& r) {
  if (!r) return err(r.error());
  return Json();
}

// A body that also needs to know which window called (window-relative
// framework commands, the grant-checked plugin commands).
using ContextCommandFn = std::function<Result<Json>(const AppHandle&, const CallContext& ctx, const Json& args)>;

// The answer of a deferred command: call it exactly once, from any thread.
using Reply = std::function<void(Result<Json>)>;

// A deferred command body: runs on the dispatching thread, so calls start
// in the order they come; it must not block there. It hands its work on
// (a queue, a task) with `reply`, which answers the call when the work is
// done. An argument error may be answered at once.
using DeferredCommandFn = std::function<void(const AppHandle&, const Json& args, Reply reply)>;

struct Command {
  CommandKind kind;
  CommandFn fn;
  ContextCommandFn ctx_fn;        // set instead of fn by add_with_context
  DeferredCommandFn deferred_fn;  // set instead of fn by add_deferred
};

class CommandTable {
 public:
  void add(std::string name, CommandKind kind, CommandFn fn);
  void add_with_context(std::string name, CommandKind kind, ContextCommandFn fn);
  void add_deferred(std::string name, DeferredCommandFn fn);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Dispatches one call: a sync command runs here and answers before this
  // returns; a task command runs on the run time and answers from there; a
  // deferred command starts here and answers when its work is done. An
  // unknown name answers "Command {} not found". `answer` is called exactly
  // once.
  void invoke(const AppHandle& app, const std::string& name, const Json& args,
              std::function<void(Result<Json>)> answer) const;
  void invoke(const AppHandle& app, const CallContext& ctx, const std::string& name, const Json& args,
              std::function<void(Result<Json>)> answer) const;

 private:
  std::map<std::string, Command, std::less<>> table_;
};

// ---- templates ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Result<T> arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) v = &*it;
  }
  if (!v) {
    if constexpr (is_optional<T>::value) {
      return T{};
    } else {
      return err(invalid_args(key, command, missing_key_reason(command, key)));
    }
  }
  auto r = read_json<T>(*v);
  if (!r) return err(invalid_args(key, command, r.error()));
  return r;
}

template <class T>
Result<T> field(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return err(missing_field(key));
  return read_json<T>(*it);
}

template <class T>
Result<T> arg_with(const Json& args, std::string_view command, std::string_view key,
                   const std::function<Result<T>(const Json&)>& reader) {
  if (!args.is_object() || !args.contains(std::string(key)))
    return err(invalid_args(key, command, missing_key_reason(command, key)));
  auto r = reader(args.at(std::string(key)));
  if (!r) return err(invalid_args(key, command, r.error()));
  return r;
}

}  // namespace fw
