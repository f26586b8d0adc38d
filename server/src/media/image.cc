/*
 * Decodes JPEG, PNG, GIF and WebP bytes into packed 8-bit RGB or RGBA pixels, then turns, scales
 * and re-encodes them for view_image. Each decoder checks the declared size with check_dimensions
 * before allocating pixels. It fills a Decoded with the source size, the orientation (only the
 * JPEG path reads Exif) and whether more frames follow, and it returns a user-facing sentence on
 * failure. Both libjpeg paths share JpegErrors, whose error_exit longjmps back to the setjmp in
 * run_jpeg_decode or run_jpeg_encode. view_image chains sniff, one decoder, upright, the
 * PNG-or-JPEG choice and fit, then an encode loop that lowers the quality and then the size until
 * the bytes fit.
 */
#include "media/image.h"

// jpeglib.h needs stdio.h before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <stb_image_resize.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "media/exif.h"

namespace media {
namespace {

// A progressive JPEG is decoded once per scan; a file of thousands of tiny scans takes
// minutes. libjpeg-turbo's own TurboJPEG interface stops at this many when asked to.
constexpr int MAX_JPEG_SCANS = 500;
// The JPEG qualities tried, best first, before the image is made smaller instead.
constexpr int JPEG_QUALITIES[] = {85, 75, 60, 45};
// Each further attempt to fit the encoded size shrinks the sides by this much.
constexpr double SHRINK_STEP = 0.75;
// With 12 shrinks, view_image tries at most 13 sizes: a 1568-pixel long side goes 1176, 882, 661
// and so on, down to 48 at the last.
constexpr int MAX_SHRINKS = 12;

// Decoded pixels, 8 bits a channel, rows without padding: RGB (3) or RGBA (4).
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 3;
  // Holds width * height * channels bytes once a decoder has sized it.
  std::vector<unsigned char> data;
};

// The result of one decoder. The pixels may already be scaled (JPEG in the DCT, still WebP by
// libwebp), while source_width and source_height stay as the file declares them. An orientation of
// 1 means as stored.
struct Decoded {
  Pixels pixels;
  int source_width = 0;
  int source_height = 0;
  int orientation = 1;
  bool animated = false;
};

using DecodeResult = sys::Expected<Decoded>;

// For example, corrupt("PNG", "bad CRC") gives "The PNG file is corrupt or truncated (bad CRC).".
sys::Unexpected corrupt(const char* format, const std::string& why) {
  return {std::string("The ") + format + " file is corrupt or truncated (" + why + ")."};
}

// One decimal place: 1,600,000,000 pixels gives "1600.0".
std::string megapixels(std::uint64_t pixels) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(pixels) / 1e6);
  return buf;
}

// The refusal of declared dimensions, before anything is decoded.
std::optional<sys::Unexpected> check_dimensions(std::uint64_t w, std::uint64_t h, int channels,
                                                const ViewOptions& o) {
  // A zero side is refused before the product is taken.
  if (w == 0 || h == 0)
    return sys::Unexpected{"The image declares no pixels (" + std::to_string(w) + " x " +
                           std::to_string(h) + ")."};
  // Both sides arrive as 64-bit values, so 40000 x 40000 = 1,600,000,000 does not wrap; that
  // product is above the default 120 megapixels and is refused.
  const std::uint64_t pixels = w * h;
  if (pixels > o.max_pixels) {
    return sys::Unexpected{"The image declares " + std::to_string(w) + " x " + std::to_string(h) +
                           " pixels (" + megapixels(pixels) + " megapixels), more than the " +
                           megapixels(o.max_pixels) +
                           " megapixels shown here; it was not decoded."};
  }
  // Channels 0 skips the memory check, for decoders whose output is scaled. For example, a 6000 x
  // 6000 PNG with alpha needs 144,000,000 bytes, above the default 134,217,728, and is refused
  // even though its 36 megapixels pass the pixel check.
  if (channels > 0 && pixels * static_cast<std::uint64_t>(channels) > o.max_decode_bytes) {
    return sys::Unexpected{"Decoding the image's " + std::to_string(w) + " x " + std::to_string(h) +
                           " pixels would take more than the " +
                           std::to_string(o.max_decode_bytes) +
                           " bytes allowed for one image; it was not decoded."};
  }
  return std::nullopt;
}

// --- JPEG. libjpeg reports errors by calling error_exit, which must not return; it jumps
// back to the setjmp in run_jpeg_decode, whose frame holds nothing with a destructor.

struct JpegErrors {
  // mgr must stay the first member, because libjpeg hands back a pointer to it and jpeg_fail and
  // jpeg_progress cast that pointer to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The message is formatted into the struct before the jump, so the caller can still report it
// afterwards.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// libjpeg pads a file that ends early with grey and calls that a warning; a truncated photo
// is an error here, so the user hears of it instead of seeing half a grey picture.
void jpeg_message(j_common_ptr c, int level) {
  // Negative levels are warnings; every other message, and every warning except premature end of
  // data, is dropped silently.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// libjpeg calls this periodically during decoding. Past MAX_JPEG_SCANS it writes its own message
// and jumps out as an error would.
void jpeg_progress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (c->is_decompressor && d->input_scan_number > MAX_JPEG_SCANS) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", MAX_JPEG_SCANS);
    std::longjmp(e->jump, 1);
  }
}

// All state that the setjmp path touches lives in this struct and is reached through a reference.
// Fields written after setjmp therefore still hold their values when longjmp returns there.
struct JpegDecode {
  std::string_view in;
  ViewOptions options;
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  Decoded out;
  // Set for dimension refusals, which keep their own sentence instead of being reported as
  // corruption.
  std::optional<sys::Unexpected> refusal;
  bool cmyk = false;
  // Both are read from the header and used after decoding by cmyk_to_rgb.
  bool adobe = false;
};

// True when decoded; otherwise `refusal` or `errors.message` says why.
bool run_jpeg_decode(JpegDecode& j) {
  // The error handlers are installed before jpeg_create_decompress, so a failure even there
  // reaches jpeg_fail.
  j.cinfo.err = jpeg_std_error(&j.errors.mgr);
  j.errors.mgr.error_exit = jpeg_fail;
  j.errors.mgr.emit_message = jpeg_message;
  // setjmp returns nonzero only after a longjmp from jpeg_fail or jpeg_progress. Every false
  // return has destroyed the decompressor before leaving.
  if (setjmp(j.errors.jump)) {
    jpeg_destroy_decompress(&j.cinfo);
    return false;
  }
  jpeg_create_decompress(&j.cinfo);
  // The ceiling of libjpeg's own allocations; a progressive image that needs more is refused
  // (there is no backing store to spill to).
  j.cinfo.mem->max_memory_to_use = static_cast<long>(j.options.max_decode_bytes);
  j.progress.progress_monitor = jpeg_progress;
  j.cinfo.progress = &j.progress;
  jpeg_mem_src(&j.cinfo, reinterpret_cast<const unsigned char*>(j.in.data()),
               static_cast<unsigned long>(j.in.size()));
  // APP1 markers are kept whole, up to 0xFFFF bytes, so the Exif orientation can be read below.
  jpeg_save_markers(&j.cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&j.cinfo, TRUE);
  j.out.source_width = static_cast<int>(j.cinfo.image_width);
  j.out.source_height = static_cast<int>(j.cinfo.image_height);
  for (jpeg_saved_marker_ptr m = j.cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    int o =
        exif_orientation(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
    // Only a value other than 1 is stored, so a later APP1 that yields 1 does not undo an earlier
    // orientation.
    if (o != 1) j.out.orientation = o;
  }
  // Only the declared size matters here: the decode below is scaled down.
  j.refusal = check_dimensions(j.cinfo.image_width, j.cinfo.image_height, 0, j.options);
  if (j.refusal) {
    jpeg_destroy_decompress(&j.cinfo);
    return false;
  }
  // Scaled in the DCT by the largest power of two that keeps the long side at least the size
  // shown: a 12-megapixel photo decodes at a quarter of its pixels, for a quarter of the time
  // and memory.
  const unsigned long long long_side = std::max(j.cinfo.image_width, j.cinfo.image_height);
  unsigned denom = 1;
  // For example, 4000 x 3000 with max_long_side 1568: 4000/2 = 2000 ≥ 1568 gives denom 2, then
  // 4000/4 = 1000 < 1568 stops the loop, so the decode runs at 2000 x 1500. denom never exceeds 8.
  while (denom < 8 && long_side / (denom * 2) >= static_cast<unsigned>(j.options.max_long_side)) {
    denom *= 2;
  }
  j.cinfo.scale_num = 1;
  j.cinfo.scale_denom = denom;
  j.cmyk = j.cinfo.jpeg_color_space == JCS_CMYK || j.cinfo.jpeg_color_space == JCS_YCCK;
  j.adobe = j.cinfo.saw_Adobe_marker;
  // CMYK and YCCK are decoded as 4-channel CMYK and converted afterwards; every other colour space
  // is asked for as RGB.
  j.cinfo.out_color_space = j.cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&j.cinfo);
  Pixels& p = j.out.pixels;
  p.width = static_cast<int>(j.cinfo.output_width);
  p.height = static_cast<int>(j.cinfo.output_height);
  p.channels = j.cinfo.output_components;
  // Checked again on the scaled size with its real channel count, just before the buffer is
  // allocated.
  j.refusal = check_dimensions(j.cinfo.output_width, j.cinfo.output_height, p.channels, j.options);
  if (j.refusal) {
    jpeg_destroy_decompress(&j.cinfo);
    return false;
  }
  p.data.resize(static_cast<std::size_t>(p.width) * p.height * p.channels);
  // Rows are read one at a time straight into the packed buffer; libjpeg advances output_scanline
  // after each.
  while (j.cinfo.output_scanline < j.cinfo.output_height) {
    JSAMPROW row =
        p.data.data() + static_cast<std::size_t>(j.cinfo.output_scanline) * p.width * p.channels;
    jpeg_read_scanlines(&j.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&j.cinfo);
  jpeg_destroy_decompress(&j.cinfo);
  return true;
}

// CMYK as print files store it; Adobe's writers store it inverted.
void cmyk_to_rgb(Pixels& p, bool inverted) {
  // Each channel is first made to mean absence of ink (255 = none) and then multiplied by k. For
  // example, plain CMYK with c = 0 and k = 0 becomes 255 on every channel, which is white;
  // Adobe-inverted data already stores values that way.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(p.width) * p.height * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(p.width) * p.height; i < n; ++i) {
    int c = p.data[i * 4], m = p.data[i * 4 + 1], y = p.data[i * 4 + 2], k = p.data[i * 4 + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    rgb[i * 3] = static_cast<unsigned char>(c * k / 255);
    rgb[i * 3 + 1] = static_cast<unsigned char>(m * k / 255);
    rgb[i * 3 + 2] = static_cast<unsigned char>(y * k / 255);
  }
  p.data = std::move(rgb);
  p.channels = 3;
}

DecodeResult decode_jpeg(std::string_view in, const ViewOptions& o) {
  auto j = std::make_unique<JpegDecode>();
  j->in = in;
  j->options = o;
  if (!run_jpeg_decode(*j)) {
    // Dimension refusals come back as they were written.
    if (j->refusal) return *j->refusal;
    // libjpeg asks for a backing store only when its memory ceiling is reached.
    if (j->errors.mgr.msg_code == JERR_NO_BACKING_STORE) {
      return sys::Unexpected{
          "Decoding the image's " + std::to_string(j->out.source_width) + " x " +
          std::to_string(j->out.source_height) + " pixels would take more than the " +
          std::to_string(o.max_decode_bytes) + " bytes allowed for one image; it was not decoded."};
    }
    return corrupt("JPEG", j->errors.message);
  }
  // Only these decodes produced 4-channel CMYK; the conversion leaves 3-channel RGB.
  if (j->cmyk) cmyk_to_rgb(j->out.pixels, j->adobe);
  return std::move(j->out);
}

// --- PNG, through libpng's simplified interface (which keeps its setjmp inside libpng).

DecodeResult decode_png(std::string_view in, const ViewOptions& o) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // Only the header is read here, so the size and format are known before any pixel memory is
  // allocated.
  if (!png_image_begin_read_from_memory(&img, in.data(), in.size())) {
    std::string why = img.message;
    png_image_free(&img);
    return corrupt("PNG", why);
  }
  // Palette images count as having alpha, since their palette may carry transparency; they decode
  // as RGBA.
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0 || img.colormap_entries > 0;
  Decoded d;
  d.source_width = static_cast<int>(img.width);
  d.source_height = static_cast<int>(img.height);
  d.pixels.channels = alpha ? 4 : 3;
  if (auto refusal = check_dimensions(img.width, img.height, d.pixels.channels, o)) {
    png_image_free(&img);
    return *refusal;
  }
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  d.pixels.width = d.source_width;
  d.pixels.height = d.source_height;
  // PNG_IMAGE_SIZE follows the format just set, so the buffer holds packed RGB or RGBA rows; a
  // stride of 0 below means packed rows.
  d.pixels.data.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.pixels.data.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return corrupt("PNG", why);
  }
  png_image_free(&img);
  return d;
}

// --- GIF: the first image, drawn on a transparent screen.

struct GifSource {
  // The read position that giflib advances through gif_read.
  std::string_view in;
  std::size_t at = 0;
};

// Copies at most the bytes that are left; at the end it returns 0, which giflib sees as a short
// read.
int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->in.size() - s->at);
  std::memcpy(buf, s->in.data() + s->at, k);
  s->at += k;
  return static_cast<int>(k);
}

DecodeResult decode_gif(std::string_view in, const ViewOptions& o) {
  GifSource src{in};
  int err = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &err);
  if (!g) return corrupt("GIF", GifErrorString(err));
  // Closes the GIF on every return below.
  struct Close {
    GifFileType* g;
    ~Close() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close{g};
  auto fail = [&] {
    // Falls back to "unreadable" when giflib has no text for its error code.
    return corrupt("GIF", GifErrorString(g->Error) ? GifErrorString(g->Error) : "unreadable");
  };
  // -1 matches no palette index; a graphics control extension before the image sets a real one.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return fail();
    if (type == TERMINATE_RECORD_TYPE) return corrupt("GIF", "it holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail();
      // The block's first byte is its length, and bit 0 of the flags byte marks ext[4] as the
      // transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1))
        transparent = ext[4];
      // The remaining sub-blocks are read and dropped; ext becomes null after the last one.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return fail();
    const GifImageDesc& desc = g->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    if (!map) return corrupt("GIF", "no colour table");
    // The screen is what a viewer shows; an image reaching past it (some writers leave the
    // screen at 0 x 0) widens it rather than being cut.
    const int width = std::max(g->SWidth, desc.Left + desc.Width);
    const int height = std::max(g->SHeight, desc.Top + desc.Height);
    Decoded d;
    d.source_width = width;
    d.source_height = height;
    d.pixels.channels = 4;
    if (auto refusal = check_dimensions(width, height, 4, o)) return *refusal;
    d.pixels.width = width;
    d.pixels.height = height;
    // Zeroed, so any area the image leaves uncovered, and any transparent index, stays fully
    // transparent.
    d.pixels.data.assign(static_cast<std::size_t>(width) * height * 4, 0);
    // At least one element, so the line buffer is never empty, even for a zero-width image.
    std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(desc.Width, 1)));
    // Interlaced rows come in four passes: every 8th from 0, every 8th from 4, every 4th
    // from 2, every 2nd from 1.
    static constexpr int START[] = {0, 4, 2, 1}, STEP[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? START[pass] : 0, step = desc.Interlace ? STEP[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) return fail();
        unsigned char* row =
            d.pixels.data.data() + (static_cast<std::size_t>(desc.Top + y) * width + desc.Left) * 4;
        for (int x = 0; x < desc.Width; ++x) {
          const int index = line[x];
          // An index at or beyond ColorCount is skipped like a transparent one, so a short colour
          // table is never read past its end.
          if (index == transparent || index >= map->ColorCount) continue;
          const GifColorType& c = map->Colors[index];
          row[x * 4] = c.Red;
          row[x * 4 + 1] = c.Green;
          row[x * 4 + 2] = c.Blue;
          row[x * 4 + 3] = 255;
        }
      }
    }
    // A second image means an animation; only its presence is looked at, past the
    // extensions before it.
    GifRecordType next = UNDEFINED_RECORD_TYPE;
    // A read failure here ends the probe and counts as no animation; the first image is still
    // returned.
    while (DGifGetRecordType(g, &next) != GIF_ERROR && next == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) break;
      while (ext && DGifGetExtensionNext(g, &ext) != GIF_ERROR) {
      }
      if (ext) break;
    }
    d.animated = next == IMAGE_DESC_RECORD_TYPE;
    return d;
  }
}

// --- WebP: a still image decoded straight to the size shown, an animation's first frame on
// its canvas.

std::pair<int, int> fit(int w, int h, int max_side) {
  // Keeps the aspect ratio, never scales up, and rounds to nearest with a floor of 1. For example,
  // 2000 x 1500 into 1568 gives k = 0.784 and 1568 x 1176, and 5000 x 1 keeps a height of 1.
  const int long_side = std::max(w, h);
  if (long_side <= max_side) return {w, h};
  const double k = static_cast<double>(max_side) / long_side;
  return {std::max(1, static_cast<int>(w * k + 0.5)), std::max(1, static_cast<int>(h * k + 0.5))};
}

// Supplies the text inside corrupt's brackets.
const char* webp_status(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "it ends early";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bad bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "undecodable";
  }
}

// The canvas size, not the frame's, is checked and allocated: w * h * 4 bytes.
DecodeResult decode_webp_frame(std::string_view in, const ViewOptions& o) {
  WebPData data{reinterpret_cast<const uint8_t*>(in.data()), in.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return corrupt("WebP", "unreadable container");
  struct Release {
    WebPDemuxer* d;
    WebPIterator it{};
    ~Release() {
      WebPDemuxReleaseIterator(&it);
      WebPDemuxDelete(d);
    }
  } r{demux};
  const int w = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
  const int h = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
  if (auto refusal = check_dimensions(w, h, 4, o)) return *refusal;
  if (!WebPDemuxGetFrame(demux, 1, &r.it)) return corrupt("WebP", "no first frame");
  // A frame reaching past the canvas is refused before anything is written into the canvas buffer.
  if (r.it.x_offset + r.it.width > w || r.it.y_offset + r.it.height > h) {
    return corrupt("WebP", "a frame outside its canvas");
  }
  Decoded d;
  d.source_width = w;
  d.source_height = h;
  // Only the frame count is read; no frame past the first is decoded.
  d.animated = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT) > 1;
  d.pixels = {w, h, 4, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 4, 0)};
  // The first frame is decoded in place at its offset onto the zeroed canvas, with the canvas row
  // stride of w * 4.
  const std::size_t offset = (static_cast<std::size_t>(r.it.y_offset) * w + r.it.x_offset) * 4;
  if (!WebPDecodeRGBAInto(r.it.fragment.bytes, r.it.fragment.size, d.pixels.data.data() + offset,
                          d.pixels.data.size() - offset, w * 4)) {
    return corrupt("WebP", "its first frame does not decode");
  }
  return d;
}

DecodeResult decode_webp(std::string_view in, const ViewOptions& o) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return corrupt("WebP", "decoder unavailable");
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  VP8StatusCode status = WebPGetFeatures(bytes, in.size(), &config.input);
  if (status != VP8_STATUS_OK) return corrupt("WebP", webp_status(status));
  // Animated files take the canvas path, decoded whole and unscaled.
  if (config.input.has_animation) return decode_webp_frame(in, o);
  const int w = config.input.width, h = config.input.height;
  // Channels 0 is used because libwebp scales while decoding, so only the declared pixel count is
  // limited here.
  if (auto refusal = check_dimensions(w, h, 0, o)) return *refusal;
  const bool alpha = config.input.has_alpha;
  // libwebp scales straight to the fitted size, so view_image's own fit later yields the same size
  // and resized makes a plain copy.
  auto [sw, sh] = fit(w, h, o.max_long_side);
  if (sw != w || sh != h) {
    config.options.use_scaling = 1;
    config.options.scaled_width = sw;
    config.options.scaled_height = sh;
  }
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  Decoded d;
  d.source_width = w;
  d.source_height = h;
  d.pixels = {sw, sh, alpha ? 4 : 3, {}};
  d.pixels.data.resize(static_cast<std::size_t>(sw) * sh * d.pixels.channels);
  // libwebp writes into d's buffer, whose stride and size match the fitted width and channel
  // count.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = d.pixels.data.data();
  config.output.u.RGBA.stride = sw * d.pixels.channels;
  config.output.u.RGBA.size = d.pixels.data.size();
  status = WebPDecode(bytes, in.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return corrupt("WebP", webp_status(status));
  return d;
}

// --- Turning, scaling, encoding.

// The pixels as they are meant to be seen, for Exif orientations 2 to 8.
Pixels upright(Pixels p, int orientation) {
  // Orientation 1 and out-of-range values return the pixels unchanged.
  if (orientation < 2 || orientation > 8) return p;
  // Orientations 5 to 8 swap width and height.
  const bool swap = orientation >= 5;
  Pixels out{swap ? p.height : p.width, swap ? p.width : p.height, p.channels, {}};
  out.data.resize(p.data.size());
  // For each output pixel, the switch finds its source pixel. For example, orientation 6 on a 4 x
  // 2 source gives a 2 x 4 result whose top-left pixel is the source's (0, 1), its bottom-left
  // corner.
  const int W = p.width, H = p.height, c = p.channels;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = W - 1 - x;
          break;
        case 3:
          sx = W - 1 - x, sy = H - 1 - y;
          break;
        case 4:
          sy = H - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = H - 1 - x;
          break;
        case 7:
          sx = W - 1 - y, sy = H - 1 - x;
          break;
        case 8:
          sx = W - 1 - y, sy = x;
          break;
      }
      std::memcpy(&out.data[(static_cast<std::size_t>(y) * out.width + x) * c],
                  &p.data[(static_cast<std::size_t>(sy) * W + sx) * c], c);
    }
  }
  return out;
}

Pixels resized(const Pixels& p, int w, int h) {
  // At the same size this returns a copy and does no resampling.
  if (w == p.width && h == p.height) return p;
  Pixels out{w, h, p.channels,
             std::vector<unsigned char>(static_cast<std::size_t>(w) * h * p.channels)};
  // Resampling works in sRGB. With 4 channels, channel 3 is named as alpha so that it is handled
  // as alpha rather than as a colour.
  stbir_resize_uint8_srgb(p.data.data(), p.width, p.height, 0, out.data.data(), w, h, 0, p.channels,
                          p.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0);
  return out;
}

// Any alpha other than 255 counts; 3-channel pixels are never transparent.
bool transparent(const Pixels& p) {
  if (p.channels != 4) return false;
  for (std::size_t i = 3; i < p.data.size(); i += 4) {
    if (p.data[i] != 255) return true;
  }
  return false;
}

Pixels without_alpha(const Pixels& p) {
  if (p.channels == 3) return p;
  Pixels out{p.width, p.height, 3,
             std::vector<unsigned char>(static_cast<std::size_t>(p.width) * p.height * 3)};
  for (std::size_t i = 0, n = static_cast<std::size_t>(p.width) * p.height; i < n; ++i) {
    std::memcpy(&out.data[i * 3], &p.data[i * 4], 3);
  }
  return out;
}

// Uses the same setjmp pattern as JpegDecode; jpeg_mem_dest fills buffer and size as libjpeg
// writes.
struct JpegEncode {
  jpeg_compress_struct cinfo{};
  JpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

bool run_jpeg_encode(JpegEncode& e, const Pixels& p, int quality) {
  e.cinfo.err = jpeg_std_error(&e.errors.mgr);
  e.errors.mgr.error_exit = jpeg_fail;
  if (setjmp(e.errors.jump)) {
    jpeg_destroy_compress(&e.cinfo);
    return false;
  }
  jpeg_create_compress(&e.cinfo);
  jpeg_mem_dest(&e.cinfo, &e.buffer, &e.size);
  e.cinfo.image_width = static_cast<JDIMENSION>(p.width);
  e.cinfo.image_height = static_cast<JDIMENSION>(p.height);
  // Only 3-channel RGB is encoded; view_image passes pixels through without_alpha first.
  e.cinfo.input_components = 3;
  e.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, quality, TRUE);
  // Optimised Huffman tables make the file smaller at the same quality, which helps it meet the
  // size limit.
  e.cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&e.cinfo, TRUE);
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(p.data.data()) +
                   static_cast<std::size_t>(e.cinfo.next_scanline) * p.width * 3;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  jpeg_destroy_compress(&e.cinfo);
  return true;
}

sys::Expected<std::string> encode_jpeg(const Pixels& rgb, int quality) {
  auto e = std::make_unique<JpegEncode>();
  bool ok = run_jpeg_encode(*e, rgb, quality);
  // Copied out before the buffer is freed; on failure nothing is copied.
  std::string out = ok ? std::string(reinterpret_cast<const char*>(e->buffer), e->size) : "";
  std::free(e->buffer);
  if (!ok)
    return sys::Unexpected{std::string("Cannot encode the image as JPEG: ") + e->errors.message};
  return out;
}

sys::Expected<std::string> encode_png(const Pixels& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(p.width);
  img.height = static_cast<png_uint_32>(p.height);
  img.format = p.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no output buffer, libpng only reports the size needed; the second call writes into a
  // string of that size.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, p.data.data(), 0, nullptr)) {
    return sys::Unexpected{std::string("Cannot encode the image as PNG: ") + img.message};
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, p.data.data(), 0, nullptr)) {
    return sys::Unexpected{std::string("Cannot encode the image as PNG: ") + img.message};
  }
  // Trimmed to the number of bytes actually written.
  out.resize(size);
  return out;
}

}  // namespace

// Decides by magic bytes alone.
Format sniff(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return Format::png;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return Format::gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::webp;
  // ISO media files carry their brand at offset 8; every brand listed maps to heic, which
  // view_image refuses.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    std::string_view brand = b.substr(8, 4);
    for (std::string_view heic :
         {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"}) {
      if (brand == heic) return Format::heic;
    }
  }
  return Format::unknown;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::jpeg:
      return "JPEG";
    case Format::png:
      return "PNG";
    case Format::gif:
      return "GIF";
    case Format::webp:
      return "WebP";
    case Format::heic:
      return "HEIC";
    case Format::unknown:
      break;
  }
  return "unknown";
}

sys::Expected<Picture> view_image(std::string_view bytes, const ViewOptions& o) {
  const Format format = sniff(bytes);
  // A placeholder error: every case below either assigns a decoder result or returns.
  DecodeResult decoded = sys::Unexpected{""};
  switch (format) {
    case Format::jpeg:
      decoded = decode_jpeg(bytes, o);
      break;
    case Format::png:
      decoded = decode_png(bytes, o);
      break;
    case Format::gif:
      decoded = decode_gif(bytes, o);
      break;
    case Format::webp:
      decoded = decode_webp(bytes, o);
      break;
    case Format::heic:
    case Format::unknown:
      return sys::Unexpected{std::string("Cannot show this format (") + format_name(format) +
                             ") as an image."};
  }
  if (!decoded) return sys::Unexpected{decoded.error()};
  Decoded& d = *decoded;
  // Turned upright first, so fit and the reported width and height describe the upright picture.
  Pixels base = upright(std::move(d.pixels), d.orientation);
  // A transparent picture stays PNG even when JPEG was asked for, while an opaque PNG source
  // becomes JPEG by default.
  const bool png = o.encoding == Encoding::png || transparent(base);
  // Here png is false, so no pixel was transparent, and dropping the alpha channel changes no
  // colour.
  if (!png) base = without_alpha(base);
  auto [w, h] = fit(base.width, base.height, o.max_long_side);
  Picture pic;
  pic.source = format;
  pic.source_width = d.source_width;
  pic.source_height = d.source_height;
  pic.animated = d.animated;
  pic.mime_type = png ? "image/png" : "image/jpeg";
  // Each round tries one size: PNG once, or JPEG at 85, 75, 60 and 45 until one fits. A miss
  // shrinks both sides by 0.75, so 1568 x 1176 is tried next at 1176 x 882.
  for (int shrink = 0; shrink <= MAX_SHRINKS; ++shrink) {
    Pixels p = resized(base, w, h);
    if (png) {
      auto encoded = encode_png(p);
      // An encoding error ends the whole attempt at once, without trying a smaller size.
      if (!encoded) return sys::Unexpected{encoded.error()};
      pic.bytes = std::move(*encoded);
    } else {
      for (int q : JPEG_QUALITIES) {
        auto encoded = encode_jpeg(p, q);
        if (!encoded) return sys::Unexpected{encoded.error()};
        pic.bytes = std::move(*encoded);
        if (pic.bytes.size() <= o.max_encoded_bytes) break;
      }
    }
    if (pic.bytes.size() <= o.max_encoded_bytes) {
      pic.width = w;
      pic.height = h;
      return pic;
    }
    // The sides are truncated, with a floor of 1, so the aspect ratio drifts slightly from one
    // round to the next.
    w = std::max(1, static_cast<int>(w * SHRINK_STEP));
    h = std::max(1, static_cast<int>(h * SHRINK_STEP));
  }
  // Reached only when even the 13th size is still too large.
  return sys::Unexpected{"The image does not encode within " + std::to_string(o.max_encoded_bytes) +
                         " bytes."};
}

}  // namespace media
