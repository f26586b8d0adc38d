#pragma once
// How the bridge's JSON members are read as truth values, the one reading both the send
// outcomes and the link status use: missing, null, false, 0 and empty texts, arrays and
// objects are false; everything else is true.
#include <nlohmann/json.hpp>

namespace bridge {

bool truthy(const nlohmann::ordered_json& value);

// `member` of `object` read as above; false when `object` is no object or lacks it.
bool member_truthy(const nlohmann::ordered_json& object, const char* member);

}  // namespace bridge
