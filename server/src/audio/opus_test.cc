#include "audio/opus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sys/scoped_env.h"

namespace audio {
namespace {

namespace fs = std::filesystem;

using sys::ScopedEnv;

class OpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tandrel-audio-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    tmp_ = dir_ + "/tmp";
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(dir_); }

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
  Conversion c = convert_to_opus_ogg(s, input, dir_ + "/out.ogg", "48k", 16000);
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.path, dir_ + "/out.ogg");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"ffmpeg", "-i", input, "-c:a", "libopus", "-b:a",
                                               "48k", "-ar", "16000", "-application", "voip",
                                               "-vbr", "on", "-compression_level", "10",
                                               "-frame_duration", "60", "-y", dir_ + "/out.ogg"}));
}

TEST_F(OpusTest, MissingInputRunsNothing) {
  int runs = 0;
  sys::Sys s = sys::real();
  s.run = [&](const std::vector<std::string>&) {
    ++runs;
    return sys::ProcResult{0, "", ""};
  };
  ScopedEnv tmp("TMPDIR", tmp_);
  for (const std::string& input : {dir_ + "/missing.mp3", dir_}) {
    EXPECT_EQ(convert_to_opus_ogg(s, input).error, "Input file not found: " + input);
    EXPECT_EQ(convert_to_opus_ogg_temp(s, input).error, "Input file not found: " + input);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(OpusTest, ConvertsBesideTheInputByDefault) {
  std::string input = make_tone("talk.wav");
  Conversion c = convert_to_opus_ogg(sys::real(), input);
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.path, dir_ + "/talk.ogg");
  EXPECT_EQ(probe(c.path), std::make_pair(std::string("ogg"), std::string("opus")));
}

TEST_F(OpusTest, CreatesTheOutputDirectory) {
  std::string input = make_tone("talk.mp3");
  std::string output = dir_ + "/new/deeper/voice.ogg";
  Conversion c = convert_to_opus_ogg(sys::real(), input, output);
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.path, output);
  EXPECT_EQ(probe(output), std::make_pair(std::string("ogg"), std::string("opus")));
}

TEST_F(OpusTest, TemporaryConversionLeavesItsFileForTheCaller) {
  std::string input = make_tone("talk.mp3");
  ScopedEnv tmp("TMPDIR", tmp_);
  Conversion c = convert_to_opus_ogg_temp(sys::real(), input);
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(fs::path(c.path).parent_path(), fs::path(tmp_));
  EXPECT_TRUE(c.path.ends_with(".ogg")) << c.path;
  EXPECT_EQ(probe(c.path), std::make_pair(std::string("ogg"), std::string("opus")));
}

TEST_F(OpusTest, UndecodableInputCarriesFfmpegsOwnText) {
  std::string input = make_file("noise.mp3", "this is not audio at all");
  ScopedEnv tmp("TMPDIR", tmp_);
  const std::string prefix = "Failed to convert audio. You likely need to install ffmpeg ";
  Conversion direct = convert_to_opus_ogg(sys::real(), input, dir_ + "/out.ogg");
  Conversion temp = convert_to_opus_ogg_temp(sys::real(), input);
  for (const Conversion* c : {&direct, &temp}) {
    ASSERT_FALSE(c->ok());
    EXPECT_TRUE(c->error.starts_with(prefix)) << c->error;
    // ffmpeg names the input it could not read.
    EXPECT_NE(c->error.find(input, prefix.size()), std::string::npos) << c->error;
  }
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary file was removed";
}

TEST_F(OpusTest, AbsentFfmpegFailsWithTheStartUpError) {
  std::string input = make_file("talk.mp3", "x");
  std::string no_programs = dir_ + "/no-programs";
  fs::create_directories(no_programs);
  ScopedEnv path("PATH", no_programs);
  ScopedEnv tmp("TMPDIR", tmp_);
  Conversion direct = convert_to_opus_ogg(sys::real(), input);
  Conversion temp = convert_to_opus_ogg_temp(sys::real(), input);
  for (const Conversion* c : {&direct, &temp}) {
    ASSERT_FALSE(c->ok());
    EXPECT_NE(c->error.find("ffmpeg"), std::string::npos) << c->error;
    EXPECT_FALSE(c->error.starts_with("Failed to convert audio")) << c->error;
  }
  EXPECT_EQ(direct.error, temp.error);
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary file was removed";
  EXPECT_FALSE(fs::exists(dir_ + "/talk.ogg"));
}

}  // namespace
}  // namespace audio
