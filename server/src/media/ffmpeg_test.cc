/*
 * Checks the ffmpeg helpers in two steps. The first test runs fixed tables through the duration
 * parser and the clock formatter. The second uses the ffmpeg command line to make a 2-second 1280
 * x 720 solid-colour video and a 1-second Opus tone. It takes a still from the video with TMPDIR
 * pointed at an empty directory, so it can see that the temporary file is gone afterwards. It then
 * checks that the audio-only file is refused while its duration can still be read.
 */
#include "media/ffmpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/pictures.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

TEST(FfmpegFacts, DurationAndClockTexts) {
  struct {
    const char* log;
    std::optional<double> want;
  } durations[] = {
      {"Input #0, ogg, from 'a.ogg':\n  Duration: 00:01:02.50, start: 0.0, bitrate: 30 kb/s\n",
       62.5},
      {"  Duration: 01:00:00.00, start", 3600.0},
      {"  Duration: N/A, bitrate: N/A", std::nullopt},
      {"no summary at all", std::nullopt},
  };
  for (const auto& c : durations) EXPECT_EQ(media::parse_duration(c.log), c.want) << c.log;
  struct {
    double seconds;
    const char* want;
  } clocks[] = {{0, "0:00"}, {7.4, "0:07"}, {62.5, "1:03"}, {3723, "1:02:03"}};
  for (const auto& c : clocks) EXPECT_EQ(media::clock_text(c.seconds), c.want) << c.seconds;
}

TEST(VideoStill, TheFirstFrameFitsTheLongSideAndTheDurationComesWithIt) {
  test_support::TempDir dir;
  const std::string video = dir.file("clip.mp4"), audio = dir.file("tone.ogg");
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=0x3366CC:s=1280x720:d=2 -pix_fmt "
      "yuv420p '" +
      video + "' && ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=d=1 -c:a libopus '" +
      audio + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  test_support::TempDir tmp;
  std::optional<media::Still> kept;
  {
    // While this block runs, the temporary file lands in tmp; leaving the block restores TMPDIR
    // before tmp is checked for emptiness.
    test_support::ScopedEnv in_tmp("TMPDIR", tmp.path().string());
    auto still = media::video_still(sys::real(), video, 640);
    ASSERT_TRUE(still) << still.error();
    kept = std::move(*still);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the still's temporary file is gone";
  const media::Still* still = &*kept;
  test_support::Raster r = test_support::decode(still->png);
  // 1280 x 720 fitted to a long side of 640 halves both sides, giving 640 x 360.
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 360);
  ASSERT_TRUE(still->duration);
  EXPECT_NEAR(*still->duration, 2.0, 0.1);
  auto mean = test_support::mean_rgb(r);
  // The still's mean red and blue should match the 0x3366CC fill, within 6 for encoding drift.
  EXPECT_NEAR(mean[0], 0x33, 6);
  EXPECT_NEAR(mean[2], 0xCC, 6);

  // The tone has no video stream, so the still fails inside ffmpeg itself rather than being
  // refused beforehand.
  auto none = media::video_still(sys::real(), audio, 640);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("Cannot take a still from the video: ffmpeg failed"),
            std::string::npos)
      << none.error();
  // Duration works on audio alone, unlike video_still.
  auto d = media::media_duration(sys::real(), audio);
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, 1.0, 0.1);
}

}  // namespace
