/*
 * Tests the stat command and its cluster picture against the fixture cluster seeded into an
 * in-memory store. It checks golden text, JSON and XML outputs, the node and resource tables,
 * display statuses, the lost-node rule, the escaping of names and the tool error of each failure.
 * StatFixture gives each test a fresh store and runs showStats through the hookable Client, so a
 * test sets failGet or failStatus, or rewrites the record with SetState, before calling Show or
 * Picture.
 */
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/cli/writer.h"
#include "pkg/logging/capture.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/stat/aggregated.h"
#include "pkg/quorix/commandline/stat/command.h"
#include "pkg/quorix/commandline/stat/fixture_test.h"
#include "pkg/quorix/kvclient/keys.h"

namespace quorix::commandline::stat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

// Resources: 9 counts the grouped rows: VM 5 (12, 13, 300, 301, 7), CT 3 and NFS 1. The kindless
// "plain" and "-x" are not counted. Within a kind, ids sort in byte order, so "7" comes after
// "301". The broken vm-300 has empty owner columns.
constexpr char kGoldenText[] =
    " Cluster 'c1'\n"
    " Nodes: 4\n"
    " Resources: 9\n"
    " Lockout: soft\n"
    " Lost: 0000000000000003 (pending: its crash handling has not ended)\n"
    " Lost: 0000000000000004 (down)\n"
    "\n"
    "    NODE_IP  STATUS    NODE_ID          ROLES     RESOURCES\n"
    " *M 10.0.0.1 Active    0000000000000001 NFS,ISCSI 1 CT, 2 VM\n"
    "    10.0.0.2 Suspended 0000000000000002 ! ISCSI   1 CT\n"
    "    10.0.0.3 Pending   0000000000000003           \n"
    "    10.0.0.4 Inactive  0000000000000004           1 NFS\n"
    "\n"
    "    CT_ID OWNER_IP OWNER_ID         PRIORITY\n"
    "    100   10.0.0.1 0000000000000001 -5\n"
    "    101   10.0.0.2 0000000000000002 3\n"
    "  T 102   10.0.0.1 0000000000000001 4\n"
    "\n"
    "    NFS_ID OWNER_IP OWNER_ID         PRIORITY\n"
    "    share1 10.0.0.4 0000000000000004 100\n"
    "\n"
    "    VM_ID OWNER_IP OWNER_ID         PRIORITY\n"
    "    12    10.0.0.1 0000000000000001 10\n"
    " BT 13    10.0.0.1 0000000000000001 2\n"
    " B  300                             7\n"
    "  T 301            00000000000000ff 1\n"
    "    7     10.0.0.1 0000000000000001 0\n"
    "\n";

// Nodes without resources or annotations omit those keys. "lost" appears only for the pending and
// inactive nodes, the kindless ids stay in their node's resources, and a resource with priority 0
// has no "priority" key, as VM-7 and -x show.
constexpr char kGoldenJSON[] =
    R"({"name":"c1","status":{"nodes":{)"
    R"("0000000000000001":{"resources":{"VM-7":{"path":"/vms/7"},"ct-100":{"priority":-5,"path":"/cts/100"},)"
    R"("plain":{"priority":1,"path":"/plain"},"vm-12":{"priority":10,"path":"/vms/12"}},)"
    R"("annotations":{"node-hostname":"hv1","node-roles":"NFS,ISCSI"},"address":"10.0.0.1","status":"Active"},)"
    R"("0000000000000002":{"resources":{"ct-101":{"priority":3,"path":"/cts/101"}},)"
    R"("annotations":{"node-disable-roles":"yes","node-roles":"ISCSI"},"address":"10.0.0.2","status":"Suspended",)"
    R"("suspend_tokens":[{"id":"t1","description":"maintenance","timestamp":"2023-11-14T22:15:00Z"}]},)"
    R"("0000000000000003":{"address":"10.0.0.3","status":"Pending","lost":"pending"},)"
    R"("0000000000000004":{"resources":{"nfs-share1":{"priority":100,"path":"/nfs/share1"}},)"
    R"("annotations":{"node-disable-roles":"yes"},"address":"10.0.0.4","status":"Inactive","lost":"down"}},)"
    R"("broken":{"-x":{"path":"/x","broken":{"msg":"relocation failed","timestamp":"2023-11-14T22:13:20Z"}},)"
    R"("vm-300":{"priority":7,"path":"/vms/300","broken":{"msg":"relocation failed","timestamp":"2023-11-14T22:13:20Z"}}},)"
    R"("transition":{"0000000000000001":{"0000000000000003":{"ct-102":{"priority":4,"path":"/cts/102"},)"
    R"("vm-13":{"priority":2,"path":"/vms/13","broken":{"msg":"relocation failed","timestamp":"2023-11-14T22:13:20Z"}}}},)"
    R"("00000000000000ff":{"broken":{"vm-301":{"priority":1,"path":"/vms/301"}}}},)"
    R"("lockout":{"type":"soft"}},"master_node":"0000000000000001","current_node":"0000000000000001"})"
    "\n";

// Resources are listed per kind, but within a kind they keep their grouping order (registered,
// then broken, then in transition) instead of the text table's id sort; hence VM reads 7, 12, 300,
// 13, 301. A transitioned resource reads Pool unless it is broken, and width is the id's length,
// e.g. 6 for share1.
constexpr char kGoldenXML[] =
    "<?xml version=\"1.0\"?>\n"
    "<cluster>\n"
    "<cluster_name>c1</cluster_name>\n"
    "<nodes>4</nodes>\n"
    "<resources>9</resources>\n"
    "<local><ip>10.0.0.1</ip></local>\n"
    "<master><ip>10.0.0.1</ip></master>\n"
    "<node_list>\n"
    "<node>\n<ip>10.0.0.1</ip>\n<status>Active</status>\n<roles>NFS,ISCSI</roles>\n"
    "<resources>\n<CT>1</CT>\n<VM>2</VM>\n</resources>\n</node>\n"
    "<node>\n<ip>10.0.0.2</ip>\n<status>Suspended</status>\n<roles>ISCSI</roles>\n"
    "<resources>\n<CT>1</CT>\n</resources>\n</node>\n"
    "<node>\n<ip>10.0.0.3</ip>\n<status>Pending</status>\n<lost>pending</lost>\n<roles></roles>\n"
    "<resources>\n</resources>\n</node>\n"
    "<node>\n<ip>10.0.0.4</ip>\n<status>Inactive</status>\n<lost>down</lost>\n<roles></roles>\n"
    "<resources>\n<NFS>1</NFS>\n</resources>\n</node>\n"
    "</node_list>\n"
    "<res_list>\n"
    "<res>\n<descr type=\"CT\">\n<id width=\"3\">100</id>\n</descr>\n<status>Active</status>\n"
    "<owner_ip>10.0.0.1</owner_ip>\n<priority>-5</priority>\n</res>\n"
    "<res>\n<descr type=\"CT\">\n<id width=\"3\">101</id>\n</descr>\n<status>Active</status>\n"
    "<owner_ip>10.0.0.2</owner_ip>\n<priority>3</priority>\n</res>\n"
    "<res>\n<descr type=\"CT\">\n<id width=\"3\">102</id>\n</descr>\n<status>Pool</status>\n"
    "<owner_ip>10.0.0.1</owner_ip>\n<priority>4</priority>\n</res>\n"
    "<res>\n<descr type=\"NFS\">\n<id width=\"6\">share1</id>\n</descr>\n<status>Active</status>\n"
    "<owner_ip>10.0.0.4</owner_ip>\n<priority>100</priority>\n</res>\n"
    "<res>\n<descr type=\"VM\">\n<id width=\"1\">7</id>\n</descr>\n<status>Active</status>\n"
    "<owner_ip>10.0.0.1</owner_ip>\n<priority>0</priority>\n</res>\n"
    "<res>\n<descr type=\"VM\">\n<id width=\"2\">12</id>\n</descr>\n<status>Active</status>\n"
    "<owner_ip>10.0.0.1</owner_ip>\n<priority>10</priority>\n</res>\n"
    "<res>\n<descr type=\"VM\">\n<id width=\"3\">300</id>\n</descr>\n<status>Broken</status>\n"
    "<owner_ip></owner_ip>\n<priority>7</priority>\n</res>\n"
    "<res>\n<descr type=\"VM\">\n<id width=\"2\">13</id>\n</descr>\n<status>Broken</status>\n"
    "<owner_ip>10.0.0.1</owner_ip>\n<priority>2</priority>\n</res>\n"
    "<res>\n<descr type=\"VM\">\n<id width=\"3\">301</id>\n</descr>\n<status>Pool</status>\n"
    "<owner_ip></owner_ip>\n<priority>1</priority>\n</res>\n"
    "</res_list>\n"
    "</cluster>\n"
    "\n";

// ASSERT in a void helper returns only from the helper, so after a failed check the calling test
// still runs its remaining expectations.
void expectToolError(const base::Error& err, int code, const std::string& text) {
  ASSERT_TRUE(err) << "no error; want " << code << " " << text;
  const auto* e = err.As<clierror::Error>();
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->Code(), code);
  EXPECT_EQ(e->text(), text);
}

// The fixture cluster in an in-memory store, and the environment of a command against it.
struct StatFixture : ::testing::Test {
  // Each test gets its own store. The client below wraps this same store, so writes made directly
  // through store are seen by the command.
  std::shared_ptr<keyvalue::fake::Client> store = keyvalue::fake::NewClient();
  std::shared_ptr<Client> client = std::make_shared<Client>(store);
  cli::StringWriter out;

  // Seeding in the constructor means every test starts from the four-node fixture, with the local
  // node as MDS master.
  StatFixture() { Seed(*store); }

  base::Error Show(bool json = false, bool xml = false, cli::Writer* w = nullptr) {
    StatFlags flags;
    flags.Output.JSON = json;
    flags.Output.XML = xml;
    // The environment holds the hookable client, so hooks set on client apply to both store reads
    // that showStats makes.
    CommandEnvironment env{client, base::Context(), {}};
    // Clearing first lets each check see only the output of its own run.
    out.clear();
    // A given writer replaces out; the write-failure tests pass one that always fails.
    return showStats(env, flags, w != nullptr ? *w : out);
  }
  AggregatedState Picture() {
    base::Result<AggregatedState> p = ProduceAggregatedState(base::Context(), *client);
    // On failure the test is marked failed and an empty picture is returned, so later checks fail
    // instead of dereferencing an error.
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : AggregatedState{};
  }
  // Overwrites the stored record. The status and heartbeat keys stay, so the local node remains
  // master with a live heartbeat.
  void SetState(const proto::ClusterState& s) { (void)kvclient::cluster::StoreState(base::Context(), *store, s); }
};

// All three forms read the same seeded store; Show clears out between runs.
TEST_F(StatFixture, GoldenOutputsInTheThreeForms) {
  ASSERT_FALSE(Show());
  EXPECT_EQ(out.str(), kGoldenText);
  ASSERT_FALSE(Show(/*json=*/true));
  EXPECT_EQ(out.str(), kGoldenJSON);
  ASSERT_FALSE(Show(/*json=*/false, /*xml=*/true));
  EXPECT_EQ(out.str(), kGoldenXML);
}

TEST_F(StatFixture, TablesOfThePicture) {
  AggregatedState p = Picture();
  // Local and master at once gives "*M"; kSuspended is neither, so two spaces.
  EXPECT_EQ(p.GetNodeMarks(kLocal), "*M");
  EXPECT_EQ(p.GetNodeMarks(kSuspended), "  ");
  EXPECT_THAT(p.NodesTable(),
              ElementsAre(Row{"*M", "10.0.0.1", "Active", kLocal, "NFS,ISCSI", "1 CT, 2 VM"},
                          Row{"  ", "10.0.0.2", "Suspended", kSuspended, "! ISCSI", "1 CT"},
                          Row{"  ", "10.0.0.3", "Pending", kPending, "", ""},
                          Row{"  ", "10.0.0.4", "Inactive", kInactive, "", "1 NFS"}));
  GroupedResources g = p.GroupResources();
  // 9 = 3 on the local node + 1 suspended + 1 inactive + vm-300 broken + 3 in transition; "plain"
  // and "-x" have no kind.
  EXPECT_EQ(g.Total(), 9u);
  // Broken resources, in transition or not; each kind sorted by id, in place.
  EXPECT_THAT(g.FilteredTable(ResourceBroken),
              ElementsAre(Row{"VM", "BT", "13", "10.0.0.1", kLocal, "2"}, Row{"VM", "B ", "300", "", "", "7"}));
  // FilteredTable above sorted the VM list in place, so reading g directly now shows byte order.
  std::vector<std::string> vmIds;
  for (const Resource& r : g["VM"]) vmIds.push_back(r.Id);
  EXPECT_THAT(vmIds, ElementsAre("12", "13", "300", "301", "7"));
  // vm-13 carries both the broken and the transitioned bit, so it appears under both filters.
  // vm-301's target node is not registered, so its address is empty while its node id stays.
  EXPECT_THAT(g.FilteredTable(ResourceTransitioned),
              ElementsAre(Row{"CT", " T", "102", "10.0.0.1", kLocal, "4"}, Row{"VM", "BT", "13", "10.0.0.1", kLocal, "2"},
                          Row{"VM", " T", "301", "", "00000000000000ff", "1"}));
  // The record is shared, not copied.
  EXPECT_EQ(&p.State.Nodes.at(kLocal).Resources(), &p.Record->Nodes.at(kLocal).Resources);
  // The picture's pointer is the record's own map, showing nothing was copied.
  EXPECT_EQ(p.State.Broken, &p.Record->Broken);
}

// The record's pending or suspended status wins regardless of heartbeat. Any other status, empty
// included, goes by the heartbeat, where only Ok gives Active.
TEST(DisplayStatusTest, RecordStatusFirstThenHeartbeat) {
  struct Case {
    const char* status;
    heartbeat::Status hb;
    const char* want;
  } cases[] = {
      {"pending", heartbeat::Status::Ok, "Pending"},     {"suspended", heartbeat::Status::Ok, "Suspended"},
      {"suspended", heartbeat::Status::Lost, "Suspended"}, {"ok", heartbeat::Status::Ok, "Active"},
      {"ok", heartbeat::Status::Lost, "Inactive"},       {"ok", heartbeat::Status::NotFound, "Inactive"},
      {"", heartbeat::Status::Ok, "Active"},
  };
  for (const auto& c : cases) {
    // The failure message names the inputs, since cases share one loop.
    EXPECT_EQ(displayStatus(c.status, c.hb), c.want) << c.status << " " << heartbeat::String(c.hb);
  }
}

TEST_F(StatFixture, NoLockoutLineWithoutALockout) {
  // An empty lockout state and no lockout at all are checked the same way.
  for (std::optional<proto::LockoutState> lockout : {std::optional<proto::LockoutState>(proto::NewLockoutState()),
                                                     std::optional<proto::LockoutState>()}) {
    proto::ClusterState s = FixtureState();
    s.Lockout = lockout;
    SetState(s);
    ASSERT_FALSE(Show());
    // Without a Lockout line the text goes straight from the resource count to the lost lines.
    EXPECT_THAT(out.str(), HasSubstr(" Resources: 9\n Lost: "));
    EXPECT_EQ(out.str().find("Lockout"), std::string::npos);
  }
}

// Which nodes the master counts as lost and why, from what is stored: the record, the heartbeat
// keys and the nodes' records, by the master's own rule.
TEST_F(StatFixture, NodesCountedAsLostAndWhy) {
  const struct {
    const char* id;
    const char* status;
    std::vector<std::string> seen, crash;
    const char* key;     // its live heartbeat key's client; empty: none
    const char* record;  // the client its client record names; empty: none
    node_down::Counted want;
    const char* expired = "";  // its expired key in use as the state has it
  } nodes[] = {
      {"00000000000000a1", "ok", {"5"}, {}, "5", "", node_down::Counted::No},
      {"00000000000000a2", "ok", {"7"}, {}, "", "7", node_down::Counted::Down},
      {"00000000000000a3", "ok", {"8"}, {"8"}, "", "8", node_down::Counted::Handled},
      {"00000000000000a4", "ok", {"8", "9"}, {"8"}, "", "8", node_down::Counted::Down},  // 9 not revoked
      {"00000000000000a5", "ok", {"9"}, {"9"}, "9", "", node_down::Counted::RevokedClient},
      {"00000000000000a6", "ok", {"9"}, {"9"}, "9", "9", node_down::Counted::No},
      {"00000000000000a7", "ok", {"10", "11"}, {"10"}, "11", "", node_down::Counted::No},  // not recorded
      {"00000000000000a8", "pending", {"12"}, {"12"}, "13", "", node_down::Counted::Pending},
      {"00000000000000a9", "suspended", {"14"}, {}, "", "", node_down::Counted::No},
      // Its key in use, 15's, expired while 16 was live, and no record came since.
      {"00000000000000b1", "ok", {"15", "16"}, {}, "16", "", node_down::Counted::ExpiredClient, "15"},
      {"00000000000000b2", "ok", {"15", "16"}, {}, "16", "16", node_down::Counted::No, "15"},
  };
  // Each row builds one node from its status, seen and crash client ids and expired client. A live
  // heartbeat key and a client record are stored only when the row names them, so neighbouring
  // rows differ in one input against the expected Counted.
  proto::ClusterState s = proto::NewClusterState();
  for (const auto& n : nodes) {
    proto::ClusterNode& node = s.Nodes[n.id];
    node = proto::NewClusterNode("10.0.1.1", {}, {});
    node.Status = n.status;
    node.ClientIds = n.seen;
    node.CrashClientIds = n.crash;
    node.ExpiredClientId = n.expired;
    // An expired generation is set only alongside an expired client id; otherwise it stays 0.
    node.ExpiredGeneration = *n.expired ? 1 : 0;
    if (*n.key) {
      ASSERT_FALSE(store->Put(base::Context(), HeartbeatKey(n.id, n.key), "alive"));
    }
    if (*n.record) {
      ASSERT_FALSE(
          kvclient::boot::PutNodeRecord(base::Context(), *store, kvclient::boot::kClientRecords, n.id, n.record));
    }
  }
  SetState(s);
  // Picture goes through ProduceAggregatedState, so the stored keys and client records feed
  // countedAsLost.
  const AggregatedState p = Picture();
  std::string lines;
  for (const auto& n : nodes) {
    EXPECT_EQ(p.State.Nodes.at(n.id).Lost, n.want) << n.id;
    // Expected lost lines follow node id order, one per counted node, as the text form prints
    // them.
    if (n.want != node_down::Counted::No) lines += fmt::format(" Lost: {} ({})\n", n.id, lostText(n.want));
  }
  // The record holds no resources, so "Resources: 0" is followed directly by the lost lines and a
  // blank line.
  EXPECT_THAT(p.ToString(), HasSubstr(" Resources: 0\n" + lines + "\n"));
  // a3 has no live key, so it shows Inactive along with its "handled" reason.
  EXPECT_THAT(p.ToJSON(),
              HasSubstr(R"("00000000000000a3":{"address":"10.0.1.1","status":"Inactive","lost":"handled"})"));
  // A node not counted as lost has no "lost" key at all.
  EXPECT_THAT(p.ToJSON(), HasSubstr(R"("00000000000000a1":{"address":"10.0.1.1","status":"Active"})"));
  // a5 still has a live key, so it is Active while being counted as revoked_client.
  EXPECT_THAT(getXMLStats(p), HasSubstr("<status>Active</status>\n<lost>revoked_client</lost>\n"));
}

TEST_F(StatFixture, MasterOutsideThePictureOrUnknown) {
  // The leader's node id is absent from the record.
  store->SetMembers({keyvalue::Member{{"10.0.0.9:7001"}, keyvalue::MemberStatusLeader, "0000000000000009"}});
  AggregatedState p = Picture();
  EXPECT_EQ(p.Master, "0000000000000009");
  // Master keeps the unknown id, but no node matches it, so only the local mark remains.
  EXPECT_EQ(p.NodesTable()[0][NodeColumnMarks], "* ");
  // Without a node for the master there is no address to print.
  EXPECT_THAT(getXMLStats(p), HasSubstr("<master><ip></ip></master>\n"));

  // Captures error-level logs to check that the status failure is reported.
  logging::CaptureLogs logs(logging::Level::Error);
  // ClusterStatus failing does not fail the picture; the master is left empty and the error is
  // logged.
  client->failStatus = [] { return base::NewError("no quorum"); };
  p = Picture();
  EXPECT_EQ(p.Master, "");
  EXPECT_THAT(p.ToJSON(), HasSubstr(R"("master_node":"","current_node":"0000000000000001"})"));
  EXPECT_THAT(logs.Text(), HasSubstr(R"("msg":"cannot obtain master node identifier: no quorum")"));
}

TEST_F(StatFixture, XMLValuesAreEscaped) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes[kLocal] = proto::NewClusterNode("<a&b>", {{"node-roles", "\"x'"}}, {{"vm-<i>&'\"", Res(1, "/p")}});
  SetState(s);
  const std::string xml = getXMLStats(Picture());
  // &, < and > become named entities, while quotes become numeric references, as the roles line
  // shows.
  EXPECT_THAT(xml, HasSubstr("<local><ip>&lt;a&amp;b&gt;</ip></local>\n"));
  EXPECT_THAT(xml, HasSubstr("<roles>&#34;x&#39;</roles>\n"));
  // The width attribute counts the raw id (six characters) before entity escaping.
  EXPECT_THAT(xml, HasSubstr("<id width=\"6\">&lt;i&gt;&amp;&#39;&#34;</id>\n"));
  EXPECT_THAT(xml, HasSubstr("<owner_ip>&lt;a&amp;b&gt;</owner_ip>\n"));
  // A kind cannot open elements of its own either.
  s.Nodes[kLocal].Resources = {{"a><b-1", Res(1, "/p")}};
  SetState(s);
  // "a><b-1" has kind "a><b"; it is upper-cased to "A><B" and escaped inside the element name,
  // with a count of 1.
  EXPECT_THAT(getXMLStats(Picture()), HasSubstr("<A&gt;&lt;B>1</A&gt;&lt;B>\n"));
  // JSON escapes them its own way.
  EXPECT_THAT(Picture().ToJSON(), HasSubstr(R"("address":"\u003ca\u0026b\u003e")"));
}

// Names from the store reach no terminal as controls: the text and XML forms print each control
// character as its escape (the XML stays well-formed, as XML 1.0 allows no C0 control even as a
// reference), JSON writes them as \u00XX, C1 and DEL included.
TEST_F(StatFixture, ControlCharactersInNamesAreEscaped) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes[kLocal] = proto::NewClusterNode(
      "10.0.0.1\x1b]0;t\a", {{"node-roles", "A\x1b[2J\tB"}, {"node-hostname", "h\xc2\x9b" "31m"}},
      {{"vm-1\x1b[31m", Res(1, "/p\x7f")}, {"ct-\xc2\x9b" "2J", Res(2, "/q")}});
  SetState(s);
  const AggregatedState p = Picture();
  const std::string text = p.ToString(), xml = getXMLStats(p), json = p.ToJSON();
  for (const std::string* out : {&text, &xml, &json}) {
    // Newline is allowed because every form uses it for its own line breaks. Other bytes below
    // 0x20, and 0x7f, must not appear.
    const auto control = [](char c) { return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f); };
    EXPECT_EQ(std::count_if(out->begin(), out->end(), control), 0) << *out;
    // The two-byte UTF-8 form of a C1 control must not appear raw in any form.
    EXPECT_EQ(out->find("\xc2\x9b"), std::string::npos) << *out;
  }
  EXPECT_THAT(text, HasSubstr("\n *M 10.0.0.1\\x1b]0;t\\a Active 0000000000000001 A\\x1b[2J\\tB 1 CT, 1 VM\n"));
  EXPECT_THAT(text, HasSubstr("\n    \\u009b2J 10.0.0.1\\x1b]0;t\\a 0000000000000001 2\n"));
  EXPECT_THAT(text, HasSubstr("\n    1\\x1b[31m 10.0.0.1\\x1b]0;t\\a 0000000000000001 1\n"));
  EXPECT_THAT(xml, HasSubstr("<local><ip>10.0.0.1\\x1b]0;t\\a</ip></local>\n"));
  EXPECT_THAT(xml, HasSubstr("<roles>A\\x1b[2J\\tB</roles>\n"));
  // Width is measured after control escaping: the escaped id is 1 + 4 + 4 = 9 characters, while
  // the raw id is 6 bytes.
  EXPECT_THAT(xml, HasSubstr("<id width=\"9\">1\\x1b[31m</id>\n"));
  EXPECT_THAT(xml, HasSubstr("<id width=\"8\">\\u009b2J</id>\n"));
  EXPECT_THAT(json, HasSubstr(R"("address":"10.0.0.1\u001b]0;t\u0007")"));
  EXPECT_THAT(json, HasSubstr(R"("node-hostname":"h\u009b31m","node-roles":"A\u001b[2J\tB")"));
  EXPECT_THAT(json, HasSubstr(R"("ct-\u009b2J":{"priority":2,"path":"/q"})"));
  EXPECT_THAT(json, HasSubstr(R"("path":"/p\u007f")"));
}

TEST_F(StatFixture, FailuresAndExitCodes) {
  // A node that is not registered: 5, nothing printed.
  store->SetNode("00000000000000aa", "10.0.0.10");
  // The client now reports an id that the record does not contain, so the command stops before
  // printing anything.
  expectToolError(Show(), clierror::ErrNotRegistered, "This node is not registered in cluster \"c1\"");
  EXPECT_EQ(out.str(), "");
  // Restores the local id so the following cases pass the registration check.
  store->SetNode(kLocal, "10.0.0.1");

  // A key-value error of the first read stays itself, for the runner's restart rule.
  const base::Error kvErr = keyvalue::NewError(base::NewError("connection lost"), true);
  // Only the state key fails, so the first LoadState fails and the key-value error is returned
  // unchanged.
  client->failGet = [&](std::string_view key) { return key == kvclient::StateKey ? kvErr : base::Error(); };
  EXPECT_TRUE(Show().Is(kvErr));
  // Any other failure of a read is 2.
  client->failGet = [](std::string_view key) {
    // A plain error at the same read is not a key-value error, so it becomes ErrTqs with its text.
    return key == kvclient::StateKey ? base::NewError("tqs error 5: io") : base::Error();
  };
  expectToolError(Show(), clierror::ErrTqs, "tqs error 5: io");
  // A failure while building the picture is 2, with the failure's text.
  client->failGet = [&](std::string_view key) { return key == kvclient::HeartbeatPrefix ? kvErr : base::Error(); };
  // The first state read succeeds and only the heartbeat listing fails, so even a key-value error
  // becomes ErrTqs carrying just its text.
  expectToolError(Show(), clierror::ErrTqs, "connection lost");
  // Clearing the hook lets the write-failure cases reach the writer.
  client->failGet = nullptr;

  // A failed write: 1 with the write error's text; a reader that went away ends it quietly.
  struct FailingWriter : cli::Writer {
    int errnum;
    explicit FailingWriter(int e) : errnum(e) {}
    // Each write fails with an OS error carrying the chosen errno.
    base::Error Write(std::string_view) override { return base::NewOSError("write", "/dev/stdout", errnum); }
  };
  FailingWriter full(ENOSPC), pipe(EPIPE);
  expectToolError(Show(false, false, &full), clierror::ErrSystem, "write /dev/stdout: no space left on device");
  // EPIPE ends the command without an error.
  EXPECT_FALSE(Show(false, false, &pipe));
}

TEST_F(StatFixture, ResourceKindsAndSummaries) {
  proto::ClusterState s = proto::NewClusterState();
  s.Nodes[kLocal] = proto::NewClusterNode(
      "10.0.0.1", {}, {{"vm-12", Res(0, "")}, {"VM-7", Res(0, "")}, {"nokind", Res(0, "")}, {"-5", Res(0, "")}});
  SetState(s);
  AggregatedState p = Picture();
  // "vm-12" and "VM-7" share the kind VM after upper-casing. "nokind" has no "-" and "-5" has an
  // empty kind, so the summary is only VM: 2.
  EXPECT_THAT(GetResourcesSummary(p.State.Nodes.at(kLocal).Resources()), ElementsAre(std::pair<const std::string, uint64_t>("VM", 2)));
  const std::string text = p.ToString();
  // The table count matches the summary: the two kindless ids are left out.
  EXPECT_THAT(text, HasSubstr(" Resources: 2\n"));
  EXPECT_THAT(text, HasSubstr("\n    VM_ID OWNER_IP OWNER_ID         PRIORITY\n    12    10.0.0.1 0000000000000001 0\n"
                              "    7     10.0.0.1 0000000000000001 0\n"));
  // Ids without a kind stay in the record and in the JSON form.
  EXPECT_THAT(p.ToJSON(), HasSubstr(R"("-5":{},"VM-7":{},"nokind":{},"vm-12":{})"));
  // ToXML always fails; the XML form comes from getXMLStats.
  EXPECT_FALSE(p.ToXML());
  EXPECT_EQ(p.ToXML().error().text(), "not implemented yet");
}

TEST(HeartbeatListTest, NodesWithAKeyAndFailures) {
  auto store = keyvalue::fake::NewClient();
  logging::CaptureLogs logs(logging::Level::Warning);
  (void)store->Put(base::Context(), HeartbeatKey(kLocal), "alive");
  (void)store->Put(base::Context(), HeartbeatKey(kLocal, "c9"), "alive");
  (void)store->Put(base::Context(), HeartbeatKey(kPending), "alive");
  (void)store->Put(base::Context(), "/ha/client/x/y/z/heartbeat", "alive");
  (void)store->Put(base::Context(), HeartbeatKey(kSuspended), "alive");
  (void)store->Delete(base::Context(), HeartbeatKey(kSuspended));
  base::Result<HeartbeatMap> hb = heartbeat::List(base::Context(), *store);
  ASSERT_TRUE(hb);
  // One entry per node: the local node's second client key adds nothing, the key with extra path
  // segments is skipped with a warning, and the deleted kSuspended key is absent.
  EXPECT_EQ(*hb, (HeartbeatMap{{kLocal, heartbeat::Status::Ok}, {kPending, heartbeat::Status::Ok}}));
  EXPECT_THAT(logs.Text(), HasSubstr(R"("key":"/ha/client/x/y/z/heartbeat","level":"warning","msg":"key has invalid format, ignoring it")"));

  // The failing client shares the same store but fails every Get, so listing fails with the
  // error's own text and logs it.
  Client failing(store);
  failing.failGet = [](std::string_view) { return base::NewError("boom"); };
  hb = heartbeat::List(base::Context(), failing);
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text(), "boom");
  EXPECT_THAT(logs.Text(), HasSubstr(R"("error":"boom",)"));
  EXPECT_THAT(logs.Text(), HasSubstr(
                               R"("level":"error","msg":"cannot get initial heartbeat state due to an error in the )"
                               R"(key-value store client","prefix":"/ha/client")"));
}

TEST(StatFlagsTest, OutputFlagsFirst) {
  StatFlags f;
  // Default flags select at most one output format and pass validation.
  EXPECT_FALSE(f.Validate());
  f.Output.JSON = f.Output.XML = true;
  // Selecting both formats fails on the output flags, before the store flags are checked.
  expectToolError(f.Validate(), clierror::ErrParam, "only a single output format may be selected");
}

}  // namespace
}  // namespace quorix::commandline::stat
