#pragma once
// Believable names, numbers and message texts for the synthetic store.
#include <string>

#include "storegen/random.h"

namespace storegen {

// "First Last" from an international mix of names.
std::string person_name(Random& r);

// A phone number with country code and no "+", in a plausible national format.
std::string phone_number(Random& r);

// A group's display name.
std::string group_name(Random& r);

// A message text: mostly short replies and single sentences, now and then a few sentences.
std::string message_text(Random& r);

// A short caption for a photo or video, or "" (most media carry none).
std::string caption(Random& r);

// A document's file name, such as "Invoice_2024_03.pdf".
std::string document_name(Random& r);

}  // namespace storegen
