/*
 * Tests the annotation helpers with injected host name sources: Make and Hostname, UpdateRuntime
 * in its guarded and whole-map forms, the per-key equal and map Equal, and Patch's guard check.
 * The expectations assume CurrentCapabilities formats as kCaps and that PackageVersion is
 * "1.2.17". Any change to either value must be carried into these literals.
 */
#include "pkg/quorix/annotations/annotations.h"

#include <gtest/gtest.h>

namespace quorix::annotations {
namespace {

// Compared as text in Make and the request maps, so its order matters there; stored values in
// other orders are compared as sets.
const char kCaps[] = "basic,gc:rsp,ob:nsag,pr,ob:nst";

// Captures the name by value, so the source outlives the argument.
HostnameSource Host(std::string name) {
  return [name] { return base::Result<std::string>(name); };
}

// A source that always fails, standing for a host name that cannot be read.
base::Result<std::string> NoHost() { return base::Fail(base::NewError("no host name")); }

TEST(MakeTest, RuntimeAnnotations) {
  EXPECT_EQ(Make(Host("node-1")), (proto::Annotations{{"node-capabilities", kCaps},
                                                      {"package-version", "1.2.17"},
                                                      {"node-hostname", "node-1"}}));
  EXPECT_EQ(Make(NoHost),
            (proto::Annotations{{"node-capabilities", kCaps}, {"package-version", "1.2.17"}}));
  // A host name with a control character counts as one that cannot be read: the master would
  // refuse it.
  base::Result<std::string> hostile = Hostname(Host("node-1\x1b]0;x\a"));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().text(), R"(host name "node-1\x1b]0;x\a" holds a control character)");
  EXPECT_EQ(Make(Host("node-1\x1b]0;x\a")), Make(NoHost));
  // A multibyte sequence is refused as well, while the valid UTF-8 name below passes unchanged, so
  // the check is not a plain ASCII filter.
  EXPECT_EQ(Make(Host("n\xc2\x85")), Make(NoHost));
  EXPECT_EQ(Hostname(Host("caf\xc3\xa9")).value_or(""), "caf\xc3\xa9");
  // The real host name source works on this machine.
  auto name = OSHostname();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(Make().at("node-hostname"), *name);
}

TEST(UpdateRuntimeTest, NothingChanged) {
  // Capabilities stored in another order equal the current set; node-roles is not a runtime key
  // and never takes part.
  const proto::Annotations orig{{"node-capabilities", "ob:nst,pr,ob:nsag,gc:rsp,basic"},
                                {"package-version", "1.2.17"},
                                {"node-hostname", "node-1"},
                                {"node-roles", "a"}};
  // With and without the guard capability, no difference means false.
  for (const auto& caps : {proto::Capabilities{"basic"}, proto::CurrentCapabilities()}) {
    proto::NodeSetAnnotations req;
    req.NodeId = "keep";
    EXPECT_FALSE(UpdateRuntime(req, orig, caps, Host("node-1")));
    // Only the node id set beforehand appears, showing req was left untouched.
    EXPECT_EQ(proto::ToJSON(req), R"({"node_id":"keep"})");
  }
  // Without a host name, the host name never counts as changed.
  proto::NodeSetAnnotations req;
  EXPECT_FALSE(UpdateRuntime(req, orig, proto::Capabilities{"basic"}, NoHost));
  proto::Annotations without_host = orig;
  without_host.erase("node-hostname");
  // The host key is skipped both when stored and when absent.
  EXPECT_FALSE(UpdateRuntime(req, without_host, proto::Capabilities{"basic"}, NoHost));
}

// Package version matches and stays out; the capability set differs and the host name is new, so
// its guard value is empty text.
TEST(UpdateRuntimeTest, GuardedWithAnnotationsGuardCapability) {
  const proto::Annotations orig{{"node-capabilities", "basic,pr"},
                                {"package-version", "1.2.17"},
                                {"node-roles", "a"}};
  proto::NodeSetAnnotations req;
  ASSERT_TRUE(UpdateRuntime(req, orig, proto::Capabilities{"basic", "ob:nsag"}, Host("node-1")));
  EXPECT_EQ(req.Annotations,
            (proto::Annotations{{"node-capabilities", kCaps}, {"node-hostname", "node-1"}}));
  EXPECT_EQ(req.Guard,
            (proto::Annotations{{"node-capabilities", "basic,pr"}, {"node-hostname", ""}}));
}

// Without the guard capability, node-roles is carried over and Guard stays empty.
TEST(UpdateRuntimeTest, WholeMapWithoutAnnotationsGuardCapability) {
  const proto::Annotations orig{{"node-capabilities", kCaps},
                                {"package-version", "1.0.0"},
                                {"node-hostname", "old"},
                                {"node-roles", "a"}};
  proto::NodeSetAnnotations req;
  ASSERT_TRUE(UpdateRuntime(req, orig, proto::Capabilities{"basic", "pr"}, Host("new")));
  EXPECT_EQ(req.Annotations, (proto::Annotations{{"node-capabilities", kCaps},
                                                 {"package-version", "1.2.17"},
                                                 {"node-hostname", "new"},
                                                 {"node-roles", "a"}}));
  EXPECT_TRUE(req.Guard.IsEmpty());
}

TEST(UpdateRuntimeTest, CapabilitiesComparedAsSets) {
  struct Case {
    const char* stored;
    bool changed;
  };
  const Case cases[] = {
      {"ob:nst,pr,ob:nsag,gc:rsp,basic", false},
      {"basic,gc:rsp,ob:nsag,pr", true},
      {"basic,gc:rsp,ob:nsag,pr,ob:nst,future", true},
      {"basic,basic,gc:rsp,pr,ob:nst", true},
      {",basic,gc:rsp,ob:nsag,pr,ob:nst,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    proto::Annotations orig{{"node-capabilities", c.stored}, {"package-version", "1.2.17"}};
    proto::NodeSetAnnotations req;
    // NoHost and a matching version leave capabilities as the only key that can change.
    EXPECT_EQ(UpdateRuntime(req, orig, proto::Capabilities{"ob:nsag"}, NoHost), c.changed);
    if (c.changed) {
      EXPECT_EQ(req.Annotations, (proto::Annotations{{"node-capabilities", kCaps}}));
      EXPECT_EQ(req.Guard, (proto::Annotations{{"node-capabilities", c.stored}}));
    }
  }
}

TEST(EqualTest, ByKey) {
  struct Case {
    const char* key;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"node-capabilities", "basic,pr", "pr,basic", true},
      {"node-capabilities", "basic,pr", "basic", false},
      {"node-capabilities", "", ",", true},
      {"node-roles", "a,b", "b,a", true},
      {"node-roles", "a", "a,", false},
      {"node-hostname", "Node", "node", false},
      {"node-hostname", "a,b", "b,a", false},
      {"other", "x", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.a + " vs " + c.b);
    EXPECT_EQ(annotations::equal(c.key, c.a, c.b), c.equal);
  }
}

TEST(EqualTest, Maps) {
  const proto::Annotations stored{{"node-capabilities", "pr,basic"}, {"node-roles", "B,A"}, {"node-hostname", "h"}};
  EXPECT_TRUE(Equal(stored, {{"node-capabilities", "basic,pr"}, {"node-roles", "A,B"}, {"node-hostname", "h"}}));
  // Losing a key or swapping it for another fails even when the rest match.
  EXPECT_FALSE(Equal(stored, {{"node-capabilities", "basic,pr"}, {"node-roles", "A,B"}}));  // a key less
  EXPECT_FALSE(Equal(stored, {{"node-capabilities", "basic,pr"}, {"node-roles", "A,B"}, {"other", "h"}}));
  EXPECT_FALSE(Equal(stored, {{"node-capabilities", "basic"}, {"node-roles", "A,B"}, {"node-hostname", "h"}}));
  EXPECT_TRUE(Equal({}, {}));
}

TEST(PatchTest, AppliesOnlyWhenGuardMatches) {
  const proto::Annotations orig{{"node-capabilities", "pr,basic"},
                                {"node-hostname", "h1"},
                                {"node-roles", "b,a"}};
  const proto::Annotations mod{{"node-hostname", "h2"}, {"new-key", "v"}};
  struct Case {
    const char* name;
    proto::Annotations guard;
    bool applied;
  };
  // Each case covers one guard rule; the last shows a single mismatch refuses the whole patch.
  const Case cases[] = {
      {"no guard", {}, true},
      {"capabilities as sets", {{"node-capabilities", "basic,pr"}}, true},
      {"roles as role lists", {{"node-roles", "a,b"}}, true},
      {"missing key matches empty", {{"absent", ""}}, true},
      {"missing key against a value", {{"absent", "x"}}, false},
      {"host name byte for byte", {{"node-hostname", "H1"}}, false},
      {"one mismatch refuses all", {{"node-hostname", "h1"}, {"node-roles", "a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Annotations a = orig;
    EXPECT_EQ(Patch(a, c.guard, mod), c.applied);
    if (c.applied) {
      EXPECT_EQ(a.at("node-hostname"), "h2");
      EXPECT_EQ(a.at("new-key"), "v");
      EXPECT_EQ(a.at("node-roles"), "b,a");
    } else {
      // A refused patch must leave the copy identical to orig.
      EXPECT_EQ(a, orig);
    }
  }
}

}  // namespace
}  // namespace quorix::annotations
