#include "audio/opus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "audio/inputs.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace audio {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;

// The file as the send path's one look finds it; the conversion is only ever given such.
sys::RegularFile found(const std::string& path) {
  std::optional<sys::RegularFile> f = sys::regular_file(path);
  EXPECT_TRUE(f.has_value()) << path;
  return f.value_or(sys::RegularFile{path, 0});
}

class OpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path().string();
    tmp_ = dir_ + "/tmp";
    fs::create_directories(tmp_);
  }

  // A real two-second 440 Hz tone, made by ffmpeg itself.
  std::string make_tone(const std::string& name) {
    std::string path = dir_ + "/" + name;
    sys::ProcResult r = sys::real().run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=2", "-y", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  std::string make_file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Container format and codec of the first audio stream, as ffprobe sees them.
  static std::pair<std::string, std::string> probe(const std::string& path) {
    sys::ProcResult r = sys::real().run({"ffprobe", "-v", "error", "-show_entries",
                                         "format=format_name:stream=codec_name,sample_rate",
                                         "-select_streams", "a:0", "-of", "json", path});
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_object() || doc["streams"].empty()) return {};
    return {doc["format"].value("format_name", ""), doc["streams"][0].value("codec_name", "")};
  }

  test_support::TempDir root_;
  std::string dir_;
  std::string tmp_;
};

TEST(OggPathFor, ReplacesTheLastExtensionOfTheName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"talk.m4a", "talk.ogg"},           {"/a/b/talk.m4a", "/a/b/talk.ogg"},
      {"a.tar.gz", "a.tar.ogg"},          {"noext", "noext.ogg"},
      {"dir.d/noext", "dir.d/noext.ogg"}, {".bashrc", ".bashrc.ogg"},
      {"/x/..hidden", "/x/..hidden.ogg"}, {"/x/.hidden.wav", "/x/.hidden.ogg"},
      {"trailing.", "trailing.ogg"},      {"voice.ogg", "voice.ogg"},
  };
  for (const auto& c : cases) EXPECT_EQ(ogg_path_for(c.in), c.out) << c.in;
}

TEST_F(OpusTest, RunsFfmpegWithTheSpeechSettings) {
  std::string input = make_file("in.wav", "x");
  std::vector<std::vector<std::string>> runs;
  sys::Sys s = sys::real();
  s.run = [&](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    return sys::ProcResult{0, "", ""};
  };
  Conversion c = convert_to_opus_ogg(s, found(input), dir_ + "/out.ogg", "48k", 16000);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, dir_ + "/out.ogg");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"ffmpeg", "-i", input, "-c:a", "libopus", "-b:a",
                                               "48k", "-ar", "16000", "-application", "voip",
                                               "-vbr", "on", "-compression_level", "10",
                                               "-frame_duration", "60", "-y", dir_ + "/out.ogg"}));
}

TEST_F(OpusTest, ConvertsBesideTheInputByDefault) {
  std::string input = make_tone("talk.wav");
  Conversion c = convert_to_opus_ogg(sys::real(), found(input));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, dir_ + "/talk.ogg");
  EXPECT_EQ(probe(*c), std::make_pair(std::string("ogg"), std::string("opus")));
}

TEST_F(OpusTest, CreatesTheOutputDirectory) {
  std::string input = make_tone("talk.mp3");
  std::string output = dir_ + "/new/deeper/voice.ogg";
  Conversion c = convert_to_opus_ogg(sys::real(), found(input), output);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, output);
  EXPECT_EQ(probe(output), std::make_pair(std::string("ogg"), std::string("opus")));
}

TEST_F(OpusTest, TemporaryConversionLeavesItsFileForTheCaller) {
  std::string input = make_tone("talk.mp3");
  ScopedEnv tmp("TMPDIR", tmp_);
  Conversion c = convert_to_opus_ogg_temp(sys::real(), found(input));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(fs::path(*c).parent_path(), fs::path(tmp_));
  EXPECT_TRUE(c->ends_with(".ogg")) << *c;
  EXPECT_EQ(probe(*c), std::make_pair(std::string("ogg"), std::string("opus")));
}

TEST_F(OpusTest, UndecodableInputCarriesFfmpegsOwnText) {
  std::string input = make_file("noise.mp3", "this is not audio at all");
  ScopedEnv tmp("TMPDIR", tmp_);
  const std::string prefix = "Failed to convert audio. You likely need to install ffmpeg ";
  Conversion direct = convert_to_opus_ogg(sys::real(), found(input), dir_ + "/out.ogg");
  Conversion temp = convert_to_opus_ogg_temp(sys::real(), found(input));
  for (const Conversion* c : {&direct, &temp}) {
    ASSERT_FALSE(c->has_value());
    EXPECT_TRUE(c->error().starts_with(prefix)) << c->error();
    // ffmpeg names the input it could not read.
    EXPECT_NE(c->error().find(input, prefix.size()), std::string::npos) << c->error();
  }
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary file was removed";
}

TEST_F(OpusTest, AbsentFfmpegFailsWithTheStartUpError) {
  std::string input = make_file("talk.mp3", "x");
  std::string no_programs = dir_ + "/no-programs";
  fs::create_directories(no_programs);
  ScopedEnv path("PATH", no_programs);
  ScopedEnv tmp("TMPDIR", tmp_);
  Conversion direct = convert_to_opus_ogg(sys::real(), found(input));
  Conversion temp = convert_to_opus_ogg_temp(sys::real(), found(input));
  for (const Conversion* c : {&direct, &temp}) {
    ASSERT_FALSE(c->has_value());
    EXPECT_NE(c->error().find("ffmpeg"), std::string::npos) << c->error();
    EXPECT_FALSE(c->error().starts_with("Failed to convert audio")) << c->error();
  }
  EXPECT_EQ(direct.error(), temp.error());
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary file was removed";
  EXPECT_FALSE(fs::exists(dir_ + "/talk.ogg"));
}

// The attack itself: an "audio" file that is an HLS playlist naming another local
// recording. ffmpeg, run with our very argument list, converts the other recording; we
// refuse the playlist before ffmpeg runs.
TEST_F(OpusTest, PlaylistNamingAnotherFileIsRefusedBeforeFfmpegRuns) {
  make_tone("secret.mp3");
  const std::string playlist = make_file(
      "voice.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\nsecret.mp3\n#EXT-X-ENDLIST\n");
  std::vector<std::string> argv;
  sys::Sys recording = sys::real();
  recording.run = [&](const std::vector<std::string>& a) {
    argv = a;
    return sys::ProcResult{1, "", ""};
  };
  EXPECT_FALSE(convert_to_opus_ogg(recording, found(make_tone("plain.mp3")), dir_ + "/probe.ogg"));
  ASSERT_FALSE(argv.empty());
  argv[2] = playlist;
  argv.back() = dir_ + "/leaked.ogg";
  sys::ProcResult direct = sys::real().run(argv);
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_EQ(probe(dir_ + "/leaked.ogg").second, "opus") << "ffmpeg read the named file";

  Conversion c = convert_to_opus_ogg(sys::real(), found(playlist), dir_ + "/voice.ogg");
  EXPECT_EQ(c.error(), "Refusing to convert " + playlist +
                           ": it is an HLS playlist (#EXTM3U), a list of other media files.");
  EXPECT_FALSE(fs::exists(dir_ + "/voice.ogg"));
}

std::string id3_tag(std::size_t body, bool footer = false) {
  std::string tag = "ID3";
  tag += '\x04';
  tag += '\x00';
  tag += footer ? '\x10' : '\x00';
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((body >> shift) & 0x7F);
  tag += std::string(body, 'T');
  if (footer) tag += "3DI" + std::string(7, '\x00');
  return tag;
}

TEST_F(OpusTest, InputsThatMakeFfmpegReadOtherInputsAreRefused) {
  const std::string hls = "#EXTM3U\n#EXTINF:2,\nsecret.mp3\n";
  std::string many_tags;
  for (int i = 0; i <= MAX_ID3_TAGS; ++i) many_tags += id3_tag(4);
  struct {
    const char* name;
    std::string content;
    const char* reason;  // a part of the refusal
  } cases[] = {
      {"voice.mp3", hls, "HLS playlist"},
      {"bom.mp3", "\xEF\xBB\xBF" + hls, "HLS playlist"},
      {"blank.mp3", "\r\n  " + hls, "HLS playlist"},
      {"tagged.mp3", id3_tag(20) + hls, "HLS playlist"},
      {"large-tag.mp3", id3_tag(PROBE_BYTES + 100) + hls, "HLS playlist"},
      {"two-tags.mp3", id3_tag(3, true) + id3_tag(30) + hls, "HLS playlist"},
      {"tags.mp3", many_tags + hls, "ID3 tags"},
      {"concat.m4a", "ffconcat version 1.0\nfile secret.mp3\n", "ffconcat"},
      {"session.mp3", "v=0\no=- 0 0 IN IP4 127.0.0.1\nc=IN IP4 127.0.0.1\nm=audio 5004 RTP/AVP 0\n",
       "SDP"},
      {"session-crlf.mp3", "v=0\r\ns=x\r\nc=IN IP6 ::1\r\n", "SDP"},
      {"manifest.mp3", "<?xml version=\"1.0\"?>\n<mpd xmlns=\"urn:mpeg:dash:schema:mpd:2011\">",
       "DASH"},
      {"cpl.mp3",
       "<?xml version=\"1.0\"?><CompositionPlaylist xmlns=\"http://www.smpte-ra.org/"
       "schemas/2067-3/2016\">",
       "IMF"},
      {"clip.mp3", std::string("MLVI") + std::string(60, '\x00'), "Magic Lantern"},
      {"frame%03d.png", "x", "numbered sequence"},
  };
  int runs = 0;
  sys::Sys s = sys::real();
  s.run = [&](const std::vector<std::string>&) {
    ++runs;
    return sys::ProcResult{0, "", ""};
  };
  for (const auto& c : cases) {
    const std::string input = make_file(c.name, c.content);
    Conversion conv = convert_to_opus_ogg(s, found(input));
    EXPECT_TRUE(conv.error().starts_with("Refusing to convert " + input + ": "))
        << c.name << ": " << conv.error();
    EXPECT_NE(conv.error().find(c.reason), std::string::npos) << c.name << ": " << conv.error();
  }
  EXPECT_EQ(runs, 0);
  // Names that ffmpeg opens as a protocol, whether or not such a file exists.
  for (const char* name : {"concat:a.mp3|b.mp3", "subfile,,start,0,end,0,,:x.mp3", "pipe:0",
                           "file:other.mp3", "http://127.0.0.1/x.mp3"}) {
    std::optional<std::string> why = other_inputs_reason(name);
    ASSERT_TRUE(why.has_value()) << name;
    EXPECT_NE(why->find("URL"), std::string::npos) << name << ": " << *why;
  }
}

TEST_F(OpusTest, OrdinaryInputsPassTheCheck) {
  struct {
    std::string path;
  } cases[] = {
      {make_tone("tone.mp3")},  // ffmpeg's own MP3 starts with an ID3 tag
      {make_tone("tone.wav")},
      {make_tone("tone.m4a")},
      {make_file("notes.mp3", "a text that mentions #EXTM3U and\n c=IN IP4 in passing")},
      {make_file("after-nul.mp3", std::string(1, '\0') + "\nc=IN IP4 127.0.0.1\n<MPD>")},
      {make_file("late.mp3", std::string(PROBE_BYTES, ' ') + "x\nc=IN IP4 127.0.0.1\n")},
      {"relative/dir:with-colon.mp3"},  // a relative path whose first part has no colon
      {dir_ + "/missing.mp3"},          // unreadable: left to ffmpeg's own error
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other_inputs_reason(c.path), std::nullopt) << c.path;
  }
  Conversion real = convert_to_opus_ogg(sys::real(), found(cases[0].path));
  EXPECT_TRUE(real.has_value()) << real.error();
}

}  // namespace
}  // namespace audio
