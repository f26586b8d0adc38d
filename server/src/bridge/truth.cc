#include "bridge/truth.h"

namespace bridge {

bool truthy(const nlohmann::ordered_json& v) {
  using type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case type::boolean:
      return v.get<bool>();
    case type::number_integer:
    case type::number_unsigned:
    case type::number_float:
      return v.get<double>() != 0.0;
    case type::string:
      // A json's empty() is false for every text; the text itself says.
      return !v.get_ref<const std::string&>().empty();
    case type::array:
    case type::object:
    case type::binary:
      return !v.empty();
    case type::null:
    case type::discarded:
      return false;
  }
  return false;
}

bool member_truthy(const nlohmann::ordered_json& object, const char* member) {
  if (!object.is_object()) return false;
  auto it = object.find(member);
  return it != object.end() && truthy(*it);
}

}  // namespace bridge
