// Cost of one settings load (it runs for every request and datagram), with
// the service key stored sealed and in plain text.
#include <chrono>
#include <cstdio>

#include "config/config.hpp"
#include "config/seal.hpp"
#include "testkit/test_app.hpp"

namespace {

double micros_per_load(const fw::AppHandle& app, int rounds) {
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += pelno::config::load_config(app).mimo_api_key.size();
  auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (sink == 0) std::puts("(no key)");
  return elapsed / rounds;
}

}  // namespace

int main() {
  constexpr int kRounds = 20000;
  testkit::TestApp t;
  auto app = t.handle();
  pelno::config::set_seal_key_store(app, pelno::config::SealKeyStore::KeyFile);
  auto cfg = pelno::config::AppConfig::defaults(t.env());
  cfg.mimo_api_key = "sk-bench-0123456789abcdef0123456789abcdef";
  cfg.pair_code = "123456";
  if (!pelno::config::write_config(app, cfg)) return 1;
  micros_per_load(app, 100);  // warm: the sealing key is fetched once
  std::printf("load_config, key sealed: %.2f us per load\n", micros_per_load(app, kRounds));

  (*app.store("config.json"))->set("mimo_api_key", cfg.mimo_api_key);
  std::printf("load_config, key plain:  %.2f us per load\n", micros_per_load(app, kRounds));
  return 0;
}
