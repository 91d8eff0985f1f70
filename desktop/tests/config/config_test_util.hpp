#pragma once
// Small helpers of the settings tests: a log capture and a command caller.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/commands.hpp"
#include "fw/log.hpp"
#include "support/wait.hpp"

namespace cfg_test {

struct Record {
  fw::log::Level level;
  std::string target;
  std::string message;
};

// Collects every record while installed (see fw::log::ScopedLogger).
class CaptureLogger final : public fw::log::Logger {
 public:
  bool enabled(fw::log::Level) const override { return true; }
  void log(fw::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Record> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  // Every record joined into one text (to look for what must never appear).
  std::string all_text() const {
    std::string out;
    for (auto& r : records()) out += r.target + " " + r.message + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Calls a command through the table and waits for its answer.
inline fw::Result<fw::Json> call(const fw::CommandTable& table, const fw::AppHandle& app, const std::string& name,
                                 const fw::Json& args = fw::Json::object()) {
  auto [tx, rx] = fw::oneshot<fw::Result<fw::Json>>();
  auto sender = std::make_shared<fw::OneShotSender<fw::Result<fw::Json>>>(std::move(tx));
  table.invoke(app, name, args, [sender](fw::Result<fw::Json> r) { sender->send(std::move(r)); });
  fw::Result<fw::Json> out = fw::err("no answer");
  if (rx.wait_for(testsupport::kGenerousWait, &out) != fw::RecvStatus::Value) return fw::err("no answer");
  return out;
}

}  // namespace cfg_test
