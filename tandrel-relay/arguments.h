#pragma once
// The command lines of tandrel-link and its subcommands, read one item at a time: options
// as "--name VALUE" or "--name=VALUE", flags, and, for a command that takes them, operands,
// with "--" ending the options.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace arguments {

// Operands::none: every argument is read as an option, so a stray word is an unknown
// argument. Operands::allowed: a word (or "-", or anything after "--") is an operand.
enum class Operands { none, allowed };

struct Item {
  std::string name;   // the option without its "=VALUE" ("--port"), or the operand
  std::string given;  // as written ("--port=80"), for messages
  bool operand = false;
  bool inline_value = false;  // written "--name=VALUE"
};

class Reader {
 public:
  explicit Reader(const std::vector<std::string>& args, Operands operands = Operands::none);

  // The next item; nothing at the end.
  std::optional<Item> next();
  // The value of the option just read: its "=VALUE", else the next argument, which is then
  // used up; nothing when the command line ends first.
  std::optional<std::string> value();

 private:
  const std::vector<std::string>& args_;
  Operands operands_;
  std::size_t next_ = 0;
  bool options_done_ = false;
  std::optional<std::string> inline_value_;
};

}  // namespace arguments
