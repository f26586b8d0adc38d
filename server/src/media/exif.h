#pragma once
// The one Exif field a picture needs to be shown upright: its orientation.
#include <string_view>

namespace media {

// The orientation (1 to 8, as Exif numbers them) in a JPEG's APP1 segment payload
// ("Exif\0\0" and a TIFF structure); 1 (upright) when the segment is not Exif, holds no
// orientation, or is malformed. Reads only within `app1`.
int exif_orientation(std::string_view app1);

}  // namespace media
