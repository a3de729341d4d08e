/*
 * Implements typed flag values that write parsed text into caller-owned variables, flag sets that
 * own those values, the command-line parser and the help formatter. Each FlagSet *Var method first
 * stores the default into the bound variable and then calls add. add checks the name and
 * shorthand, records the default's text and zero-ness from the value, and takes ownership of it.
 * ParseFlags walks the arguments, looks each flag up in the sets in order, and passes its text
 * through setFlag to Value::Set, which marks Changed on success. FlagUsages later reads Hidden,
 * Type, DefValue and DefIsZero to build aligned help lines.
 */
#include "pkg/cli/flags.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace quorix::cli {

// ---- IP ----

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee, so the text
  // is copied first.
  const std::string s(text);
  IP ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.b_[10] = 0xff;
    ip.b_[11] = 0xff;
    std::memcpy(ip.b_.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  // Text that inet_pton refuses for both families gives no address; the tests show this for a zone
  // suffix such as %eth0.
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.b_.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IP::String() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {};
  // An address whose first 12 bytes match the mapped prefix prints in dotted form from its last
  // four bytes. Any other address prints in IPv6 form.
  if (std::memcmp(b_.data(), kMapped, sizeof kMapped) == 0) {
    ::inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

// ---- values ----

namespace {

// The empty Type keeps help from showing a value name, and IsBool lets the parser set the flag to
// true when no value is attached.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    base::Result<bool> v = base::ParseBool(text);
    // The parse's own error is replaced by a description of what is accepted; setFlag later
    // prefixes the given text and the flag's name.
    if (!v) return base::NewError("true or false is expected");
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string_view Type() const override { return ""; }
  bool IsBool() const override { return true; }
  // false counts as zero, so only a true default gets a default note in help.
  bool IsZero() const override { return !*p_; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string_view Type() const override { return "string"; }
  bool IsZero() const override { return p_->empty(); }
  // Strings are quoted in help, so a default of auto shows as "auto"; an empty default never gets
  // a note because IsZero holds.
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// Shared by every integer flag. T decides signedness and range, while type_ is only the name shown
// in help, so uint and uint64 flags differ in name but both bind uint64_t. type_ views a string
// literal passed by the *Var methods below.
template <class T>
class NumberValue : public Value {
 public:
  NumberValue(T* p, std::string_view type) : p_(p), type_(type) {}
  base::Error Set(std::string_view text) override {
    // The bit width bounds the parse, so text outside T's range is refused rather than cast down;
    // for int32_t, 2147483648 fails.
    constexpr int bits = static_cast<int>(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      base::Result<int64_t> v = base::ParseInt(text, bits);
      if (!v) return expected();
      *p_ = static_cast<T>(*v);
    } else {
      base::Result<uint64_t> v = base::ParseUint(text, bits);
      if (!v) return expected();
      *p_ = static_cast<T>(*v);
    }
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view Type() const override { return type_; }
  bool IsZero() const override { return *p_ == 0; }

 private:
  // What the flag takes, whatever was wrong with the text (its syntax or its range).
  static base::Error expected() {
    return base::Errorf("a whole number from {} to {} is expected", std::numeric_limits<T>::min(),
                        std::numeric_limits<T>::max());
  }

  T* p_;
  std::string_view type_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    base::Result<base::Duration> v = base::ParseDuration(text);
    if (!v) return base::NewError("a duration such as 30s, 1m30s or 2h is expected");
    *p_ = *v;
    return {};
  }
  std::string String() const override { return base::FormatDuration(*p_); }
  std::string_view Type() const override { return "duration"; }
  // A zero duration default gets no note in help.
  bool IsZero() const override { return p_->count() == 0; }

 private:
  base::Duration* p_;
};

class StringSliceValue : public Value {
 public:
  explicit StringSliceValue(std::vector<std::string>* p) : p_(p) {}
  // set_ belongs to this value, so the first occurrence on the command line replaces the default
  // list and each later one appends. For --token a,b -t c --token= the result is a, b, c: the
  // first occurrence replaces the list, the second appends c, and the empty value appends nothing.
  base::Error Set(std::string_view text) override {
    std::vector<std::string> items;
    // Empty text never reaches Split, so it contributes no items.
    if (!text.empty()) {
      items = base::Split(text, ",");
    }
    if (!set_) {
      *p_ = std::move(items);
      set_ = true;
    } else {
      p_->insert(p_->end(), items.begin(), items.end());
    }
    return {};
  }
  // A list prints bracketed, e.g. [a,b]. An empty list counts as zero, so it gets no default note.
  std::string String() const override { return "[" + base::Join(*p_, ",") + "]"; }
  std::string_view Type() const override { return "strings"; }
  bool IsZero() const override { return p_->empty(); }

 private:
  std::vector<std::string>* p_;
  bool set_ = false;
};

class IPValue : public Value {
 public:
  explicit IPValue(std::optional<IP>* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    // Surrounding whitespace is trimmed before parsing, so " fe80::1 " is accepted.
    std::optional<IP> ip = IP::Parse(base::TrimSpace(text));
    if (!ip) return base::NewError("an IPv4 or IPv6 address is expected");
    *p_ = *ip;
    return {};
  }
  // An absent address prints as <nil> and counts as zero.
  std::string String() const override { return *p_ ? (*p_)->String() : "<nil>"; }
  std::string_view Type() const override { return "ip"; }
  bool IsZero() const override { return !p_->has_value(); }

 private:
  std::optional<IP>* p_;
};

}  // namespace

// ---- flag sets ----

std::string Flag::DisplayName() const {
  // Shorthand 0 means none, so only the long form is given; this text appears quoted in setFlag's
  // error messages.
  if (Shorthand != 0) {
    return fmt::format("-{}, --{}", Shorthand, Name);
  }
  return "--" + Name;
}

void FlagSet::add(std::unique_ptr<cli::Value> v, std::string name, char shorthand, std::string usage) {
  // A name must be non-empty and must not start with '-', since it would then read as ---name. It
  // must not contain '=', which the parser uses to split name from value.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    base::Panic(fmt::format("flag name {} is not valid", base::Quote(name)));
  }
  // Duplicates are checked only within this set. The same name in another set is allowed, and
  // ParseFlags takes the first set's flag.
  if (Lookup(name) != nullptr) {
    base::Panic(fmt::format("flag redefined: {}", name));
  }
  if (shorthand != 0) {
    // A shorthand must be printable ASCII other than '-' and '=', so the parser never mistakes it
    // for a separator.
    if (shorthand == '-' || shorthand == '=' || static_cast<unsigned char>(shorthand) <= ' ' ||
        static_cast<unsigned char>(shorthand) >= 0x7f) {
      base::Panic(fmt::format("flag {}: shorthand {} is not valid", name, static_cast<int>(shorthand)));
    }
    if (Flag* other = LookupShorthand(shorthand)) {
      base::Panic(fmt::format("unable to redefine {} shorthand in flag {}: it is already used for {}",
                              base::Quote(std::string(1, shorthand)), name, other->Name));
    }
  }
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Shorthand = shorthand;
  f->Usage = std::move(usage);
  // These are read after the *Var caller stored the default into the variable, so DefValue and
  // DefIsZero describe the default. Later Set calls change the variable but not these fields.
  f->DefValue = v->String();
  f->DefIsZero = v->IsZero();
  f->Value = std::move(v);
  // Flags are kept in definition order, which All returns; lookups scan this vector linearly.
  flags_.push_back(std::move(f));
}

void FlagSet::BoolVar(bool* p, std::string name, char shorthand, bool def, std::string usage) {
  *p = def;
  add(std::make_unique<BoolValue>(p), std::move(name), shorthand, std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, char shorthand, std::string def, std::string usage) {
  *p = std::move(def);
  add(std::make_unique<StringValue>(p), std::move(name), shorthand, std::move(usage));
}

void FlagSet::UintVar(uint64_t* p, std::string name, char shorthand, uint64_t def, std::string usage) {
  *p = def;
  add(std::make_unique<NumberValue<uint64_t>>(p, "uint"), std::move(name), shorthand, std::move(usage));
}

void FlagSet::Uint32Var(uint32_t* p, std::string name, char shorthand, uint32_t def, std::string usage) {
  *p = def;
  add(std::make_unique<NumberValue<uint32_t>>(p, "uint32"), std::move(name), shorthand, std::move(usage));
}

void FlagSet::Uint64Var(uint64_t* p, std::string name, char shorthand, uint64_t def, std::string usage) {
  *p = def;
  add(std::make_unique<NumberValue<uint64_t>>(p, "uint64"), std::move(name), shorthand, std::move(usage));
}

void FlagSet::Int32Var(int32_t* p, std::string name, char shorthand, int32_t def, std::string usage) {
  *p = def;
  add(std::make_unique<NumberValue<int32_t>>(p, "int32"), std::move(name), shorthand, std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, char shorthand, int64_t def, std::string usage) {
  *p = def;
  add(std::make_unique<NumberValue<int64_t>>(p, "int64"), std::move(name), shorthand, std::move(usage));
}

void FlagSet::DurationVar(base::Duration* p, std::string name, char shorthand, base::Duration def,
                          std::string usage) {
  *p = def;
  add(std::make_unique<DurationValue>(p), std::move(name), shorthand, std::move(usage));
}

void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name, char shorthand,
                             std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  add(std::make_unique<StringSliceValue>(p), std::move(name), shorthand, std::move(usage));
}

void FlagSet::IPVar(std::optional<IP>* p, std::string name, char shorthand, std::string usage) {
  // An IP flag has no default: the variable is emptied, and the flag counts as zero in help.
  p->reset();
  add(std::make_unique<IPValue>(p), std::move(name), shorthand, std::move(usage));
}

// The caller's value is taken as it is; its current String and IsZero become the help default.
void FlagSet::Var(std::unique_ptr<cli::Value> v, std::string name, char shorthand, std::string usage) {
  add(std::move(v), std::move(name), shorthand, std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_) {
    // The Shorthand != 0 test keeps a query for 0 from matching flags that have no shorthand.
    if (f->Shorthand != 0 && f->Shorthand == c) return f.get();
  }
  return nullptr;
}

Flag& FlagSet::mustLookup(std::string_view name) const {
  Flag* f = Lookup(name);
  if (f == nullptr) {
    base::Panic(fmt::format("no such flag -{}", name));
  }
  return *f;
}

// Hidden is read here only by FlagUsages, which leaves the flag out of help. Required and
// Completion are only stored here.
void FlagSet::MarkHidden(std::string_view name) { mustLookup(name).Hidden = true; }
void FlagSet::MarkRequired(std::string_view name) { mustLookup(name).Required = true; }
void FlagSet::SetCompletion(std::string_view name, std::string function) {
  mustLookup(name).Completion = std::move(function);
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

// ---- parsing ----

namespace {

// The first set holding the name wins, so earlier sets shadow later ones.
Flag* findLong(const std::vector<const FlagSet*>& sets, std::string_view name) {
  for (const FlagSet* s : sets) {
    if (Flag* f = s->Lookup(name)) return f;
  }
  return nullptr;
}

Flag* findShort(const std::vector<const FlagSet*>& sets, char c) {
  for (const FlagSet* s : sets) {
    if (Flag* f = s->LookupShorthand(c)) return f;
  }
  return nullptr;
}

// Changed is set only after Set succeeds, and it is set even when the value equals the default. A
// failure is wrapped with the quoted text and display name, e.g. invalid argument "x" for
// "--kvstore-timeout" flag: followed by the value's own error.
base::Error setFlag(Flag& f, std::string_view value) {
  if (base::Error e = f.Value->Set(value)) {
    return base::Errorf("invalid argument {} for {} flag: {}", base::Quote(value),
                        base::Quote(f.DisplayName()), e);
  }
  f.Changed = true;
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> ParseFlags(const std::vector<const FlagSet*>& sets,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Empty text, a lone '-' and any text not starting with '-' are positional, and parsing goes
    // on after them.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      // Everything after -- is positional, even text that looks like a flag.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      // body is non-empty here, because s has at least two characters and is not --. Text such as
      // ---c or --=x is refused.
      if (body[0] == '-' || body[0] == '=') {
        return base::Fail(base::Errorf("bad flag syntax: {}", s));
      }
      // Without '=', eq is npos and substr keeps the whole body as the name. With it, --cluster=
      // gives an empty value.
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      Flag* f = findLong(sets, name);
      if (f == nullptr) {
        return base::Fail(base::Errorf("unknown flag: --{}", name));
      }
      base::Error err;
      if (eq != std::string_view::npos) {
        err = setFlag(*f, body.substr(eq + 1));
      } else if (f->Value->IsBool()) {
        err = setFlag(*f, "true");
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even when it starts with '-', so --cluster
        // --quiet sets cluster to --quiet.
        err = setFlag(*f, args[++i]);
      } else {
        return base::Fail(base::Errorf("flag needs an argument: {}", s));
      }
      if (err) return base::Fail(err);
      continue;
    }
    // One or more shorthands.
    std::string_view shorts = std::string_view(s).substr(1);
    // Each pass handles one shorthand and shrinks shorts. For -qav 5, q and a are booleans and
    // each drops one character; v is then last, so it takes 5 from the next argument and i
    // advances past it.
    while (!shorts.empty()) {
      const char c = shorts[0];
      Flag* f = findShort(sets, c);
      if (f == nullptr) {
        // The message shows the shorthands still unparsed, so -qx reports in -x.
        return base::Fail(base::Errorf("unknown shorthand flag: '{}' in -{}", c, shorts));
      }
      base::Error err;
      // In -c=c1 everything after '=' is the value, here c1.
      if (shorts.size() > 1 && shorts[1] == '=') {
        err = setFlag(*f, shorts.substr(2));
        shorts = {};
      } else if (f->Value->IsBool()) {
        err = setFlag(*f, "true");
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        // A non-boolean with text after it takes the rest as its value: -cc1 sets c to c1, and -v9
        // sets v to 9.
        err = setFlag(*f, shorts.substr(1));
        shorts = {};
      } else if (i + 1 < args.size()) {
        err = setFlag(*f, args[++i]);
        shorts = {};
      } else {
        return base::Fail(base::Errorf("flag needs an argument: '{}' in -{}", c, shorts));
      }
      if (err) return base::Fail(err);
    }
  }
  return positional;
}

// ---- help ----

std::string FlagUsages(const std::vector<Flag*>& flags) {
  // Hidden flags are dropped, and the rest are sorted by long name whatever order they were given
  // in.
  std::vector<Flag*> visible;
  for (Flag* f : flags) {
    if (!f->Hidden) visible.push_back(f);
  }
  std::sort(visible.begin(), visible.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : visible) {
    // A flag without a shorthand gets six spaces in place of "  -n, " so the long names line up.
    std::string left = f->Shorthand != 0 ? fmt::format("  -{}, --{}", f->Shorthand, f->Name)
                                         : fmt::format("      --{}", f->Name);
    if (!f->Value->Type().empty()) {
      left += " ";
      left += f->Value->Type();
    }
    std::string right = f->Usage;
    // The note uses DefValue, captured when the flag was defined, not the variable's current
    // value.
    if (!f->DefIsZero) {
      right += f->Value->QuoteDefault() ? fmt::format(" (default {})", base::Quote(f->DefValue))
                                        : fmt::format(" (default {})", f->DefValue);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // Each usage starts three spaces past the widest left column. In the tests the widest is "
    // --kvstore-timeout uint32" at 30 characters, so "  -a, --all" at 11 characters gets 22
    // spaces.
    out.append(width - left.size() + 3, ' ');
    out += right;
    out += '\n';
  }
  return out;
}

}  // namespace quorix::cli
