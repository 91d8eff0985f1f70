#pragma once
// The system voice, used when no service key is set.
//
// On Linux espeak-ng speaks (see EspeakRunner): it is started without a
// shell, gets the text on its standard input and the volume as its
// amplitude, and its audio is played by a player that reports failure.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/app.hpp"
#include "fw/result.hpp"

namespace pelno::tts {

// One utterance for the system voice: the trimmed text and the volume
// setting as stored (0-255; the runner caps it at 100).
struct SpeechJob {
  std::string text;
  uint8_t volume = 100;
};

// How a finished speech process ended.
struct ProcessOutcome {
  int exit_code = 0;  // a process ended by a signal counts as 128 + signal
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the system voice to its end (blocking). An error result means the
// process could not be started; the text is the system's.
class SystemVoiceRunner {
 public:
  virtual ~SystemVoiceRunner() = default;
  virtual fw::Result<ProcessOutcome> run(const SpeechJob& job) = 0;
};

// espeak-ng amplitude for a volume percentage: 100 % (and anything above,
// as the setting may hold up to 255) is espeak-ng's normal loudness 100;
// its range above 100 overdrives and clips, so it is not used.
int espeak_amplitude(uint8_t volume);

// Picks a Mandarin voice from the listing of `espeak-ng --voices=zh`:
// "cmn" when listed, else the first voice that needs no MBROLA data;
// nothing when the listing holds none.
std::optional<std::string> pick_chinese_voice(std::string_view voices_listing);

// The Linux system voice, in two steps started without a shell: espeak-ng
// renders the text (on its standard input) into a WAV file, then a player
// plays that file through the sound system. espeak-ng speaking straight to
// the speaker exits 0 even with no sound device; a player such as sox's
// `play` tells by its exit status, so silence is reported as a failure.
class EspeakRunner final : public SystemVoiceRunner {
 public:
  // `program`: espeak-ng (looked up on PATH when it has no slash).
  // `player`: the player's program and arguments; the WAV file's path is
  // added as the last argument. `temp_dir`: where the WAV file lies
  // between the steps (removed afterwards); empty: the system's.
  explicit EspeakRunner(std::string program = "espeak-ng", std::vector<std::string> player = default_player(),
                        std::filesystem::path temp_dir = {});
  fw::Result<ProcessOutcome> run(const SpeechJob& job) override;

  // sox's `play`, quiet: no progress display, errors still on stderr.
  static std::vector<std::string> default_player() { return {"play", "-q"}; }

  // The espeak-ng arguments for one utterance, program name first.
  std::vector<std::string> argv_for(const SpeechJob& job, const std::optional<std::string>& voice,
                                    const std::filesystem::path& wav) const;

 private:
  std::optional<std::string> voice();

  std::string program_;
  std::vector<std::string> player_;
  std::filesystem::path temp_dir_;
  std::mutex voice_mu_;
  bool voice_known_ = false;
  std::optional<std::string> voice_;
};

// Starts `argv` without a shell, writes `input` to its standard input,
// drains standard output and error while it runs and waits for its end.
fw::Result<ProcessOutcome> run_process(const std::vector<std::string>& argv, std::string_view input);

// What a failed voice says went wrong, out of its standard error. Sound
// libraries write a screenful around it: sox's last failure line, without
// its "<program> FAIL " head, else the last line that is not blank; empty
// when nothing was said.
std::string failure_line(std::string_view stderr_text);

// The system-voice step of an utterance: status texts, the runner on the
// blocking pool, the outcome turned into the result.
fw::Result<void> speak_with_system_voice(const fw::AppHandle& app, const std::string& text, uint8_t volume);

}  // namespace pelno::tts
