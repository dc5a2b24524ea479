// The command line: single-dash options with a usage text, and the `-game` option.
//
// The parser follows the usual single-dash conventions: "-name value" or "-name=value"
// (a double dash is accepted too), a switch is set by "-name" alone or "-name=true" /
// "-name=false", and "--" ends the options. Anything it cannot read (an unknown option,
// a missing or malformed value, a stray argument) is a refused command line: the caller
// prints the problem and the usage text and ends with status 2. "-h" and "-help" ask for
// the usage text itself.
//
// `-game` takes one game per occurrence, ID:MIN:MAX[:KIND[:MODE]] or, for a world,
// ID:MIN:MAX:WORLD[:INSTANCE[:PRESENCE]], and collects them in command-line order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"
#include "store/records.h"

namespace velmora::cmd {

// An error of the start-up: its text is what the operator reads after "velmora:". The
// configuration reader fails with the same kind of error.
using config::Error;
using config::Result;
using config::Status;
using config::wrap;

// The value of one option.
class Value {
 public:
  virtual ~Value() = default;
  // Takes one occurrence of the option; an error refuses the command line.
  virtual Status Set(std::string_view text) = 0;
  // The value as text (for the usage text's defaults).
  virtual std::string String() const = 0;
  // A switch needs no value after its name.
  virtual bool IsSwitch() const { return false; }
  // The word the usage text shows after the option's name ("string", "int", "value").
  virtual std::string_view TypeName() const { return "value"; }
};

// The games of `-game`, in command-line order.
class gameFlags : public Value {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;

  const std::vector<store::Game>& games() const { return games_; }

 private:
  Status setWorld(const std::vector<std::string>& parts);
  std::vector<store::Game> games_;
};

// The outcome of parsing a command line.
struct ParseOutcome {
  enum Kind { Ok, Help, Refused } kind = Ok;
  std::string problem;  // for Refused: what is wrong, one line
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  // An integer from `least` to `most`.
  void Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage, std::int64_t least,
           std::int64_t most);
  // An option with a value of its own; the value's String() at registration is its
  // default.
  void Var(std::string name, Value* value, std::string usage);

  // Parses the arguments (without the program name).
  ParseOutcome Parse(const std::vector<std::string>& args);

  // The usage text: "Usage of velmora:" and every option in name order with its type,
  // help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    Value* value;
    std::string usage;
    std::string def;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<Value>> owned_;
};

}  // namespace velmora::cmd
