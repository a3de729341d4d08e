// Test helpers for code that drives the client library directly: a private configuration root,
// cluster and host-id files, and a client that submits messages and waits for their completion.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "pkg/base/mutex.h"
#include "platform/fendrake/mds/kv_codec.h"
#include "platform/fendrake/tqs_io.h"

namespace quorix::platform::fendrake::testing {

// A fresh directory for this test process, set as FENDRAKE_TEST_ROOT on first use (before the
// test starts threads) and removed when the process exits. It is made inside the directory that
// FENDRAKE_TEST_ROOT already names, if any, otherwise in /tmp: a death test runs in a child
// started from the test program with the parent's environment, and that child dies before any
// clean-up of its own could run, so its directory has to lie inside the parent's, which the
// parent removes with everything in it.
inline const std::string& TestRoot() {
  static const std::string root = [] {
    const char* outer = getenv("FENDRAKE_TEST_ROOT");
    std::string tmpl = std::string(outer != nullptr && *outer ? outer : "/tmp") +
                       "/fendrake-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror(("mkdtemp " + tmpl).c_str());
      std::abort();
    }
    std::string dir = tmpl;
    setenv("FENDRAKE_TEST_ROOT", dir.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(getenv("FENDRAKE_TEST_ROOT"), ec);
    });
    return dir;
  }();
  return root;
}

inline void WriteFile(const std::string& rel, const std::string& content) {
  std::string path = TestRoot() + rel;
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
  std::ofstream(path) << content;
}

inline void WriteHostId(uint64_t id) { WriteFile("/etc/fendrake/host_id", fmt::format("{:016x}\n", id)); }

inline void WriteCluster(const std::string& name, const std::vector<std::string>& mds,
                         const std::string& extra = "") {
  std::string list;
  for (const auto& a : mds) list += (list.empty() ? "" : ", ") + a;
  WriteFile("/etc/fendrake/clusters/" + name, "mds = " + list + "\nconnect_retry_ms = 20\n" + extra);
}

// Completion of submitted messages: the done hook keeps the response (one more reference),
// counts the completion and notes the thread it ran on.
class Completions {
 public:
  static Completions& Get() {
    static Completions c;
    return c;
  }
  void Expect(tqs_msg_t* m) {
    base::MutexLock g(mu_);
    count_[m] = 0;
  }
  static void Hook(tqs_msg_t* m) {
    if (m->response != nullptr) m->response->_iocount++;
    Get().Done(m);
  }
  // Waits until the message has completed at least once; false on time-out.
  bool Wait(tqs_msg_t* m, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = base::DeadlineAfter(timeout);
    base::MutexLock lk(mu_);
    while (count_[m] == 0 && cv_.WaitUntil(mu_, deadline)) {
    }
    return count_[m] > 0;
  }
  int Count(tqs_msg_t* m) {
    base::MutexLock g(mu_);
    return count_[m];
  }
  // The thread of the last completion.
  std::thread::id Thread(tqs_msg_t* m) {
    base::MutexLock g(mu_);
    return thread_[m];
  }
  void Forget(tqs_msg_t* m) {
    base::MutexLock g(mu_);
    count_.erase(m);
    thread_.erase(m);
  }

 private:
  void Done(tqs_msg_t* m) {
    base::MutexLock g(mu_);
    count_[m]++;
    thread_[m] = std::this_thread::get_id();
    cv_.NotifyAll();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<tqs_msg_t*, int> count_ GUARDED_BY(mu_);
  std::map<tqs_msg_t*, std::thread::id> thread_ GUARDED_BY(mu_);
};

struct Reply {
  uint32_t code = 0;
  mds::KvMessage msg;  // decoded response (code 0)
  tqs_mds_kvstore_msg_t header{};
};

// One library process, engine and MDS client, used the way the binding uses them.
class Client {
 public:
  explicit Client(const std::string& cluster, uint64_t host_id = 0x1234) {
    tqs_process_alloc(&proc_);
    eng_ = tqs_rpc_engine_alloc();
    tqs_rpc_engine_init(proc_, eng_, TQS_ROLE_TOOL);
    tqs_rpc_set_host_id(eng_, host_id);
    mds_ = mds_client_alloc();
    init_ = tqs_init_client_env(cluster.c_str(), eng_, mds_, nullptr);
    if (init_ == 0) mds_->rpc->refcnt++;  // the caller's reference, dropped in Close
  }
  ~Client() { Close(); }

  int init_result() const { return init_; }
  mds_client_t* mds() { return mds_; }
  tqs_process_t* proc() { return proc_; }

  void Start() { tqs_process_start(proc_, "test loop"); }

  int SetTarget(const std::string& addr) {
    tqs_netaddr_t a{};
    if (int r = tqs_parse_netaddr(addr.c_str(), &a)) return r;
    return mds_client_set_target(mds_, &a);
  }

  tqs_msg_t* Build(const mds::KvMessage& m) {
    tqs_move_to_coroutine(proc_);
    tqs_msg_t* msg = mds_client_alloc_msg(mds_, TQS_MDS_KVSTORE_MSG_TYPE,
                                          static_cast<uint32_t>(mds::KvEncodedSize(m)));
    tqs_move_from_coroutine();
    if (msg != nullptr) mds::EncodeKvInto(msg->head, m);
    return msg;
  }

  // Posts the submission; the completion is awaited with Completions.
  void Submit(tqs_msg_t* msg) {
    msg->done = &Completions::Hook;
    Completions::Get().Expect(msg);
    tqs_call_in_job2(
        proc_, [](void* c, void* m) { mds_submit(static_cast<mds_client_t*>(c), static_cast<tqs_msg_t*>(m)); },
        mds_, msg);
  }

  Reply Result(tqs_msg_t* msg) {
    Reply r;
    r.code = msg->error & TQS_MSG_ERR_CODE_MASK;
    if (r.code == 0 && msg->response != nullptr) {
      auto* h = msg_inline_head(msg->response);
      std::string_view bytes(static_cast<const char*>(msg->response->head), h->len);
      r.code = mds::DecodeKv(bytes, &r.msg, &r.header);
    }
    return r;
  }

  void Release(tqs_msg_t* msg) {
    Completions::Get().Forget(msg);
    tqs_move_to_coroutine(proc_);
    if (tqs_msg_t* resp = msg->response) {
      msg->response = nullptr;
      if (--resp->_iocount == 0) resp->done(resp);
    }
    tqs_free_msg(msg);
    tqs_move_from_coroutine();
  }

  // Submit, wait, decode, release. A time-out gives code 0xffffffff.
  Reply Call(const mds::KvMessage& m) {
    tqs_msg_t* msg = Build(m);
    Submit(msg);
    Reply r;
    if (!Completions::Get().Wait(msg)) {
      r.code = 0xffffffffu;  // the message stays with the library; the test fails anyway
      return r;
    }
    r = Result(msg);
    Release(msg);
    return r;
  }

  // The local address of the MDS connection, or the negative errno.
  std::string LocalAddr(int* err = nullptr) {
    tqs_netaddr_t a{};
    char buf[128] = {0};
    tqs_move_to_coroutine(proc_);
    int r = tqs_rpc_get_local_addr(mds_->rpc, &a);
    tqs_move_from_coroutine();
    if (r == 0 && tqs_format_netaddr(buf, sizeof buf, &a) < 0) r = -22;
    if (err) *err = r;
    return buf;
  }

  unsigned long State() {
    tqs_move_to_coroutine(proc_);
    unsigned long s = mds_->rpc->state;
    tqs_move_from_coroutine();
    return s;
  }

  // Finishes the client on the loop (completing whatever is in flight), then frees everything.
  void Fini() {
    if (fini_ || init_ != 0) return;
    fini_ = true;
    tqs_call_in_job(proc_, [](void* c) { mds_client_fini(static_cast<mds_client_t*>(c)); }, mds_);
    // A job posted after the first one runs after it.
    struct Ctx {
      base::Mutex mu;
      base::CondVar cv;
      bool done GUARDED_BY(mu) = false;
    } ctx;
    tqs_call_in_job(
        proc_,
        [](void* p) {
          auto* c = static_cast<Ctx*>(p);
          base::MutexLock g(c->mu);
          c->done = true;
          c->cv.NotifyAll();
        },
        &ctx);
    base::MutexLock lk(ctx.mu);
    while (!ctx.done) {
      ctx.cv.Wait(ctx.mu);
    }
  }

  void Close() {
    if (proc_ == nullptr) return;
    Fini();
    if (init_ == 0) {
      tqs_move_to_coroutine(proc_);
      tqs_rpc_ep_t* ep = mds_->rpc;
      if (--ep->refcnt == 0) tqs_rpc_destroy(ep);
      tqs_move_from_coroutine();
    }
    __tqs_free(mds_);
    tqs_process_terminate(proc_);
    tqs_process_wait(proc_);
    tqs_process_free(proc_);
    __tqs_free(eng_);
    proc_ = nullptr;
  }

 private:
  tqs_process_t* proc_ = nullptr;
  tqs_rpc_engine_t* eng_ = nullptr;
  mds_client_t* mds_ = nullptr;
  int init_ = -1;
  bool fini_ = false;
};

// A one-item request.
inline mds::KvMessage Req(uint32_t op, const std::string& key, const std::string& value = "",
                          uint64_t generation = 0, uint32_t flags = 0, uint64_t ttl = 0,
                          uint32_t item_flags = 0) {
  mds::KvMessage m;
  m.op = op;
  m.flags = flags;
  m.max_size = 1u << 20;
  m.items.push_back(mds::KvItem{key, value, generation, ttl, item_flags});
  return m;
}

}  // namespace quorix::platform::fendrake::testing
