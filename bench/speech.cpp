// Read-aloud backlog: messages per second through the intake and the
// speech queue with an instant system voice, and the most threads the
// process had while the backlog waited; against a reference: the same
// texts through a bare queue (one worker thread taking them in order from
// a locked list) to the same instant voice.
//
// Speech from the page: a burst of `speak_text` calls dispatched one after
// the other as the page makes them, each utterance taking 2 ms of a
// system voice: how many were spoken out of call order, how many answers
// came before their own speech was done, and how many threads the process
// had while the burst waited (over the count before it).
//
//   bench_speech [messages per run, default 5000]
//
// Each backlog figure is the best of three rounds; the ratio is the
// reference's rate over ours: our time per message over the reference's
// (higher = slower). The burst of 1,000 calls runs three times, the burst
// of 20 calls five times.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/seal.hpp"
#include "fw/commands.hpp"
#include "notify/notify.hpp"
#include "testkit/test_app.hpp"
#include "testkit/threads.hpp"
#include "tts/commands.hpp"
#include "tts/speech.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using testkit::thread_count;

// Speaks nothing and ends at once: what is measured is the queue.
class InstantVoice final : public pelno::tts::SystemVoiceRunner {
 public:
  fw::Result<pelno::tts::ProcessOutcome> run(const pelno::tts::SpeechJob&) override {
    done.fetch_add(1);
    return pelno::tts::ProcessOutcome{};
  }
  std::atomic<int> done{0};
};

struct Figures {
  double per_second = 0;
  int most_threads = 0;
};

Figures run(int total) {
  testkit::TestApp app;
  auto h = app.handle();
  pelno::config::set_seal_key_store(h, pelno::config::SealKeyStore::KeyFile);
  auto voice = std::make_shared<InstantVoice>();
  pelno::tts::tts_settings(h).set_system_voice(voice);
  auto cfg = pelno::config::load_config(h);
  cfg.auto_play = true;
  cfg.mimo_api_key = "";
  if (!pelno::config::write_config(h, cfg)) std::abort();

  Figures f;
  auto t0 = Clock::now();
  for (int i = 0; i < total; ++i) {
    pelno::notify::handle_incoming_message(h, "", "基准", "第" + std::to_string(i) + "条", "pkg", 0);
    if (i % 100 == 0) f.most_threads = std::max(f.most_threads, thread_count());
  }
  while (voice->done.load() < total) {
    f.most_threads = std::max(f.most_threads, thread_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.per_second = total / std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the last tasks go before the application does.
  while (h.core().use_count() > 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return f;
}

// Speaks for a fixed time and records the order of the texts it was given.
class RecordingVoice final : public pelno::tts::SystemVoiceRunner {
 public:
  fw::Result<pelno::tts::ProcessOutcome> run(const pelno::tts::SpeechJob& job) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lk(mu);
    spoken.push_back(std::stoi(job.text));
    return pelno::tts::ProcessOutcome{};
  }
  std::mutex mu;
  std::vector<int> spoken;
};

struct Burst {
  int out_of_order = 0;   // calls spoken after a later call
  int early_answers = 0;  // answers that came before their speech was done
  int extra_threads = 0;  // most threads during the burst, over the count before it
};

Burst burst(int calls) {
  testkit::TestApp app;
  auto h = app.handle();
  pelno::config::set_seal_key_store(h, pelno::config::SealKeyStore::KeyFile);
  auto voice = std::make_shared<RecordingVoice>();
  pelno::tts::tts_settings(h).set_system_voice(voice);
  auto cfg = pelno::config::load_config(h);
  cfg.mimo_api_key = "";
  if (!pelno::config::write_config(h, cfg)) std::abort();
  fw::CommandTable table;
  pelno::tts::register_commands(table);

  Burst b;
  const int before = thread_count();
  std::atomic<int> answered{0};
  std::atomic<int> early{0};
  for (int i = 0; i < calls; ++i) {
    table.invoke(h, "speak_text", fw::Json{{"text", std::to_string(i)}}, [&, i](fw::Result<fw::Json> r) {
      if (!r) std::abort();
      {
        std::lock_guard lk(voice->mu);
        if (std::find(voice->spoken.begin(), voice->spoken.end(), i) == voice->spoken.end()) early.fetch_add(1);
      }
      answered.fetch_add(1);
    });
  }
  int most = thread_count();
  while (answered.load() < calls) {
    most = std::max(most, thread_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b.extra_threads = most - before;
  b.early_answers = early.load();
  // A call is out of order when a later call was spoken before it.
  std::vector<int> pos(static_cast<size_t>(calls), 0);
  for (size_t k = 0; k < voice->spoken.size(); ++k) pos[static_cast<size_t>(voice->spoken[k])] = static_cast<int>(k);
  int later_min = calls;
  for (int i = calls - 1; i >= 0; --i) {
    if (later_min < pos[static_cast<size_t>(i)]) b.out_of_order++;
    later_min = std::min(later_min, pos[static_cast<size_t>(i)]);
  }
  while (h.core().use_count() > 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return b;
}

void report_bursts(int calls, int rounds) {
  int rounds_out_of_order = 0, most_out = 0, most_early = 0, most_threads = 0;
  for (int r = 0; r < rounds; ++r) {
    Burst b = burst(calls);
    if (b.out_of_order > 0) rounds_out_of_order++;
    most_out = std::max(most_out, b.out_of_order);
    most_early = std::max(most_early, b.early_answers);
    most_threads = std::max(most_threads, b.extra_threads);
  }
  std::printf("speak_text burst, %d calls, %d rounds, 2 ms system voice\n", calls, rounds);
  std::printf("  rounds out of order %d   most calls out of order %d   answers before their speech %d\n",
              rounds_out_of_order, most_out, most_early);
  std::printf("  most threads during the burst, over the count before it: %d\n", most_threads);
}

// The reference: the texts the intake would speak, queued in a locked list
// that one worker thread empties in order, each to the same instant voice.
Figures run_bare(int total) {
  InstantVoice voice;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> waiting;
  bool closed = false;
  std::thread worker([&] {
    for (;;) {
      std::string text;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closed || !waiting.empty(); });
        if (waiting.empty()) return;
        text = std::move(waiting.front());
        waiting.pop_front();
      }
      (void)voice.run(pelno::tts::SpeechJob{std::move(text), 100});
    }
  });
  Figures f;
  auto t0 = Clock::now();
  for (int i = 0; i < total; ++i) {
    {
      std::lock_guard lk(mu);
      waiting.push_back("基准: 第" + std::to_string(i) + "条");
    }
    cv.notify_one();
    if (i % 100 == 0) f.most_threads = std::max(f.most_threads, thread_count());
  }
  while (voice.done.load() < total) {
    f.most_threads = std::max(f.most_threads, thread_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.per_second = total / std::chrono::duration<double>(Clock::now() - t0).count();
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  cv.notify_one();
  worker.join();
  return f;
}

template <class Run>
Figures best_of_three(Run run, int total) {
  Figures best;
  for (int round = 0; round < 3; ++round) {
    Figures f = run(total);
    best.per_second = std::max(best.per_second, f.per_second);
    best.most_threads = std::max(best.most_threads, f.most_threads);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (total < 1) total = 1;
  run(200);  // warm up
  run_bare(200);
  const Figures ours = best_of_three(run, total);
  const Figures bare = best_of_three(run_bare, total);
  std::printf("read-aloud backlog, %d messages per run, instant system voice\n", total);
  std::printf("  intake and speech queue: %9.0f utterances/s   most threads %d\n", ours.per_second, ours.most_threads);
  std::printf("  bare queue (reference):  %9.0f utterances/s   most threads %d\n", bare.per_second, bare.most_threads);
  std::printf("  ratio %.2f (our time per message / the reference's; higher = slower)\n",
              ours.per_second > 0 ? bare.per_second / ours.per_second : 0);
  report_bursts(1000, 3);
  report_bursts(20, 5);
  return 0;
}
