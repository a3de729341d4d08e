/*
 * Exercises the fendrake client library through its C interface with gtest: process handles and
 * their loop thread, the coroutine bracket, error texts, the host id and cluster files, address
 * text, log capture, message counting, the key-value wire layout and a client/server endpoint
 * round trip. The FendrakeLib fixture takes a baseline of the process-wide fault counter in SetUp.
 * In TearDown it requires that no message is still live and that the counter grew by exactly
 * expected_bugs_. Loop-based tests post work through tqs_call_in_job or the bracket and end with
 * tqs_process_free, which per the header also ends a running loop.
 */
#include "platform/fendrake/tqs_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds_kv_proto.h"
#include "platform/fendrake/test_support.h"

namespace quorix::platform::fendrake {
namespace {

using testing::TestRoot;
using testing::WriteFile;

// Every test ends with no live message and no reported fault beyond the ones it expects.
class FendrakeLib : public ::testing::Test {
 protected:
  // TestRoot() runs before any configuration path is read. bugs_ is a snapshot because
  // tqs_bug_count counts from process start, so each test compares against its own baseline.
  void SetUp() override {
    TestRoot();
    bugs_ = tqs_bug_count();
  }
  // tqs_live_msgs counts requests and responses not yet freed, so a test that skips tqs_free_msg
  // or a response's done hook fails here.
  void TearDown() override {
    EXPECT_EQ(tqs_live_msgs(), 0u);
    EXPECT_EQ(tqs_bug_count(), bugs_ + expected_bugs_);
  }
  uint64_t bugs_ = 0;
  // Faults a test reports on purpose; it must be set before TearDown runs
  // (LogHandlerAndFaultReports sets 1).
  uint64_t expected_bugs_ = 0;
};

// Checks the header's rule that a job posted while the loop is not running runs at once on the
// posting thread, both before start and after the loop has ended.
TEST_F(FendrakeLib, JobsRunInlineUnlessTheLoopRuns) {
  tqs_process_t* p = nullptr;
  ASSERT_EQ(tqs_process_alloc(&p), 0);
  auto here = std::this_thread::get_id();
  std::thread::id ran_on;
  auto record = [](void* a) { *static_cast<std::thread::id*>(a) = std::this_thread::get_id(); };

  tqs_call_in_job(p, record, &ran_on);  // before start: at once, on this thread
  EXPECT_EQ(ran_on, here);
  EXPECT_EQ(__atomic_load_n(&p->loop_entered, __ATOMIC_ACQUIRE), 0);

  ASSERT_EQ(tqs_process_start(p, "a rather long loop name"), 0);
  // A second start returns -EALREADY while the first loop runs.
  EXPECT_EQ(tqs_process_start(p, "again"), -EALREADY);
  // The promise is how the test learns the loop thread's id. get() blocks until the job has run,
  // so the loop is entered when loop_entered is read below.
  std::promise<std::thread::id> on_loop;
  tqs_call_in_job(
      p, [](void* a) { static_cast<std::promise<std::thread::id>*>(a)->set_value(std::this_thread::get_id()); },
      &on_loop);
  std::thread::id loop_id = on_loop.get_future().get();
  EXPECT_NE(loop_id, here);
  EXPECT_EQ(__atomic_load_n(&p->loop_entered, __ATOMIC_ACQUIRE), 1);

  // Jobs posted before the terminate still run on the loop; afterwards at once again.
  std::atomic<int> order{0};
  // Starts at -1 so that a job that never ran differs from one that got order 0.
  int first = -1;
  struct Arg {
    std::atomic<int>* order;
    int* slot;
  } arg{&order, &first};
  // Posted before terminate, so per the header it still runs on the loop; fetch_add returns the
  // old value, 0.
  tqs_call_in_job(p, [](void* a) { auto* x = static_cast<Arg*>(a); *x->slot = x->order->fetch_add(1); }, &arg);
  tqs_process_terminate(p);
  // wait returns only once the loop thread has ended, so first and loop_entered are read after
  // every write the loop made.
  tqs_process_wait(p);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(__atomic_load_n(&p->loop_entered, __ATOMIC_ACQUIRE), 0);
  tqs_call_in_job(p, record, &ran_on);
  EXPECT_EQ(ran_on, here);
  tqs_process_free(p);
}

// Checks that the bracket excludes the loop: a job posted inside a nested bracket must not run
// before both brackets are closed.
TEST_F(FendrakeLib, CoroutineBracketExcludesTheLoop) {
  tqs_process_t* p = nullptr;
  ASSERT_EQ(tqs_process_alloc(&p), 0);
  ASSERT_EQ(tqs_process_start(p, "bracket"), 0);
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  struct Arg {
    std::atomic<bool>* inside;
    std::atomic<int>* overlaps;
    std::promise<void> done;
  };
  for (int round = 0; round < 50; round++) {
    // Rebuilt each round because a std::promise can be set only once.
    Arg arg{&inside, &overlaps, {}};
    tqs_move_to_coroutine(p);
    tqs_move_to_coroutine(p);  // brackets nest
    inside = true;
    tqs_call_in_job(
        p,
        [](void* a) {
          auto* x = static_cast<Arg*>(a);
          if (x->inside->load()) x->overlaps->fetch_add(1);
          x->done.set_value();
        },
        &arg);
    // The yields give the loop thread time to run the job if the bracket failed to hold it off;
    // such a run would see inside == true and count an overlap.
    for (int i = 0; i < 1000; i++) std::this_thread::yield();
    inside = false;
    tqs_move_from_coroutine();
    tqs_move_from_coroutine();
    // The round waits for the job so that arg outlives the job's use of it.
    arg.done.get_future().wait();
  }
  EXPECT_EQ(overlaps.load(), 0);
  tqs_process_free(p);
}

// Each listed code must have a text of its own, different from the other listed codes and from the
// unknown-code text.
TEST_F(FendrakeLib, ErrorTexts) {
  const uint32_t named[] = {1, 2, 4, 8, 9, 10, 12, 13, 34, 40, 70, 200, 203};
  std::set<std::string> texts;
  for (uint32_t code : named) {
    std::string t = tqs_strerror(code);
    EXPECT_NE(t, "unknown error") << code;
    texts.insert(t);
  }
  // The set reaches 13 entries only if no two listed codes share a text.
  EXPECT_EQ(texts.size(), std::size(named));
  EXPECT_STREQ(tqs_strerror(99999), "unknown error");
  EXPECT_STREQ(tqs_strerror(203), "MDS key-value store generation outdated");
  EXPECT_EQ(tqs_errno_to_err(107), uint32_t{TQS_ERR_NOTCONN});
  EXPECT_EQ(tqs_errno_to_err(22), uint32_t{TQS_ERR_INVAL});
  // The code mapped from an errno has a known text too.
  EXPECT_STRNE(tqs_strerror(tqs_errno_to_err(107)), "unknown error");
}

TEST_F(FendrakeLib, HostIdFile) {
  struct Case {
    const char* content;
    int result;
    uint64_t id;
  };
  // 16 hex digits with an optional newline: 0x1a gives 26, and uppercase digits are accepted. 15
  // or 17 digits, a non-hex character or an empty file give -EINVAL.
  const Case cases[] = {
      {"000000000000001a\n", 0, 26},
      {"DEADBEEF00000001", 0, 0xdeadbeef00000001},
      {"00000000000001a\n", -EINVAL, 0},   // 15 digits
      {"000000000000001a0", -EINVAL, 0},   // 17 digits
      {"00000000000000x1\n", -EINVAL, 0},
      {"", -EINVAL, 0},
  };
  for (const auto& c : cases) {
    WriteFile("/etc/fendrake/host_id", c.content);
    // Starts at 7 so that each failing case also proves *id is left untouched.
    uint64_t id = 7;
    EXPECT_EQ(tqs_load_host_id(&id, "/etc/fendrake/host_id"), c.result) << c.content;
    EXPECT_EQ(id, c.result == 0 ? c.id : 7u) << c.content;
  }
  uint64_t id;
  EXPECT_EQ(tqs_load_host_id(&id, "/etc/fendrake/no_such_file"), -ENOENT);
}

// The descriptor through which this process reads path, other than `except`; -1 when none.
int OpenDescriptorOf(const std::string& path, int except) {
  // Each entry's name is a descriptor number and its symlink names the opened path. A read_symlink
  // error (e.g. the descriptor was closed after listing) sets ec and the entry is skipped.
  // `except` keeps the test's own writer from being taken for the library's reader.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    int fd = std::stoi(e.path().filename().string());
    if (!ec && target == path && fd != except) return fd;
  }
  return -1;
}

// The configuration files are read through descriptors that programs the process starts do not
// inherit. Each file is a FIFO here, so the library's reader waits while its descriptor is looked at.
TEST_F(FendrakeLib, ConfigurationFilesAreNotInherited) {
  struct Case {
    std::string rel;
    std::string content;
    std::function<int()> read;
  };
  // The read functions are the library calls that open each file. The cluster file carries an mds
  // line, so the read is expected to return 0 at the end.
  const Case cases[] = {
      {"/etc/fendrake/host_id", "000000000000001a\n",
       [] {
         uint64_t id = 0;
         return tqs_load_host_id(&id, "/etc/fendrake/host_id");
       }},
      {"/etc/fendrake/clusters/fifo", "mds = 127.0.0.1:1\n",
       [] { return testing::Client("fifo").init_result(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string path = TestRoot() + c.rel;
    // The regular file written here is removed and replaced by a FIFO at the same path.
    WriteFile(c.rel, "");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int w = open(path.c_str(), O_RDWR | O_CLOEXEC);  // a writer, so the reader's open returns
    ASSERT_GE(w, 0);
    // The read runs on another thread because the library's reader blocks on the FIFO until the
    // write below.
    auto result = std::async(std::launch::async, c.read);
    int fd = -1;
    // Polls up to 10000 times with 1 ms sleeps, roughly ten seconds, for the library's descriptor
    // to appear.
    for (int i = 0; i < 10000 && fd < 0; i++) {
      fd = OpenDescriptorOf(path, w);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(fd, 0) << "the library never opened " << path;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key, flags;
    // fdinfo holds "key: value" pairs; reading stops at "flags:", whose value is octal.
    while (info >> key >> flags && key != "flags:") {
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "flags " << flags;
    ASSERT_EQ(write(w, c.content.data(), c.content.size()),
              static_cast<ssize_t>(c.content.size()));
    // Closing the only writer gives the reader end of file after the content, so the library call
    // can finish.
    close(w);
    EXPECT_EQ(result.get(), 0);
    unlink(path.c_str());
  }
}

// Each good text must parse and format back to itself, with the returned length equal to its
// strlen.
TEST_F(FendrakeLib, NetworkAddresses) {
  const char* good[] = {"127.0.0.1:7001", "127.0.0.9:0", "[::1]:65535", "0.0.0.0:1"};
  for (const char* text : good) {
    tqs_netaddr_t a{};
    ASSERT_EQ(tqs_parse_netaddr(text, &a), 0) << text;
    char buf[128];
    EXPECT_EQ(tqs_format_netaddr(buf, sizeof buf, &a), static_cast<int>(std::strlen(text)));
    EXPECT_STREQ(buf, text);
  }
  tqs_netaddr_t a{};
  ASSERT_EQ(tqs_parse_netaddr("localhost:80", &a), 0);
  char small[10];
  EXPECT_EQ(tqs_format_netaddr(small, sizeof small, &a), -ENOSPC);
  char exact[13];  // "127.0.0.1:80" and its zero byte
  EXPECT_EQ(tqs_format_netaddr(exact, sizeof exact, &a), 12);
  // In order: no port, empty port, port above 65535, a name other than localhost, unbracketed
  // IPv6, no colon after the bracket, trailing garbage.
  const char* bad[] = {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "host:80", "::1:80",
                       "[::1]80", "127.0.0.1:8x"};
  for (const char* text : bad) EXPECT_EQ(tqs_parse_netaddr(text, &a), -EINVAL) << text;
  tqs_netaddr_t none{};
  // A zeroed record has type TQS_NETADDR_NONE, which cannot be formatted.
  EXPECT_EQ(tqs_format_netaddr(small, sizeof small, &none), -EINVAL);
}

base::Mutex g_log_mu;
// Guarded because the handler runs on whichever thread logs.
std::vector<std::pair<int, std::string>> g_lines GUARDED_BY(g_log_mu);
void Capture(int level, const char* buf, size_t len) {
  base::MutexLock g(g_log_mu);
  // buf is not zero-terminated, so exactly len bytes are copied.
  g_lines.emplace_back(level, std::string(buf, len));
}

TEST_F(FendrakeLib, LogHandlerAndFaultReports) {
  tqs_set_log_handler(&Capture);
  tqs_bug_at("x.c", 12, "refcnt below zero");
  expected_bugs_ = 1;
  // The null handler restores standard-error output before the checks, so the capture holds only
  // the one report.
  tqs_set_log_handler(nullptr);
  base::MutexLock g(g_log_mu);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].first, TQS_LOG_ERR);
  EXPECT_EQ(g_lines[0].second, "BUG at x.c:12: refcnt below zero");
  // g_lines is a global that outlives the test and is cleared here.
  g_lines.clear();
}

// A message from mds_client_alloc_msg counts as live until tqs_free_msg. No loop is started and no
// cluster is loaded for the client.
TEST_F(FendrakeLib, MessagesAreCountedUntilFreed) {
  tqs_process_t* p = nullptr;
  ASSERT_EQ(tqs_process_alloc(&p), 0);
  mds_client_t* c = mds_client_alloc();
  tqs_msg_t* m = mds_client_alloc_msg(c, 576, 200);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(tqs_live_msgs(), 1u);
  EXPECT_EQ(msg_inline_head(m)->len, 200u);
  EXPECT_EQ(msg_inline_head(m)->type, 576u);
  // The request id stays zero here; mds_submit assigns one when the header's is zero.
  EXPECT_EQ(msg_inline_head(m)->xid.val, 0u);
  // 10 bytes is less than the 24-byte RPC header.
  EXPECT_EQ(mds_client_alloc_msg(c, 576, 10), nullptr);  // shorter than the RPC header
  tqs_free_msg(m);
  __tqs_free(c);
  tqs_process_free(p);
}

// Each failing tqs_init_client_env must leave client->rpc null, so the client is freed directly.
TEST_F(FendrakeLib, ClusterFileErrors) {
  tqs_process_t* p = nullptr;
  ASSERT_EQ(tqs_process_alloc(&p), 0);
  tqs_rpc_engine_t* eng = tqs_rpc_engine_alloc();
  tqs_rpc_engine_init(p, eng, TQS_ROLE_TOOL);
  struct Case {
    const char* content;
    int result;
  };
  // Missing file, no mds line, mds without a port, a non-numeric max_msg_size, and an unknown key.
  const Case cases[] = {
      {nullptr, -ENOENT},
      {"# nothing\n", -EINVAL},
      {"mds = 127.0.0.1\n", -EINVAL},
      {"mds = 127.0.0.1:1\nmax_msg_size = 12x\n", -EINVAL},
      {"mds = 127.0.0.1:1\ncolour = blue\n", -EINVAL},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own cluster name, so a missing file (null content) stays missing.
    std::string name = "bad" + std::to_string(n++);
    if (c.content != nullptr) WriteFile("/etc/fendrake/clusters/" + name, c.content);
    mds_client_t* client = mds_client_alloc();
    EXPECT_EQ(tqs_init_client_env(name.c_str(), eng, client, nullptr), c.result) << name;
    EXPECT_EQ(client->rpc, nullptr);
    __tqs_free(client);
  }
  __tqs_free(eng);
  tqs_process_free(p);
}

// The key-value message layout, byte for byte.
TEST(FendrakeKvLayout, Offsets) {
  // The 104-byte key-value header starts with the RPC header fields at 0..23 (len, type, xid
  // origin and val). Each item header is 56 bytes.
  EXPECT_EQ(sizeof(tqs_mds_kvstore_msg_t), 104u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, len), 0u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, type), 4u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, xid_origin), 8u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, xid_val), 16u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, mds_gen), 24u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, mds_flags), 40u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, op), 48u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, flags), 52u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, storage_generation), 56u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, max_size), 96u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_t, size), 100u);
  EXPECT_EQ(sizeof(tqs_mds_kvstore_msg_item_t), 56u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_item_t, generation), 0u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_item_t, ttl), 8u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_item_t, flags), 32u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_item_t, size), 36u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_item_t, key_size), 40u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_item_t, value_offset), 44u);
  EXPECT_EQ(offsetof(tqs_mds_kvstore_msg_item_t, value_size), 48u);
  EXPECT_EQ(sizeof(tqs_rpc_hdr_t), 24u);
  EXPECT_EQ(sizeof(tqs_netaddr_t), 24u);
}

// Two items of 3 and 5 key bytes and 0 and 7 value bytes occupy 59 and 68 bytes back to back.
TEST(FendrakeKvLayout, ItemsBackToBack) {
  mds::KvMessage m;
  m.op = TQS_MDS_KV_OP_PUT;
  m.items = {{"abc", "", 5, 0, 0}, {"defgh", "1234567", 0, 9, 2}};
  std::string buf(mds::KvEncodedSize(m), '\0');
  mds::EncodeKvInto(buf.data(), m);
  ASSERT_EQ(buf.size(), 104u + 127u);
  tqs_mds_kvstore_msg_t h;
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.size, 127u);
  tqs_mds_kvstore_msg_item_t second;
  // The second item header starts right after the first item, at 104+59.
  std::memcpy(&second, buf.data() + 104 + 59, sizeof second);
  EXPECT_EQ(second.size, 68u);
  EXPECT_EQ(second.key_size, 5u);
  // value_offset counts from the first key byte, so a 5-byte key puts the value at 5; key and
  // value follow the item header.
  EXPECT_EQ(second.value_offset, 5u);
  EXPECT_EQ(second.value_size, 7u);
  EXPECT_EQ(second.ttl, 9u);
  EXPECT_EQ(buf.substr(104 + 59 + 56), "defgh1234567");
  mds::KvMessage back;
  ASSERT_EQ(mds::DecodeKv(buf, &back), 0u);
  EXPECT_EQ(back.items, m.items);
  // An item whose size runs past the items area is a protocol error.
  second.size = 69;
  std::memcpy(buf.data() + 104 + 59, &second, sizeof second);
  EXPECT_EQ(mds::DecodeKv(buf, &back), uint32_t{TQS_ERR_PROTOCOL});
}

}  // namespace
}  // namespace quorix::platform::fendrake

namespace quorix::platform::fendrake {
namespace {

// Plain endpoints: a server endpoint answers what a client endpoint calls.
int Serve(tqs_rpc_ep_t* ep, tqs_msg_t* req) {
  // Unless the serving endpoint and the request's endpoint carry the same non-null priv (the test
  // gives &marker), the library answers with TQS_ERR_PROTOCOL. "refuse" returns a code the same
  // way; "fail" sends an error response; anything else is echoed in uppercase.
  if (ep->priv == nullptr || req->rpc == nullptr || req->rpc->priv != ep->priv) return TQS_ERR_PROTOCOL;
  tqs_rpc_hdr_t* h = msg_inline_head(req);
  // len includes the header, so the payload is len minus 24 bytes.
  std::string payload(static_cast<char*>(req->head) + TQS_RPC_HDR_SIZE, h->len - TQS_RPC_HDR_SIZE);
  if (payload == "refuse") return TQS_ERR_NET_ABORT;
  tqs_msg_t* resp;
  if (payload == "fail") {
    resp = tqs_rpc_alloc_error_response(req->rpc, h, TQS_ERR_TEMP_UNAVAIL, 48);
  } else {
    // Header plus payload: "hello" gives 24+5=29 bytes.
    resp = tqs_alloc_response(h, static_cast<uint32_t>(TQS_RPC_HDR_SIZE + payload.size()));
    for (char& c : payload) c = static_cast<char>(std::toupper(c));
    std::memcpy(static_cast<char*>(resp->head) + TQS_RPC_HDR_SIZE, payload.data(), payload.size());
  }
  // tqs_rpc_send takes both the response and the request, so Serve frees neither. Returning 0 says
  // the request was taken.
  tqs_rpc_send(resp);
  return 0;
}

class FendrakeEndpoints : public FendrakeLib {};

TEST_F(FendrakeEndpoints, ClientCallsServer) {
  tqs_process_t* p = nullptr;
  ASSERT_EQ(tqs_process_alloc(&p), 0);
  tqs_rpc_engine_t* eng = tqs_rpc_engine_alloc();
  tqs_rpc_engine_init(p, eng, TQS_ROLE_TEST);
  tqs_rpc_set_host_id(eng, 0x77);
  // In field order: alloc_hdr_size 24, max_msg_size 4096, connect 1000 ms, holddown 20 ms, no
  // response timeout, retry 0, flags 0.
  tqs_rpc_params_t params{24, 4096, 1000, 20, 0, 0, 0};
  tqs_rpc_ops_t ops{&Serve};
  int marker = 0;
  tqs_rpc_ep_t* srv = tqs_rpc_alloc_ep(eng);
  ASSERT_EQ(tqs_rpc_configure_new_ep(srv, &params, &ops, &marker), 0);
  ASSERT_EQ(tqs_rpc_attach_new_ep(srv), 0);
  tqs_netaddr_t any{};
  ASSERT_EQ(tqs_parse_netaddr("127.0.0.1:0", &any), 0);
  // Port 0; the bound address is read back so the client can be pointed at it.
  ASSERT_EQ(tqs_rpc_listen_ext(srv, &any, 0), 0);
  tqs_netaddr_t where{};
  ASSERT_EQ(tqs_rpc_get_local_addr(srv, &where), 0);

  tqs_rpc_ep_t* cli = tqs_rpc_alloc_ep(eng);
  ASSERT_EQ(tqs_rpc_configure_new_ep(cli, &params, nullptr, nullptr), 0);
  ASSERT_EQ(tqs_rpc_set_address(cli, &where), 0);
  // Setup runs before the loop starts, which the header allows outside the bracket.
  ASSERT_EQ(tqs_process_start(p, "endpoints"), 0);

  auto call = [&](const std::string& payload) {
    tqs_move_to_coroutine(p);
    tqs_msg_t* m = tqs_rpc_alloc_output_msg(cli, static_cast<uint32_t>(TQS_RPC_HDR_SIZE + payload.size()));
    tqs_move_from_coroutine();
    msg_inline_head(m)->type = 7;
    std::memcpy(static_cast<char*>(m->head) + TQS_RPC_HDR_SIZE, payload.data(), payload.size());
    // The hook is registered and expected before submission. tqs_rpc_call then runs on the loop
    // thread through the job, and Wait blocks until the hook fires.
    m->done = &testing::Completions::Hook;
    testing::Completions::Get().Expect(m);
    tqs_call_in_job2(p, [](void* e, void* m) { tqs_rpc_call(static_cast<tqs_rpc_ep_t*>(e), static_cast<tqs_msg_t*>(m)); }, cli, m);
    EXPECT_TRUE(testing::Completions::Get().Wait(m));
    return m;
  };
  // Drops the kept response by its reference rule: the response's done hook runs when _iocount
  // reaches 0. tqs_free_msg then frees the request and its endpoint reference. This is done inside
  // the bracket.
  auto release = [&](tqs_msg_t* m) {
    testing::Completions::Get().Forget(m);
    tqs_move_to_coroutine(p);
    if (tqs_msg_t* r = m->response) {
      m->response = nullptr;
      if (--r->_iocount == 0) r->done(r);
    }
    tqs_free_msg(m);
    tqs_move_from_coroutine();
  };

  tqs_msg_t* ok = call("hello");
  ASSERT_EQ(ok->error & TQS_MSG_ERR_CODE_MASK, 0u);
  ASSERT_NE(ok->response, nullptr);
  tqs_rpc_hdr_t* rh = msg_inline_head(ok->response);
  EXPECT_EQ(std::string(static_cast<char*>(ok->response->head) + TQS_RPC_HDR_SIZE, rh->len - TQS_RPC_HDR_SIZE), "HELLO");
  // The response carries the request's id. Its origin 0x77 is the host id set above, and both
  // endpoints share the engine, so the peer's host and role match it too.
  EXPECT_EQ(rh->xid.val, msg_inline_head(ok)->xid.val);
  EXPECT_EQ(rh->xid.origin, 0x77u);
  EXPECT_EQ(cli->peer_host, 0x77u);
  EXPECT_EQ(cli->peer_role, TQS_ROLE_TEST);
  tqs_msg_t* fail = call("fail");
  EXPECT_EQ(fail->error & TQS_MSG_ERR_CODE_MASK, uint32_t{TQS_ERR_TEMP_UNAVAIL});
  // The code came from the server's error response, so the remote bit is set.
  EXPECT_NE(fail->error & TQS_MSG_ERR_REMOTE, 0u);
  tqs_msg_t* refused = call("refuse");
  // Serve returned TQS_ERR_NET_ABORT, and the library answered the request with that code.
  EXPECT_EQ(refused->error & TQS_MSG_ERR_CODE_MASK, uint32_t{TQS_ERR_NET_ABORT});
  for (auto* m : {ok, fail, refused}) release(m);

  // Both endpoints are closed in one job on the loop thread before terminate; each close drops the
  // caller's reference.
  tqs_call_in_job2(p, [](void* a, void* b) {
    tqs_rpc_close(static_cast<tqs_rpc_ep_t*>(a));
    tqs_rpc_close(static_cast<tqs_rpc_ep_t*>(b));
  }, cli, srv);
  tqs_process_terminate(p);
  tqs_process_wait(p);
  tqs_process_free(p);
  // The engine is freed only after the process has been freed.
  __tqs_free(eng);
}

}  // namespace
}  // namespace quorix::platform::fendrake
