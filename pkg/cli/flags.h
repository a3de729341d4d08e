// Flags of commands: typed values bound to the caller's variables, flag sets, and the parser of
// a command line's flags and positional arguments.
//
// Accepted forms: "--name=value", "--name value", "-n value", "-nvalue", "-n=value"; boolean
// flags take no separate value ("--name", "-n", "--name=false") and their shorthands combine
// ("-qx"). Positional arguments may stand between flags; "--" ends the flags and everything
// after it is positional; "-" alone is positional. A value is taken as it is, also when it
// begins with "-" ("--master-timeout -1").
//
// Parser texts (the caller shows them after "Error: "):
//   unknown flag: --name
//   unknown shorthand flag: 'x' in -xyz
//   flag needs an argument: --name            flag needs an argument: 'n' in -n
//   bad flag syntax: ---name
//   invalid argument "v" for "-n, --name" flag: <what the flag takes>
// where what the flag takes reads "a whole number from <min> to <max> is expected" (the range of
// the flag's type), "true or false is expected", "a duration such as 30s, 1m30s or 2h is
// expected", "an IPv4 or IPv6 address is expected", or the error of a value of the caller's own.
//
// A flag set is built once, when the program builds its command tree, and used by one task.
// Defining a flag twice (by name or shorthand) and marking a flag that does not exist are
// programming errors and panic.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quorix::cli {

// An IPv4 or IPv6 address. IPv4 addresses and their IPv4-mapped IPv6 forms are equal.
class IP {
 public:
  // The address, or none when the text is not one (dotted IPv4 without leading zeros, or IPv6).
  static std::optional<IP> Parse(std::string_view text);
  // Dotted form for IPv4 (and IPv4-mapped) addresses, the compressed lower-case form otherwise.
  std::string String() const;
  bool operator==(const IP& other) const { return b_ == other.b_; }

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 is kept in its IPv4-mapped form
};

// A flag's value: parses texts into the bound variable.
class Value {
 public:
  virtual ~Value() = default;
  // Parses the text into the variable; the error is the parse error alone.
  virtual base::Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // The name shown in help after the flag ("string", "uint", "int32", ...); empty for booleans.
  virtual std::string_view Type() const = 0;
  virtual bool IsBool() const { return false; }
  // The value says nothing worth a "(default ...)" note.
  virtual bool IsZero() const = 0;
  // Help shows the default quoted.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;        // without "--"
  char Shorthand = 0;      // 0 when there is none
  std::string Usage;
  std::unique_ptr<cli::Value> Value;
  std::string DefValue;    // the value's text when the flag was defined
  bool DefIsZero = true;   // the default needs no note in help
  bool Hidden = false;
  bool Required = false;
  bool Changed = false;    // set on the command line
  std::string Completion;  // the bash function that completes the flag's value; empty for none

  // "-n, --name" or "--name".
  std::string DisplayName() const;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each binds the flag to *p (which must outlive the set) and stores the default there.
  // shorthand 0 means none.
  void BoolVar(bool* p, std::string name, char shorthand, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, char shorthand, std::string def, std::string usage);
  void UintVar(uint64_t* p, std::string name, char shorthand, uint64_t def, std::string usage);  // "uint"
  void Uint32Var(uint32_t* p, std::string name, char shorthand, uint32_t def, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, char shorthand, uint64_t def, std::string usage);
  void Int32Var(int32_t* p, std::string name, char shorthand, int32_t def, std::string usage);
  void Int64Var(int64_t* p, std::string name, char shorthand, int64_t def, std::string usage);
  void DurationVar(base::Duration* p, std::string name, char shorthand, base::Duration def,
                   std::string usage);
  // A list: each occurrence adds the comma-separated items of its value (the first occurrence
  // replaces the default); an empty value adds nothing.
  void StringSliceVar(std::vector<std::string>* p, std::string name, char shorthand,
                      std::vector<std::string> def, std::string usage);
  // An address; absent (the default) until given.
  void IPVar(std::optional<IP>* p, std::string name, char shorthand, std::string usage);
  // A flag with a value of the caller's own type.
  void Var(std::unique_ptr<cli::Value> v, std::string name, char shorthand, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  // Each panics when the flag does not exist.
  void MarkHidden(std::string_view name);
  void MarkRequired(std::string_view name);
  void SetCompletion(std::string_view name, std::string function);

  // The flags in definition order.
  std::vector<Flag*> All() const;

 private:
  void add(std::unique_ptr<cli::Value> v, std::string name, char shorthand, std::string usage);
  Flag& mustLookup(std::string_view name) const;

  std::vector<std::unique_ptr<Flag>> flags_;
};

// Parses args against the flags of the sets (searched in order) and gives the positional
// arguments in their order.
base::Result<std::vector<std::string>> ParseFlags(const std::vector<const FlagSet*>& sets,
                                                  const std::vector<std::string>& args);

// Help lines of the visible flags, sorted by name, one per line:
// "  -n, --name type   usage (default x)", the usages aligned in one column.
std::string FlagUsages(const std::vector<Flag*>& flags);

}  // namespace quorix::cli
