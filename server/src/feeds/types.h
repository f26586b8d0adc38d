#pragma once
// The event types the server offers, written once: names, descriptions, and the input and
// payload schemas, the payload's from the field table of the Message record.
#include "mcp/events.h"

namespace feeds {

inline constexpr char MESSAGE_RECEIVED[] = "message_received";
inline constexpr char LINK_CHANGED[] = "link_changed";

mcp::EventType message_received_type();
mcp::EventType link_changed_type();

// Said to a client that declares the extension, after the server's own instructions.
extern const char EVENTS_INSTRUCTIONS[];
// Said at `initialize`, where the channel is offered: what its messages are and how to answer.
extern const char CHANNEL_INSTRUCTIONS[];

}  // namespace feeds
