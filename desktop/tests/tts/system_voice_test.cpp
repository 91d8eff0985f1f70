// The system voice: the Linux espeak-ng layer and the way an outcome
// becomes status texts and a result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "tts_fixture.hpp"
#include "tts/system_voice.hpp"

namespace {

using fw::Json;
using pelno::tts::EspeakRunner;
using pelno::tts::ProcessOutcome;
using pelno::tts::SpeechJob;

// Checks how a job becomes a command line. Volume 255 comes out as 100 while 60 stays 60, so the
// amplitude is capped at 100 and not scaled down from 0..255.
TEST(EspeakLayer, ArgumentsCarryVoiceAmplitudeAndWavButNeverTheText) {
  EspeakRunner runner("espeak-ng");
  using V = std::vector<std::string>;
  // The text holds something that looks like a -w option. The expected list has no trace of it,
  // only --stdin at the end, so a sentence cannot be read as options.
  EXPECT_EQ(runner.argv_for({"你好 -w /tmp/x", 255}, "cmn", "/t/a.wav"),
            (V{"espeak-ng", "-v", "cmn", "-a", "100", "-b", "1", "-w", "/t/a.wav", "--stdin"}));
  EXPECT_EQ(runner.argv_for({"x", 0}, std::nullopt, "/t/b.wav"),
            (V{"espeak-ng", "-a", "0", "-b", "1", "-w", "/t/b.wav", "--stdin"}));
  // Without a voice there is no -v pair, which puts the amplitude at index 2, right after the
  // program and -a.
  EXPECT_EQ(runner.argv_for({"x", 60}, std::nullopt, "/t/c.wav")[2], "60");
  // The wav path is not part of this list; the runner adds it as the last argument when it starts
  // the player.
  EXPECT_EQ(EspeakRunner::default_player(), (V{"play", "-q"}));
}

TEST(EspeakLayer, PicksAMandarinVoiceWhenListed) {
  const std::string header = "Pty Language       Age/Gender VoiceName          File                 Other Languages\n";
  const std::string cmn = " 5  cmn             --/M      Chinese_(Mandarin) sit/cmn              (zh-cmn 5)(zh 5)\n";
  const std::string mbrola = " 5  zh              --/M      chinese-mb-cn1     mb/mb-cn1\n";
  const std::string yue = " 5  yue             --/M      Chinese_(Cantonese) sit/yue              (zh-yue 5)(zh 8)\n";
  // The wanted row stands last on purpose: taking the first row that looks Chinese would give zh
  // or yue and fail here.
  EXPECT_EQ(pelno::tts::pick_chinese_voice(header + mbrola + yue + cmn), "cmn");
  EXPECT_EQ(pelno::tts::pick_chinese_voice(header + mbrola + yue), "yue");
  // The zh row is an MBROLA voice (its file is under mb/). It is passed over even when nothing
  // else is listed, and the caller then gets no voice name.
  EXPECT_EQ(pelno::tts::pick_chinese_voice(header + mbrola), std::nullopt);
  EXPECT_EQ(pelno::tts::pick_chinese_voice(header), std::nullopt);
}

struct OutcomeCase {
  const char* name;
  // Stands in for the whole voice run. A returned ProcessOutcome means the program ran, fw::err
  // means it could not be started, and a throw means the job itself broke; the three lead to
  // differently worded errors.
  std::function<fw::Result<ProcessOutcome>(const SpeechJob&)> behaviour;
  std::string error;  // empty: success
};

TEST(SystemVoice, OutcomesBecomeStatusTextsAndResults) {
  const std::vector<OutcomeCase> cases = {
      {"exit 0",
       [](const SpeechJob&) {
         // Exit code 0 decides alone: the text on stderr must not turn the run into a failure.
         return fw::Result<ProcessOutcome>(ProcessOutcome{0, "out", "warn"});
       },
       ""},
      {"non-zero",
       [](const SpeechJob&) {
         // Blanks, tabs and newlines around the message are cut off before it is put behind the
         // prefix.
         return fw::Result<ProcessOutcome>(ProcessOutcome{1, "", " \n 合成器出错\t\n"});
       },
       "系统语音合成失败: 合成器出错"},
      {"non-zero, silent",
       [](const SpeechJob&) {
         // A stderr of nothing but white space counts as silent, so the message falls back to the
         // exit code.
         return fw::Result<ProcessOutcome>(ProcessOutcome{3, "", " \n"});
       },
       "系统语音合成失败: 退出码 3"},
      {"a dump of many lines: its last non-empty line",
       [](const SpeechJob&) {
         // The last line holds a single blank and is skipped, as is the empty one in the middle.
         // The chosen line also loses its "play FAIL " prefix.
         return fw::Result<ProcessOutcome>(ProcessOutcome{
             2, "",
             "ALSA lib confmisc.c:855:(parse_card) cannot find card '0'\nALSA lib conf.c:5205 error\r\n\n"
             "play FAIL sox: no default audio device\n \n"});
       },
       "系统语音合成失败: sox: no default audio device"},
      {"sox without a sound device: its failure line, whatever ALSA writes around it",
       [](const SpeechJob&) {
         return fw::Result<ProcessOutcome>(ProcessOutcome{1, "", speech_test::kNoSoundDeviceStderr});
       },
       "系统语音合成失败: sox: Sorry, there is no default audio device configured"},
      {"sox's failure line before other lines",
       [](const SpeechJob&) {
         // Two failure lines followed by an ALSA line: the later failure line wins over both the
         // first one and the real last line, which gives "formats: second".
         return fw::Result<ProcessOutcome>(
             ProcessOutcome{1, "", "play FAIL sox: first\nplay FAIL formats: second\nALSA lib pcm.c: closing\n"});
       },
       "系统语音合成失败: formats: second"},
      {"invalid UTF-8 on stderr",
       [](const SpeechJob&) {
         // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, written EF BF BD in the
         // expected text, so the message can still travel as JSON.
         return fw::Result<ProcessOutcome>(ProcessOutcome{1, "", "bad \xff"});
       },
       "系统语音合成失败: bad \xef\xbf\xbd"},
      {"cannot start",
       [](const SpeechJob&) { return fw::Result<ProcessOutcome>(fw::err("No such file or directory (os error 2)")); },
       "调用系统语音失败: No such file or directory (os error 2)"},
      {"job failed", [](const SpeechJob&) -> fw::Result<ProcessOutcome> { throw std::runtime_error("pool gone"); },
       "系统语音任务取消: pool gone"},
  };
  // A new application per case keeps status events, settings and server requests of one case out
  // of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the application and so destroyed after it; the capture is in place from the
    // application's start to its end.
    testsupport::LogCapture logs;
    tts_test::SpeechApp s;
    // The test keeps its own shared pointer so that it can read the recorded jobs after the run.
    auto voice = std::make_shared<speech_test::FakeVoiceRunner>(c.behaviour);
    pelno::tts::tts_settings(s.app()).set_system_voice(voice);
    // The empty key belongs to the path under test: the sentence goes to the system voice, and the
    // fake speech service must have no request at the end.
    s.configure([](auto& cfg) {
      cfg.mimo_api_key = "";
      cfg.volume = 255;
    });
    auto r = pelno::tts::tts_speak(s.app(), "  读这一句 \n");
    // An assertion and not an expectation, because the next lines index the first job.
    ASSERT_EQ(voice->jobs().size(), 1u);
    EXPECT_EQ(voice->jobs()[0].text, "读这一句");
    // The job carries the volume as configured. Capping it to 100 is left to
    // EspeakRunner::argv_for.
    EXPECT_EQ(voice->jobs()[0].volume, 255);
    auto statuses = s.payloads("tts-status");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      // A run sends two statuses: the playing text first, then an empty one on success or the
      // error text on failure. The second replaces the first, so the playing text does not stay on
      // the page.
      EXPECT_EQ(statuses, (std::vector<Json>{Json("播放中（系统语音）"), Json("")}));
    } else {
      // A failed assertion leaves the whole test, so later cases do not run; r.error() below needs
      // a failed result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(statuses, (std::vector<Json>{Json("播放中（系统语音）"), Json(c.error)}));
    }
    // The failure is its callers' to log, once, with the error text.
    for (const auto& record : logs.records()) EXPECT_NE(record.target, "desktop_lib::tts") << record.message;
    EXPECT_TRUE(s.server.requests().empty());
  }
}

// Uses the real runner with a path that does not exist, where the case table above fakes the same
// outcome. Both must end in the same text, with ENOENT shown as os error 2.
TEST(EspeakLayer, MissingProgramCannotStart) {
  tts_test::SpeechApp s;
  pelno::tts::tts_settings(s.app()).set_system_voice(std::make_shared<EspeakRunner>("/nonexistent/pelno/espeak-ng"));
  auto r = pelno::tts::tts_speak(s.app(), "测试");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "调用系统语音失败: No such file or directory (os error 2)");
}

std::string slurp(const std::filesystem::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary and closes at the end of its statement. That has to happen before the
// program is started, because Linux refuses to execute a file that is still open for writing.
void write_program(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The espeak-ng layer end to end with stand-in programs. The espeak-ng
// stand-in lists a Mandarin voice, records its arguments and standard
// input, writes the scripted number of bytes to the -w file and ends as
// scripted; the player stand-in records its arguments, keeps a copy of the
// file it was given and ends as scripted (a player without a sound device
// fails like this).
TEST(EspeakLayer, RenderThenPlayAndEveryFailureIsHeard) {
  // One scripted run. The two stderr texts are pasted between single quotes into shell scripts, so
  // a new case must not use a single quote in them.
  struct Case {
    const char* name;
    int espeak_exit;
    int wav_bytes;
    std::string espeak_stderr;
    int player_exit;  // -1: the player is not there
    std::string player_stderr;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"spoken", 0, 2000, "a warning", 0, "", ""},
      {"espeak fails", 3, 0, "  espeak 出错 \t", 0, "", "系统语音合成失败: espeak 出错"},
      {"espeak fails silently", 1, 0, "", 0, "", "系统语音合成失败: 退出码 1"},
      {"no audio rendered", 0, 0, "", 0, "", "系统语音合成失败: espeak-ng 没有生成音频"},
      {"no sound device", 0, 2000, "", 1, "play FAIL sox: no default audio device\n",
       "系统语音合成失败: sox: no default audio device"},
      {"no player", 0, 2000, "", -1, "", "调用系统语音失败: No such file or directory (os error 2)"},
  };
  // Quotes, a variable, two command substitutions and a line break: if the text passed through a
  // shell anywhere on its way, it would arrive changed.
  const std::string text = "他说 \"hi\" 'x' $HOME `id` $(id)\n第二行";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tts_test::SpeechApp s;
    std::filesystem::path dir = s.t.root() / "fake-voice";
    std::filesystem::path wav_dir = s.t.root() / "voice-tmp";
    std::filesystem::create_directories(dir);
    // The voice query is answered and left before anything is recorded, so the args file describes
    // the rendering call alone. The loop remembers the previous argument to find the path after
    // -w, and cat reads the input to its end before the wav is written.
    write_program(dir / "espeak-ng",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = --voices=zh ]; then\n"
                  "  echo 'Pty Language       Age/Gender VoiceName          File                 Other Languages'\n"
                  "  echo ' 5  cmn             --/M      Chinese_(Mandarin) sit/cmn              (zh-cmn 5)(zh 5)'\n"
                  "  exit 0\n"
                  "fi\n"
                  "printf '%s\\n' \"$@\" > '" +
                      (dir / "args").string() +
                      "'\n"
                      "prev=; for a; do [ \"$prev\" = -w ] && wav=$a; prev=$a; done\n"
                      "cat > '" +
                      (dir / "stdin").string() +
                      "'\n"
                      "head -c " +
                      std::to_string(c.wav_bytes) +
                      " /dev/urandom > \"$wav\"\n"
                      "printf '%s' '" +
                      c.espeak_stderr +
                      "' >&2\n"
                      "exit " +
                      std::to_string(c.espeak_exit) + "\n");
    // For -1 the path names a program that is not written, so rendering succeeds and starting the
    // player fails.
    std::filesystem::path player = dir / (c.player_exit < 0 ? "missing-player" : "player");
    // The script takes its last argument as the wav and copies it at once, since the runner
    // removes the file when the run is over.
    if (c.player_exit >= 0)
      write_program(player,
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$@\" > '" +
                        (dir / "player-args").string() +
                        "'\n"
                        "for a; do last=$a; done\n"
                        "cp \"$last\" '" +
                        (dir / "played.wav").string() +
                        "'\n"
                        "printf '%s' '" +
                        c.player_stderr +
                        "' >&2\n"
                        "exit " +
                        std::to_string(c.player_exit) + "\n");
    // Only fake-voice was created above; voice-tmp is left to be made during the run.
    pelno::tts::tts_settings(s.app()).set_system_voice(std::make_shared<EspeakRunner>(
        (dir / "espeak-ng").string(), std::vector<std::string>{player.string(), "-q"}, wav_dir));
    s.configure([](auto& cfg) {
      cfg.mimo_api_key = "";
      cfg.volume = 255;
    });

    // The outer blanks and the newline must be trimmed, while the line break inside the text has
    // to survive.
    auto r = pelno::tts::tts_speak(s.app(), " " + text + " \n");
    auto statuses = s.payloads("tts-status");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(statuses, (std::vector<Json>{Json("播放中（系统语音）"), Json("")}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(statuses, (std::vector<Json>{Json("播放中（系统语音）"), Json(c.error)}));
    }
    // espeak-ng rendered into a private file that the player got, and
    // nothing is left behind.
    std::string args = slurp(dir / "args");
    const std::string head = "-v\ncmn\n-a\n100\n-b\n1\n-w\n";
    // rfind with position 0 is a starts-with test. It is an assertion because the substr calls
    // below would throw on a shorter string.
    ASSERT_EQ(args.rfind(head, 0), 0u) << args;
    // The file name is the runner's choice, so the path is read from the recorded arguments, up to
    // the next newline, and then checked by its directory.
    std::string wav = args.substr(head.size(), args.find('\n', head.size()) - head.size());
    EXPECT_EQ(std::filesystem::path(wav).parent_path(), wav_dir);
    EXPECT_EQ(args.substr(head.size() + wav.size()), "\n--stdin\n");
    // The runner ends the trimmed text with one newline of its own.
    EXPECT_EQ(slurp(dir / "stdin"), text + "\n");
    // Holds for the failing cases too: the wav must be gone whether espeak-ng, the player or
    // neither of them failed.
    EXPECT_FALSE(std::filesystem::exists(wav));
    // The player may start only after an exit code 0 and a wav that is not empty. The last
    // condition covers the missing player, which cannot record anything.
    const bool played = c.espeak_exit == 0 && c.wav_bytes > 0 && c.player_exit >= 0;
    EXPECT_EQ(std::filesystem::exists(dir / "player-args"), played);
    if (played) {
      EXPECT_EQ(slurp(dir / "player-args"), "-q\n" + wav + "\n");
      // The copy has its full size, so the wav was complete when the player got it.
      EXPECT_EQ(std::filesystem::file_size(dir / "played.wav"), static_cast<uintmax_t>(c.wav_bytes));
    }
  }
}

TEST(EspeakLayer, ProcessRunnerFeedsStdinAndDrainsBothOutputs) {
  // A large input and output both ways: nothing may dead-lock on a full pipe.
  std::string input(1 << 20, 'x');
  // The input is 1 MiB, far more than a pipe holds, and cat sends it back while reading. A parent
  // that wrote everything before reading would wait for cat while cat waits for the parent. Exit
  // code 4 is still an ok() result; an error is for a program that cannot start.
  auto r = pelno::tts::run_process({"sh", "-c", "cat; cat /dev/null >&2; echo oops >&2; exit 4"}, input);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->stdout_bytes.size(), input.size());
  EXPECT_EQ(r->stderr_bytes, "oops\n");
  // A child that never reads its input still ends cleanly.
  auto closed = pelno::tts::run_process({"true"}, input);
  // true exits without reading, so writing the input meets a closed pipe. That must neither become
  // an error nor end the test process by SIGPIPE.
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed->exit_code, 0);
}

// Reads the 16-bit samples of a PCM WAV file.
std::vector<int16_t> wav_samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Anything without the 12-byte RIFF/WAVE header gives no samples, which the caller's size check
  // then reports.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
  size_t pos = 12;
  // Reads a little-endian number byte by byte. The casts to unsigned char keep bytes from 0x80 up
  // from being sign-extended.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  // Walks the chunks, each a four-letter name, a length and a body. A 16-byte format chunk at 12
  // leads to 36; if the data chunk starts there, its samples start at 44.
  while (pos + 8 <= bytes.size()) {
    uint32_t len = u32(pos + 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      // espeak-ng writing to a file it cannot seek back in leaves the size open.
      size_t n = std::min<size_t>(len, bytes.size() - pos - 8) / 2;
      std::vector<int16_t> out(n);
      // Copying avoids an unaligned read; it relies on the host being little-endian like the file.
      std::memcpy(out.data(), bytes.data() + pos + 8, n * 2);
      return out;
    }
    pos += 8 + len;
  }
  return {};
}

TEST(EspeakLayer, RealEspeakWritesAudibleSpeech) {
  // Depends on an installed program, so its absence skips the test and does not fail it.
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "espeak-ng is not installed";
  testkit::TestApp t;
  auto wav = t.root() / "speech.wav";
  // The "player" keeps the rendered file instead of playing it.
  EspeakRunner runner("espeak-ng", {"sh", "-c", "cp \"$1\" '" + wav.string() + "'", "sh"}, t.root() / "tmp");
  // run() adds the wav path behind the player's arguments. The trailing "sh" fills $0, which makes
  // that path $1 in the copy command.
  auto r = runner.run({"你好，这是一段测试。Hello", 100});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_bytes;
  auto samples = wav_samples(wav);
  ASSERT_GT(samples.size(), 8000u);  // well over a third of a second at 22 kHz
  size_t loud = 0;
  // The comparison adds 0 or 1. The limit of 1000 is about 3% of full scale, so silence and faint
  // noise do not count.
  for (int16_t v : samples) loud += (v > 1000 || v < -1000);
  // More than one sample in twenty must be loud: of 20000 samples, at least 1001. A file of the
  // right length but without sound fails here.
  EXPECT_GT(loud, samples.size() / 20);
}

}  // namespace
