#include "tools/views.h"

#include "tools/link_tools.h"
#include "tools/send_tools.h"
#include "views/views_html.h"

namespace tools {

std::vector<mcp::View> view_table() {
  return {
      {.uri = PAIRING_VIEW_URI,
       .name = "pairing",
       .title = "Link WhatsApp",
       .description = "The current QR code to scan with the phone, until the link takes.",
       .html = PAIRING_VIEW_HTML},
      {.uri = CONFIRM_SEND_VIEW_URI,
       .name = "confirm-send",
       .title = "Confirm a WhatsApp send",
       .description = "What a send would put out, with Send and Don't send.",
       .html = CONFIRM_SEND_VIEW_HTML},
  };
}

}  // namespace tools
