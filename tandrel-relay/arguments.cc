#include "tandrel-relay/arguments.h"

#include <utility>

namespace arguments {

Reader::Reader(const std::vector<std::string>& args, Operands operands)
    : args_(args), operands_(operands) {}

std::optional<Item> Reader::next() {
  inline_value_.reset();
  if (next_ >= args_.size()) return std::nullopt;
  const std::string& arg = args_[next_++];
  if (operands_ == Operands::allowed) {
    if (!options_done_ && arg == "--") {
      options_done_ = true;
      return next();
    }
    if (options_done_ || arg.empty() || arg[0] != '-' || arg == "-") {
      return Item{.name = arg, .given = arg, .operand = true};
    }
  }
  Item item{.name = arg, .given = arg};
  if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
    item.name = arg.substr(0, eq);
    item.inline_value = true;
    inline_value_ = arg.substr(eq + 1);
  }
  return item;
}

std::optional<std::string> Reader::value() {
  if (inline_value_) return std::exchange(inline_value_, std::nullopt);
  if (next_ < args_.size()) return args_[next_++];
  return std::nullopt;
}

}  // namespace arguments
