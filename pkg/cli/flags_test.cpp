/*
 * Tests the flag parser, the IP type, the help output and the registration panics against one flag
 * set that binds a variable of each value type. Every parse case runs on a fresh Vars, so no value
 * or Changed mark carries over between cases. Each case checks either the positional arguments and
 * bound variables, or the exact error text.
 */
#include "pkg/cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorix::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One variable of every kind, bound to a fresh flag set.
struct Vars {
  bool quiet = false, all = false;
  uint64_t verbose = 0;
  std::string cluster;
  int32_t master = 0;
  uint32_t timeout = 0;
  int64_t prio = 0;
  base::Duration wait{0};
  std::vector<std::string> token;
  std::optional<IP> ip;
  // Declared after the variables, so they are constructed before the set binds them and destroyed
  // after it.
  FlagSet set;

  // The non-zero defaults here (verbose 2, both timeouts 30) are what the help test expects in its
  // default notes; the other defaults are zero and get no note.
  Vars() {
    set.BoolVar(&quiet, "quiet", 'q', false, "disable printing");
    set.BoolVar(&all, "all", 'a', false, "all of them");
    set.UintVar(&verbose, "verbose", 'v', 2, "set the output verbosity");
    set.StringVar(&cluster, "cluster", 'c', "", "the cluster");
    set.Int32Var(&master, "master-timeout", 0, 30, "master timeout");
    set.Uint32Var(&timeout, "kvstore-timeout", 0, 30, "store timeout");
    set.Int64Var(&prio, "prio", 'p', 0, "priority");
    set.DurationVar(&wait, "wait", 0, base::Duration{0}, "how long");
    set.StringSliceVar(&token, "token", 't', {}, "tokens");
    set.IPVar(&ip, "node-ip", 'n', "address");
  }
  // Only this one set is searched.
  base::Result<std::vector<std::string>> Parse(std::vector<std::string> args) {
    return ParseFlags({&set}, args);
  }
};

TEST(ParseFlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    // check runs on the parsed Vars; positional is compared element by element and in order.
    std::function<void(const Vars&)> check;
    std::vector<std::string> positional;
  };
  const std::vector<Case> cases = {
      {{"--cluster=c1"}, [](const Vars& v) { EXPECT_EQ(v.cluster, "c1"); }, {}},
      {{"--cluster", "c1"}, [](const Vars& v) { EXPECT_EQ(v.cluster, "c1"); }, {}},
      {{"-c", "c1"}, [](const Vars& v) { EXPECT_EQ(v.cluster, "c1"); }, {}},
      {{"-cc1"}, [](const Vars& v) { EXPECT_EQ(v.cluster, "c1"); }, {}},
      {{"-c=c1"}, [](const Vars& v) { EXPECT_EQ(v.cluster, "c1"); }, {}},
      {{"--cluster="}, [](const Vars& v) { EXPECT_EQ(v.cluster, ""); }, {}},
      {{"--cluster", "--quiet"}, [](const Vars& v) { EXPECT_EQ(v.cluster, "--quiet"); }, {}},
      {{"--master-timeout", "-1"}, [](const Vars& v) { EXPECT_EQ(v.master, -1); }, {}},
      {{"--master-timeout=-2147483648"}, [](const Vars& v) { EXPECT_EQ(v.master, INT32_MIN); }, {}},
      {{"--kvstore-timeout", "4294967295"}, [](const Vars& v) { EXPECT_EQ(v.timeout, UINT32_MAX); }, {}},
      {{"-v9"}, [](const Vars& v) { EXPECT_EQ(v.verbose, 9u); }, {}},
      {{"-p", "-5"}, [](const Vars& v) { EXPECT_EQ(v.prio, -5); }, {}},
      {{"--wait", "1m30s"}, [](const Vars& v) { EXPECT_EQ(v.wait, 90 * base::Second); }, {}},
      {{"-q"}, [](const Vars& v) { EXPECT_TRUE(v.quiet); }, {}},
      {{"--quiet=false"}, [](const Vars& v) { EXPECT_FALSE(v.quiet); }, {}},
      {{"-qa"}, [](const Vars& v) { EXPECT_TRUE(v.quiet && v.all); }, {}},
      {{"-qav", "5"}, [](const Vars& v) { EXPECT_TRUE(v.quiet && v.all && v.verbose == 5); }, {}},
      {{"-qc", "x"}, [](const Vars& v) { EXPECT_EQ(v.cluster, "x"); }, {}},
      {{"--token", "a,b", "-t", "c", "--token="},
       [](const Vars& v) { EXPECT_THAT(v.token, ElementsAre("a", "b", "c")); }, {}},
      {{"-n", "10.0.0.5"}, [](const Vars& v) { EXPECT_EQ(v.ip->String(), "10.0.0.5"); }, {}},
      {{"--node-ip= fe80::1 "}, [](const Vars& v) { EXPECT_EQ(v.ip->String(), "fe80::1"); }, {}},
      // Positional arguments between flags, "-" alone, and everything after "--".
      {{"a", "-c", "x", "b", "-", "--", "-q", "--cluster=y"},
       [](const Vars& v) {
         // -c x comes before --, so it is parsed, while -q and --cluster=y come after it and stay
         // positional.
         EXPECT_EQ(v.cluster, "x");
         // -q came after --, so quiet keeps its default.
         EXPECT_FALSE(v.quiet);
       },
       {"a", "b", "-", "-q", "--cluster=y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vars v;
    base::Result<std::vector<std::string>> pos = v.Parse(c.args);
    // On failure the parser's error text is printed to show which case broke.
    ASSERT_TRUE(pos) << pos.error().text();
    EXPECT_THAT(*pos, ElementsAreArray(c.positional));
    c.check(v);
  }
}

TEST(ParseFlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages are compared whole, including the value's own error and the type's range. -qx reports
  // only the unparsed rest, -x, while -xq fails on its first shorthand.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-qx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xq"}, "unknown shorthand flag: 'x' in -xq"},
      {{"--cluster"}, "flag needs an argument: --cluster"},
      {{"-q", "-c"}, "flag needs an argument: 'c' in -c"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-v", "-1"},
       R"(invalid argument "-1" for "-v, --verbose" flag: a whole number from 0 to 18446744073709551615 is expected)"},
      {{"--master-timeout", "2147483648"},
       R"(invalid argument "2147483648" for "--master-timeout" flag: a whole number from -2147483648 to 2147483647 is expected)"},
      {{"--kvstore-timeout=x"},
       R"(invalid argument "x" for "--kvstore-timeout" flag: a whole number from 0 to 4294967295 is expected)"},
      {{"--quiet=maybe"},
       R"(invalid argument "maybe" for "-q, --quiet" flag: true or false is expected)"},
      {{"-n", "10.0.0.256"},
       R"(invalid argument "10.0.0.256" for "-n, --node-ip" flag: an IPv4 or IPv6 address is expected)"},
      {{"--wait", "5"}, R"(invalid argument "5" for "--wait" flag: a duration such as 30s, 1m30s or 2h is expected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vars v;
    base::Result<std::vector<std::string>> pos = v.Parse(c.args);
    ASSERT_FALSE(pos);
    EXPECT_EQ(pos.error().text(), c.error);
  }
}

// --prio 0 gives the default value, yet Changed is set because setFlag marks every successful Set;
// the trailing x is positional.
TEST(ParseFlagsTest, ChangedMarksFlagsGivenEvenWithTheDefaultValue) {
  Vars v;
  ASSERT_TRUE(v.Parse({"--prio", "0", "x"}));
  EXPECT_TRUE(v.set.Lookup("prio")->Changed);
  EXPECT_FALSE(v.set.Lookup("cluster")->Changed);
  EXPECT_EQ(v.verbose, 2u);  // the default stays
}

// Both sets define name and n; the first set in the list takes the value, and the second variable
// stays empty.
TEST(ParseFlagsTest, SetsAreSearchedInOrder) {
  std::string a, b;
  FlagSet first, second;
  first.StringVar(&a, "name", 'n', "", "");
  second.StringVar(&b, "name", 'n', "", "");
  ASSERT_TRUE(ParseFlags({&first, &second}, {"--name", "x"}));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, "");
}

// The cases with an empty out must be refused: a leading zero in an octet, only three parts, a
// host name, and a zone suffix.
TEST(IPTest, ParseAndCanonicalText) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.5", "10.0.0.5"},
           {"::ffff:10.0.0.5", "10.0.0.5"},
           {"FE80:0:0:0:0:0:0:1", "fe80::1"},
           {"::1", "::1"},
           {"010.0.0.5", ""},
           {"10.0.0", ""},
           {"host", ""},
           {"fe80::1%eth0", ""},
       }) {
    std::optional<IP> ip = IP::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(ip->String(), c.out);
    }
  }
  // The IPv4 and mapped forms compare equal because Parse stores both in the same 16 bytes.
  EXPECT_EQ(*IP::Parse("10.0.0.5"), *IP::Parse("::ffff:10.0.0.5"));
  EXPECT_FALSE(*IP::Parse("10.0.0.5") == *IP::Parse("10.0.0.6"));
}

// Adds a quoted string default and a hidden flag to Vars. The color note shows quotes, xml is
// absent from the output, and the widest left column, kvstore-timeout uint32, sets the alignment.
TEST(FlagUsagesTest, SortedAlignedWithDefaultsAndWithoutHiddenFlags) {
  Vars v;
  std::string color;
  v.set.StringVar(&color, "color", 0, "auto", "colors");
  bool xml = false;
  v.set.BoolVar(&xml, "xml", 'X', false, "xml");
  v.set.MarkHidden("xml");
  EXPECT_EQ(FlagUsages(v.set.All()),
            "  -a, --all                      all of them\n"
            "  -c, --cluster string           the cluster\n"
            "      --color string             colors (default \"auto\")\n"
            "      --kvstore-timeout uint32   store timeout (default 30)\n"
            "      --master-timeout int32     master timeout (default 30)\n"
            "  -n, --node-ip ip               address\n"
            "  -p, --prio int64               priority\n"
            "  -q, --quiet                    disable printing\n"
            "  -t, --token strings            tokens\n"
            "  -v, --verbose uint             set the output verbosity (default 2)\n"
            "      --wait duration            how long\n");
}

// Each EXPECT_DEATH runs its block in a child process and matches the panic text. A name clash, a
// shorthand clash and marking an unknown flag each panic.
TEST(FlagSetDeathTest, RegistrationMistakesPanic) {
  EXPECT_DEATH(
      {
        Vars v;
        bool b;
        v.set.BoolVar(&b, "quiet", 0, false, "");
      },
      "flag redefined: quiet");
  EXPECT_DEATH(
      {
        Vars v;
        bool b;
        v.set.BoolVar(&b, "other", 'q', false, "");
      },
      "unable to redefine \"q\" shorthand in flag other: it is already used for quiet");
  EXPECT_DEATH(
      {
        Vars v;
        v.set.MarkRequired("nope");
      },
      "no such flag -nope");
}

}  // namespace
}  // namespace quorix::cli
