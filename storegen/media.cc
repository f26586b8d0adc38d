#include "storegen/media.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace storegen {
namespace {

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_be16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// CRC-32 as PNG and zlib define it (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(const std::string& data, size_t from = 0) {
  static const auto TABLE = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (size_t i = from; i < data.size(); ++i)
    c = TABLE[(c ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

// The CRC Ogg pages carry (not reflected, polynomial 0x04C11DB7, no final xor).
std::uint32_t ogg_crc(const std::string& data) {
  static const auto TABLE = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t r = n << 24;
      for (int k = 0; k < 8; ++k) r = r & 0x80000000U ? (r << 1) ^ 0x04C11DB7U : r << 1;
      t[n] = r;
    }
    return t;
  }();
  std::uint32_t c = 0;
  for (unsigned char b : data) c = (c << 8) ^ TABLE[((c >> 24) ^ b) & 0xFF];
  return c;
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, crc32(body));
}

std::string ogg_page(int header_type, std::uint64_t granule, std::uint32_t serial,
                     std::uint32_t sequence, const std::string& segments_table,
                     const std::string& payload) {
  std::string page = "OggS";
  page.push_back(0);  // version
  page.push_back(static_cast<char>(header_type));
  put_le(page, granule, 8);
  put_le(page, serial, 4);
  put_le(page, sequence, 4);
  put_le(page, 0, 4);  // the CRC, filled in below
  page.push_back(static_cast<char>(segments_table.size()));
  page += segments_table + payload;
  const std::uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return page;
}

// An Ogg page holding exactly one packet shorter than 255 bytes.
std::string single_packet_page(int header_type, std::uint32_t serial, std::uint32_t sequence,
                               const std::string& packet) {
  return ogg_page(header_type, 0, serial, sequence,
                  std::string(1, static_cast<char>(packet.size())), packet);
}

void box(std::string& out, const char* type, const std::string& body) {
  put_be32(out, static_cast<std::uint32_t>(8 + body.size()));
  out.append(type, 4);
  out += body;
}

}  // namespace

std::string png_bytes(std::uint32_t rgb) {
  constexpr int SIZE = 16;
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, SIZE);
  put_be32(ihdr, SIZE);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  png_chunk(out, "IHDR", ihdr);

  std::string raw;
  for (int y = 0; y < SIZE; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < SIZE; ++x) {
      raw.push_back(static_cast<char>((rgb >> 16) & 0xFF));
      raw.push_back(static_cast<char>((rgb >> 8) & 0xFF));
      raw.push_back(static_cast<char>(rgb & 0xFF));
    }
  }
  // A zlib stream with one stored (uncompressed) deflate block: no compressor needed.
  std::string z = "\x78\x01";
  z.push_back(1);  // final block, stored
  put_le(z, raw.size(), 2);
  put_le(z, ~raw.size() & 0xFFFF, 2);
  z += raw;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, (b << 16) | a);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", "");
  return out;
}

std::string ogg_opus_bytes(int seconds, std::uint32_t serial) {
  constexpr int PRE_SKIP = 312;
  std::string head = "OpusHead";
  head.push_back(1);  // version
  head.push_back(1);  // channels
  put_le(head, PRE_SKIP, 2);
  put_le(head, 48000, 4);
  put_le(head, 0, 2);  // output gain
  head.push_back(0);   // channel mapping family
  std::string tags = "OpusTags";
  const std::string vendor = "tandrel demo store";
  put_le(tags, vendor.size(), 4);
  tags += vendor;
  put_le(tags, 0, 4);  // no user comments

  std::string out = single_packet_page(0x02, serial, 0, head);
  out += single_packet_page(0x00, serial, 1, tags);
  // 20 ms silent CELT frames (TOC 0xF8: full band, mono, one frame), 50 per second; one page
  // holds at most 255 of them.
  const std::string frame("\xF8\xFF\xFE", 3);
  const int frames = seconds * 50;
  std::uint32_t sequence = 2;
  std::uint64_t granule = PRE_SKIP;
  for (int done = 0; done < frames;) {
    const int n = std::min(255, frames - done);
    done += n;
    granule += static_cast<std::uint64_t>(n) * 960;
    std::string payload;
    for (int i = 0; i < n; ++i) payload += frame;
    out += ogg_page(done == frames ? 0x04 : 0x00, granule, serial, sequence++,
                    std::string(static_cast<size_t>(n), static_cast<char>(frame.size())), payload);
  }
  return out;
}

std::string mp4_bytes(int seconds) {
  std::string out;
  std::string ftyp = "isom";
  put_be32(ftyp, 0x200);
  ftyp += "isomiso2mp41";
  box(out, "ftyp", ftyp);
  std::string mvhd;
  put_be32(mvhd, 0);     // version 0, no flags
  put_be32(mvhd, 0);     // creation time
  put_be32(mvhd, 0);     // modification time
  put_be32(mvhd, 1000);  // time scale: milliseconds
  put_be32(mvhd, static_cast<std::uint32_t>(seconds) * 1000);
  put_be32(mvhd, 0x00010000);  // rate 1.0
  put_be16(mvhd, 0x0100);      // volume 1.0
  mvhd += std::string(10, '\0');
  const std::uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (std::uint32_t m : matrix) put_be32(mvhd, m);
  mvhd += std::string(24, '\0');  // pre-defined
  put_be32(mvhd, 1);              // next track ID
  std::string moov;
  box(moov, "mvhd", mvhd);
  box(out, "moov", moov);
  return out;
}

std::string pdf_bytes(const std::string& title) {
  std::string text;
  for (char c : title) {
    if (c < 0x20 || c > 0x7E) c = '?';
    if (c == '(' || c == ')' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  const std::string stream = "BT /F1 20 Tf 72 760 Td (" + text + ") Tj ET\n";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
      " /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::string xref = "xref\n0 6\n0000000000 65535 f \n";
  int number = 1;
  for (const std::string& body : objects) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", out.size());
    xref += entry;
    out += std::to_string(number++) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref_at = out.size();
  out += xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref_at) +
         "\n%%EOF\n";
  return out;
}

}  // namespace storegen
