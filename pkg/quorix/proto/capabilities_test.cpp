/*
 * Tests the capability list and the annotations map. The capability tests cover the shared lists'
 * text, comma parsing, set operations, intersection order and absence, and JSON null versus [].
 * The annotations tests cover the capability entry, the JSON layout and the roles flag. Every
 * check goes through public members only, so a change to splitting, ordering or absence rules
 * shows up here.
 */
#include "pkg/quorix/proto/capabilities.h"

#include <gtest/gtest.h>

#include "pkg/base/json_read.h"
#include "pkg/quorix/proto/annotations.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::proto {
namespace {

TEST(CapabilitiesTest, CurrentAndDefault) {
  EXPECT_EQ(CurrentCapabilities().ToString(), "basic,gc:rsp,ob:nsag,pr,ob:nst");
  EXPECT_EQ(DefaultCapabilities().ToString(), "basic");
  EXPECT_STREQ(PackageVersion, "1.2.17");
}

TEST(CapabilitiesTest, FromString) {
  struct Case {
    const char* text;
    bool absent;
    std::vector<std::string> items;
  };
  // A text of commas only yields no items and therefore an absent list, just as empty text does.
  const Case cases[] = {
      {"", true, {}},
      {",,,", true, {}},
      {",basic,,pr,", false, {"basic", "pr"}},
      {"basic, pr", false, {"basic", " pr"}},  // not trimmed
      {"pr,pr", false, {"pr", "pr"}},          // repeats kept
      {"pr,basic", false, {"pr", "basic"}},    // order kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Capabilities caps = NewCapabilitiesFromString(c.text);
    EXPECT_EQ(caps.IsAbsent(), c.absent);
    EXPECT_EQ(caps.Items(), c.items);
  }
}

TEST(CapabilitiesTest, SetOperations) {
  const Capabilities bp{"basic", "pr"};
  const Capabilities pb{"pr", "basic"};
  const Capabilities empty(std::vector<std::string>{});
  const Capabilities absent;

  // Equal ignores order here: both lists hold two items and the receiver contains each of the
  // other's.
  EXPECT_TRUE(bp.Equal(pb));
  EXPECT_TRUE(pb.Equal(bp));
  EXPECT_FALSE(bp.Equal(Capabilities{"basic"}));
  // Same size, but "pr" is not among {"basic","basic"}, so the inclusion part fails.
  EXPECT_FALSE(Capabilities({"basic", "basic"}).Equal(bp));
  EXPECT_TRUE(Capabilities({"pr", "pr"}).Equal(Capabilities({"pr", "pr"})));

  EXPECT_TRUE(bp.Include(empty));
  // An absent list has no items, so it is included exactly as an empty one is.
  EXPECT_TRUE(bp.Include(absent));
  EXPECT_TRUE(absent.Include(absent));
  EXPECT_FALSE(Capabilities{"basic"}.Include(bp));
  EXPECT_TRUE(CurrentCapabilities().Include(pb));

  EXPECT_TRUE(bp.Contain("pr"));
  EXPECT_FALSE(bp.Contain("PR"));
  EXPECT_FALSE(bp.Contain("p"));

  // IsEmpty does not tell absent from present; only IsAbsent and the JSON output do.
  EXPECT_TRUE(absent.IsEmpty());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.IsAbsent());
  EXPECT_EQ(empty.ToString(), "");
  EXPECT_EQ(bp.ToString(), "basic,pr");
}

TEST(CapabilitiesTest, IntersectionKeepsReceiverOrderAndIsAbsentWhenEmpty) {
  const Capabilities other{"ob:nst", "pr", "basic"};
  // Intersection walks the receiver, so the result follows the current order basic, pr, ob:nst
  // rather than other's order.
  Capabilities common = CurrentCapabilities().Intersection(other);
  EXPECT_EQ(common, (Capabilities{"basic", "pr", "ob:nst"}));

  Capabilities none = Capabilities{"basic"}.Intersection(Capabilities{"pr"});
  EXPECT_TRUE(none.IsAbsent());
  // No common item yields absent, including when either side is absent.
  EXPECT_TRUE(CurrentCapabilities().Intersection(Capabilities()).IsAbsent());
  EXPECT_TRUE(Capabilities().Intersection(CurrentCapabilities()).IsAbsent());
}

TEST(CapabilitiesTest, JSON) {
  EXPECT_EQ(ToJSON(Capabilities()), "null");
  EXPECT_EQ(ToJSON(Capabilities(std::vector<std::string>{})), "[]");
  EXPECT_EQ(ToJSON(Capabilities{"basic", "pr"}), R"(["basic","pr"])");

  Capabilities caps{"x"};
  // A false error means success; null keeps the earlier contents.
  ASSERT_FALSE(DecodeJSON(base::json::ParseDocument("null")->root(), caps));
  EXPECT_EQ(caps, Capabilities{"x"});  // null leaves it as it is
  ASSERT_FALSE(DecodeJSON(base::json::ParseDocument("[]")->root(), caps));
  EXPECT_FALSE(caps.IsAbsent());
  EXPECT_TRUE(caps.IsEmpty());
  // A number item and a bare string both fail: only an array of texts decodes.
  EXPECT_TRUE(DecodeJSON(base::json::ParseDocument("[1]")->root(), caps));
  EXPECT_TRUE(DecodeJSON(base::json::ParseDocument(R"("basic")")->root(), caps));
}

TEST(AnnotationsTest, Operations) {
  Annotations a;
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(a.GetCapabilities().IsAbsent());
  EXPECT_TRUE(a.Clone().IsEmpty());

  a.SetCapabilities(Capabilities{"basic", "pr"});
  // SetCapabilities stores the comma-joined text under "node-capabilities".
  EXPECT_EQ(a.at("node-capabilities"), "basic,pr");
  EXPECT_EQ(a.GetCapabilities(), (Capabilities{"basic", "pr"}));
  // An empty stored text parses back to an absent list, matching NewCapabilitiesFromString.
  a["node-capabilities"] = "";
  EXPECT_TRUE(a.GetCapabilities().IsAbsent());

  Annotations b = a.Clone();
  b["other"] = "1";
  // Clone gives an independent copy: the key added to b does not reach a.
  EXPECT_FALSE(a.contains("other"));
}

TEST(AnnotationsTest, JSON) {
  // Keys in byte order (upper case before lower case, multi-byte characters last), keys and
  // values escaped alike.
  Annotations a{{"\xc3\xa9", "1"}, {"z", "2"}, {"B", "3"}, {"a&b", "<x>"}};
  EXPECT_EQ(ToJSON(a), "{\"B\":\"3\",\"a\\u0026b\":\"\\u003cx\\u003e\",\"z\":\"2\",\"\xc3\xa9\":\"1\"}");
  Annotations back;
  auto j = base::json::ParseDocument(ToJSON(a));
  ASSERT_TRUE(j);
  ASSERT_FALSE(DecodeJSON(j->root(), back));
  EXPECT_EQ(back, a);
  // A member whose value is not text fails to decode.
  EXPECT_TRUE(DecodeJSON(base::json::ParseDocument(R"({"k":1})")->root(), back));
}

TEST(AnnotationsTest, RolesDisabled) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // Only a missing entry, empty text or exactly "no" leave roles enabled; the match is
  // case-sensitive, so "No" disables them.
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {"no", false},
      {"yes", true},         {"No", true}, {"anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<missing>"));
    Annotations a;
    if (c.value) a["node-disable-roles"] = *c.value;
    EXPECT_EQ(a.AreRolesDisabled(), c.disabled);
  }
  Annotations a;
  // DisableRoles and EnableRoles store "yes" and "no", which the reading rule maps back to
  // disabled and enabled.
  a.DisableRoles();
  EXPECT_EQ(a.at("node-disable-roles"), "yes");
  EXPECT_TRUE(a.AreRolesDisabled());
  a.EnableRoles();
  EXPECT_EQ(a.at("node-disable-roles"), "no");
  EXPECT_FALSE(a.AreRolesDisabled());
}

}  // namespace
}  // namespace quorix::proto
