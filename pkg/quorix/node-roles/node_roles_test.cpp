/*
 * Table tests of role lists: which error Validate picks, the fixed error texts, Canonicalize and
 * Equal, the JSON and XML renderings, and the AddRole and DeleteRole edits. Each error is matched
 * with Is against the object its accessor returns.
 */
#include "pkg/quorix/node-roles/node_roles.h"

#include <gtest/gtest.h>

namespace quorix::node_roles {
namespace {

TEST(NodeRolesTest, Validate) {
  struct Case {
    const char* roles;
    const base::Error* want;  // null: valid
  };
  // Some cases break more than one rule; each expects the error the walk meets first, then
  // plain-after-asterisk, then tilde-without-asterisk.
  const Case cases[] = {
      {"", nullptr},
      {"a,b", nullptr},
      {"*", nullptr},
      {"*,~a,~b", nullptr},
      {"a,,b", &ErrEmptyRole()},
      {"a,,*", &ErrEmptyRole()},  // the empty item is met first
      {",", &ErrEmptyRole()},
      {"*,", &ErrEmptyRole()},
      {"a,*", &ErrAsteriskMustBeFirst()},
      {"*,*", &ErrAsteriskMustBeFirst()},
      {"~a,*", &ErrAsteriskMustBeFirst()},  // found while walking: wins over the tilde rule
      {"*,a", &ErrAsteriskCanBeFollowedByTilde()},
      {"*,~a,b", &ErrAsteriskCanBeFollowedByTilde()},
      {"~a", &ErrTildeMustFollowAsterisk()},
      {"a,~b", &ErrTildeMustFollowAsterisk()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles);
    base::Error got = NodeRoles(c.roles).Validate();
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << got.text();
    } else {
      // Is compares got against the fixed error object, and the error's text is printed when they
      // do not match.
      EXPECT_TRUE(got.Is(*c.want)) << got.text();
    }
  }
}

TEST(NodeRolesTest, ErrorTexts) {
  EXPECT_EQ(ErrEmptyRole().text(), "empty role is not allowed");
  EXPECT_EQ(ErrAsteriskMustBeFirst().text(), "the asterisk ('*') must be the first item in the list");
  EXPECT_EQ(ErrAsteriskCanBeFollowedByTilde().text(),
            "the asterisk ('*') can only be followed by excluded roles prefixed with tilde ('~')");
  EXPECT_EQ(ErrTildeMustFollowAsterisk().text(), "excluded rules must follow the asterisk ('*')");
}

TEST(NodeRolesTest, CanonicalizeAndEqual) {
  EXPECT_EQ(NodeRoles(",a,,b,").Canonicalize().str(), "a,b");
  EXPECT_EQ(NodeRoles(",,").Canonicalize().str(), "");

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // "a,a" against "a,b" is equal but the reverse is not, because Equal only checks that each item
  // of the first list occurs in the second.
  const Case cases[] = {
      {"a,b", "b,a", true}, {"a", "a,", false}, {"a,a", "a,b", true},
      {"a,b", "a,a", false}, {"", "", true},    {"", "a", false},
      {"A", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(NodeRoles(c.a).Equal(NodeRoles(c.b)), c.equal);
  }
}

TEST(NodeRolesTest, ToJSON) {
  EXPECT_EQ(NodeRoles("").ToJSON().value(), "[]");
  EXPECT_EQ(NodeRoles("a,,b").ToJSON().value(), R"(["a","","b"])");
  EXPECT_EQ(NodeRoles("ISCSI,NFS").ToJSON().value(), R"(["ISCSI","NFS"])");
  EXPECT_EQ(NodeRoles("<a>&\"").ToJSON().value(), R"(["\u003ca\u003e\u0026\""])");
}

TEST(NodeRolesTest, ToXML) {
  EXPECT_EQ(NodeRoles("").ToXML().value(), "<role_list>\n</role_list>");
  EXPECT_EQ(NodeRoles("ISCSI,NFS").ToXML().value(),
            "<role_list>\n<role>ISCSI</role>\n<role>NFS</role>\n</role_list>");
  EXPECT_EQ(NodeRoles("*,~a").ToXML().value(),
            "<role_list>\n<role>*</role>\n<role>~a</role>\n</role_list>");
  EXPECT_EQ(NodeRoles("a,").ToXML().value(),
            "<role_list>\n<role>a</role>\n<role></role>\n</role_list>");
  // Items are escaped, so any role gives well-formed XML.
  EXPECT_EQ(NodeRoles(R"(a<b,x&y,"q",'s',>)").ToXML().value(),
            "<role_list>\n<role>a&lt;b</role>\n<role>x&amp;y</role>\n<role>&#34;q&#34;</role>\n"
            "<role>&#39;s&#39;</role>\n<role>&gt;</role>\n</role_list>");
}

TEST(RoleEditTest, AddAndDelete) {
  struct Case {
    bool add;
    const char* list;
    const char* role;
    const char* want;          // the new list, when valid
    const base::Error* error;  // the validation error, or null
  };
  // want is the expected list when there is no error. error is the validation error expected, or
  // null.
  const Case cases[] = {
      {true, "ISCSI", "NFS", "ISCSI,NFS", nullptr},
      {true, "ISCSI,NFS", "NFS", "ISCSI,NFS", nullptr},  // already there
      {true, "*,~NFS", "NFS", "NFS", nullptr},           // replaces a list that begins with "*"
      {true, "", "NFS", "NFS", nullptr},
      {true, "ISCSI,NFS", "*", "*", nullptr},
      {true, "*", "*", "*", nullptr},
      {true, "ISCSI", "ISCSI,NFS", "ISCSI,ISCSI,NFS", nullptr},  // one item, commas and all
      {true, "a,,b", "", "a,,b", nullptr},                      // empty role: unchanged, not validated
      {true, "a,,b", "b", "a,,b", nullptr},                     // present: unchanged, not validated
      {true, "*", "~NFS", nullptr, &ErrTildeMustFollowAsterisk()},
      {true, "a,,b", "c", nullptr, &ErrEmptyRole()},
      {false, "ISCSI,NFS,NFS", "NFS", "ISCSI", nullptr},
      {false, "ISCSI,NFS", "ISCSI,NFS", "ISCSI,NFS", nullptr},  // matches no item
      {false, "NFS", "NFS", "", nullptr},
      {false, "", "NFS", "", nullptr},
      {false, "*,~NFS", "*", nullptr, &ErrTildeMustFollowAsterisk()},
      {false, "a,,b", "", "a,b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.add ? "add " : "delete ") + c.role + " on " + c.list);
    // The trace line names the edit, the role and the list, so a failing row can be found in the
    // table.
    base::Result<NodeRoles> got = c.add ? AddRole(NodeRoles(c.list), c.role) : DeleteRole(NodeRoles(c.list), c.role);
    if (c.error != nullptr) {
      // A failing edit must return an error, and that error must be the expected object.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.error)) << got.error().text();
    } else {
      // A successful edit must return a list with exactly the expected text.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->str(), c.want);
    }
  }
}

}  // namespace
}  // namespace quorix::node_roles
