// The command-line reader: how each form of an argument is read, as a table of command
// lines and what comes out of them.
#include "tandrel-relay/arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace arguments {
namespace {

// Reads the whole command line, taking a value after every option whose name is in
// `valued`, and writes what it read: "name=value" for an option with its value, "name" for a
// flag, "@operand" for an operand, "name!" for an option whose value is missing.
std::string read_all(const std::vector<std::string>& args, Operands operands,
                     const std::vector<std::string>& valued) {
  Reader read(args, operands);
  std::string out;
  while (auto item = read.next()) {
    if (!out.empty()) out += ' ';
    if (item->operand) {
      out += "@" + item->name;
    } else if (std::find(valued.begin(), valued.end(), item->name) != valued.end()) {
      auto v = read.value();
      out += v ? item->name + "=" + *v : item->name + "!";
    } else {
      out += item->name + (item->inline_value ? "(=)" : "");
    }
  }
  return out;
}

TEST(Arguments, EachFormIsReadAsItsCommandMeansIt) {
  const std::vector<std::string> valued = {"--port", "--me"};
  struct {
    std::vector<std::string> args;
    Operands operands;
    const char* read;
  } cases[] = {
      {{}, Operands::none, ""},
      {{"--port", "80", "--seed-demo"}, Operands::none, "--port=80 --seed-demo"},
      {{"--port=80"}, Operands::none, "--port=80"},
      {{"--port="}, Operands::none, "--port="},
      {{"--port"}, Operands::none, "--port!"},
      // A value is the next argument whatever it looks like.
      {{"--port", "--seed-demo"}, Operands::none, "--port=--seed-demo"},
      {{"--seed-demo=yes"}, Operands::none, "--seed-demo(=)"},
      {{"-h"}, Operands::none, "-h"},
      {{"-x=1"}, Operands::none, "-x=1"},
      // Without operands every word is an option, so a stray word is told as unknown.
      {{"word", "--"}, Operands::none, "word --"},
      {{"a.txt", "--me", "Ana", "-", ""}, Operands::allowed, "@a.txt --me=Ana @- @"},
      {{"--me=A=B", "b.zip"}, Operands::allowed, "--me=A=B @b.zip"},
      {{"--", "--me", "x"}, Operands::allowed, "@--me @x"},
      {{"a", "--", "--"}, Operands::allowed, "@a @--"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(read_all(c.args, c.operands, valued), c.read) << joined;
  }
}

TEST(Arguments, AnItemKeepsWhatWasWritten) {
  const std::vector<std::string> args = {"--port=80", "--bogus"};
  Reader read(args);
  EXPECT_EQ(read.next()->given, "--port=80");
  EXPECT_EQ(read.next()->given, "--bogus");
  EXPECT_FALSE(read.next());
}

}  // namespace
}  // namespace arguments
