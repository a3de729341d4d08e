/*
 * Client library of the fendrake storage cluster: event-loop processes, the RPC engine, RPC
 * endpoints, the MDS client, messages, host id, error texts and logging.
 *
 * Threads. Every process handle runs one event-loop thread (tqs_process_start). The loop thread
 * runs posted jobs, completion hooks, timers and all socket I/O while holding the process's
 * library lock. Any other thread calls library functions only inside the coroutine bracket
 * (tqs_move_to_coroutine ... tqs_move_from_coroutine), which takes that same lock, or before the
 * loop runs. A job posted while the loop is not running (before start, after it ended) runs at
 * once on the posting thread, inside the bracket.
 *
 * Records. The records below are read and written directly by callers where their comments say
 * so; every other member is the library's. Fields that a thread outside the bracket reads while
 * the loop may write them (loop_entered, __tqs_log_level, __tqs_profiler_enabled) are accessed with
 * __atomic builtins on both sides.
 *
 * Environment. FENDRAKE_TEST_ROOT, when set, is put in front of the two configuration paths
 * ("/etc/fendrake/host_id" and "/etc/fendrake/clusters/<name>") so that in-process tests can use
 * a directory of their own. Programs never set it.
 */
#ifndef PLATFORM_FENDRAKE_TQS_IO_H
#define PLATFORM_FENDRAKE_TQS_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- storage codes ---------------------------------------------------------------------- */

enum {
  TQS_OK = 0,
  TQS_ERR_NOMEM = 1,
  TQS_ERR_PROTOCOL = 2,
  TQS_ERR_INVAL = 3,
  TQS_ERR_NET = 4,
  TQS_ERR_IO = 5,
  TQS_ERR_PERM = 6,
  TQS_ERR_NOTFOUND = 8,
  TQS_ERR_INTERRUPTED = 9,
  TQS_ERR_NET_ABORT = 10,
  TQS_ERR_NOTCONN = 11,
  TQS_ERR_AUTH_TIMEOUT = 12,
  TQS_ERR_RESPONSE_TIMEOUT = 13,
  TQS_ERR_TIMEDOUT = 14,
  TQS_ERR_NOSPACE = 15,
  TQS_ERR_UNAVAIL = 34,
  TQS_ERR_TEMP_UNAVAIL = 40,
  TQS_ERR_EXISTS = 70,
  TQS_ERR_MDS_NOT_MASTER = 200,
  TQS_ERR_MDS_KVSTORE_GEN_OUTDATED = 203
};

/* The text of a storage code; unknown codes give "unknown error". Never null. */
const char *tqs_strerror(uint32_t code);
/* A storage code for a positive errno value (107 -> TQS_ERR_NOTCONN, 22 -> TQS_ERR_INVAL, ...). */
uint32_t tqs_errno_to_err(int errnum);

/* ---- memory ----------------------------------------------------------------------------- */

/* Memory from the library's allocator; release it (and every record the library allocated and
 * documents as freed with it) with __tqs_free. */
void *tqs_malloc(size_t size);
void __tqs_free(void *ptr);

/* ---- logging ---------------------------------------------------------------------------- */

enum {
  TQS_LOG_ERR = 0,
  TQS_LOG_WARN = 1,
  TQS_LOG_INFO = 2,
  TQS_LOG_DEBUG = 4,
  TQS_LOG_DEBUG2 = 5,
  TQS_LOG_DEBUG3 = 6,
  TQS_LOG_TRACE = 7,
  TQS_LOG_DEBUG4 = 8,
  TQS_LOG_DEBUG5 = 9
};

/* Lines of a level above __tqs_log_level are not produced (default TQS_LOG_INFO). */
extern int32_t __tqs_log_level;
/* Profiler switch; the library only keeps it (default 1). */
extern int32_t __tqs_profiler_enabled;

/* Receives every library log line: its level, the text (not zero-terminated) and its length.
 * Called on the thread that logs (the loop thread or a thread inside a library call); it must not
 * block. Without a handler the lines go to standard error. A null handler restores that. */
typedef void (*tqs_log_handler_t)(int level, const char *buf, size_t len);
void tqs_set_log_handler(tqs_log_handler_t handler);

/* Reports a broken library invariant found by a caller: logs "BUG at <file>:<line>: <what>" at
 * TQS_LOG_ERR, counts it and returns. */
void tqs_bug_at(const char *file, int line, const char *what);

/* Counters for tests: messages (requests and responses) allocated and not yet freed, and faults
 * reported through tqs_bug_at since the process started. */
uint64_t tqs_live_msgs(void);
uint64_t tqs_bug_count(void);

/* ---- host id ---------------------------------------------------------------------------- */

/* Reads the host id from a file holding exactly 16 hexadecimal digits (a final newline is
 * allowed). 0 on success, otherwise a negative errno (-ENOENT, -EINVAL, ...). */
int tqs_load_host_id(uint64_t *id, const char *path);

/* ---- network addresses ------------------------------------------------------------------ */

enum { TQS_NETADDR_NONE = 0, TQS_NETADDR_IPV4 = 1, TQS_NETADDR_IPV6 = 2 };

/* An address record: the type and 20 bytes (IPv4: port in network order at 0, address at 2;
 * IPv6: port at 0, address at 2..17). */
typedef struct tqs_netaddr {
  uint32_t type;
  uint8_t data[20];
} tqs_netaddr_t;

/* Parses "host:port" or "[v6host]:port" (numeric hosts and "localhost"). 0 or -EINVAL. */
int tqs_parse_netaddr(const char *text, tqs_netaddr_t *addr);
/* Writes "host:port" (IPv6 in brackets) with its zero byte; the text's length, or -ENOSPC when
 * it does not fit into len bytes, or -EINVAL for a record of no known type. */
int tqs_format_netaddr(char *buf, size_t len, const tqs_netaddr_t *addr);

/* ---- processes and jobs ----------------------------------------------------------------- */

typedef struct tqs_process {
  /* Not zero while the loop thread runs its loop (read with __atomic_load_n). */
  int32_t loop_entered;
  struct tqs_process_impl *impl;
} tqs_process_t;

/* 0 and a new process handle, or -ENOMEM. */
int tqs_process_alloc(tqs_process_t **proc);
/* Starts the loop thread (the name is copied). 0, or -EALREADY when started before. */
int tqs_process_start(tqs_process_t *proc, const char *name);
/* Asks the loop to end; jobs already posted still run. 0. */
int tqs_process_terminate(tqs_process_t *proc);
/* Returns when the loop thread has ended (at once when it never started). 0. */
int tqs_process_wait(tqs_process_t *proc);
/* Ends the loop if it runs and releases the process's resources; the handle is then freed with
 * __tqs_free. */
void tqs_process_fini(tqs_process_t *proc);
/* tqs_process_fini and __tqs_free in one. */
void tqs_process_free(tqs_process_t *proc);

typedef void (*tqs_job_fn)(void *arg);
typedef void (*tqs_job2_fn)(void *arg1, void *arg2);
/* Runs the function once on the loop thread; while the loop does not run, at once on the calling
 * thread inside the coroutine bracket. 0. */
int tqs_call_in_job(tqs_process_t *proc, tqs_job_fn fn, void *arg);
int tqs_call_in_job2(tqs_process_t *proc, tqs_job2_fn fn, void *arg1, void *arg2);

/* The coroutine bracket: between these two calls the calling thread may call library functions
 * that belong to the process. Brackets nest on one thread. */
void tqs_move_to_coroutine(tqs_process_t *proc);
void tqs_move_from_coroutine(void);

/* ---- messages --------------------------------------------------------------------------- */

/* Every message starts with this 24-byte header. */
typedef struct tqs_xid {
  uint64_t origin;
  uint64_t val;
} tqs_xid_t;

typedef struct tqs_rpc_hdr {
  uint32_t len;  /* the whole message, header included */
  uint32_t type;
  tqs_xid_t xid; /* request id */
} tqs_rpc_hdr_t;

#define TQS_RPC_HDR_SIZE 24u
/* Top bit of a message's error word: the code was given by the peer, not by the library. */
#define TQS_MSG_ERR_REMOTE 0x80000000u
#define TQS_MSG_ERR_CODE_MASK 0x7fffffffu

struct tqs_rpc_ep;
typedef struct tqs_msg tqs_msg_t;
typedef void (*tqs_msg_done_fn)(tqs_msg_t *msg);

struct tqs_msg {
  /* Error word: the low 31 bits are the storage code of the completed request (0 = success). */
  uint32_t error;
  /* Reference count of a response message; the library holds one while it handles it and calls
   * the response's done hook when the count drops to 0. */
  int32_t _iocount;
  /* The response of a completed request (none after an error), until the caller drops it. */
  tqs_msg_t *response;
  /* The endpoint the request was submitted on; the message holds one reference on it, dropped
   * by tqs_free_msg. */
  struct tqs_rpc_ep *rpc;
  /* Completion hook, called once per submission on the loop thread. */
  tqs_msg_done_fn done;
  /* Head accessor: the message bytes, starting with tqs_rpc_hdr_t. */
  void *head;
  struct tqs_msg_impl *impl;
};

static inline tqs_rpc_hdr_t *msg_inline_head(const tqs_msg_t *msg) {
  return (tqs_rpc_hdr_t *)msg->head;
}

/* Frees a request message: its kept response (if any is left) and its endpoint reference. */
void tqs_free_msg(tqs_msg_t *msg);

/* ---- RPC engine ------------------------------------------------------------------------- */

enum {
  TQS_ROLE_TEST = 0,
  TQS_ROLE_CN = 1,
  TQS_ROLE_CS = 2,
  TQS_ROLE_MDS = 3,
  TQS_ROLE_TOOL = 4,
  TQS_ROLE_SVC = 5
};

typedef struct tqs_cluster_id {
  uint64_t val[2];
} tqs_cluster_id_t;

#define TQS_ENGINE_LOCAL_ID_SET 1u

typedef struct tqs_rpc_engine {
  tqs_process_t *proc; /* read by callers */
  uint8_t role;
  uint32_t flags;      /* TQS_ENGINE_LOCAL_ID_SET when local_id was given; callers may set it */
  uint64_t local_id;   /* callers may set it */
  uint64_t host_id;
  tqs_cluster_id_t cluster_id;
  uint64_t xid_seq; /* the library's */
} tqs_rpc_engine_t;

tqs_rpc_engine_t *tqs_rpc_engine_alloc(void);
int tqs_rpc_engine_init(tqs_process_t *proc, tqs_rpc_engine_t *eng, uint8_t role);
void tqs_rpc_set_cluster_id(tqs_rpc_engine_t *eng, const tqs_cluster_id_t *id);
void tqs_rpc_set_host_id(tqs_rpc_engine_t *eng, uint64_t host_id);
/* A new request id: origin = the engine's host id, val = the next number of the engine. */
void tqs_rpc_get_new_xid(tqs_rpc_engine_t *eng, tqs_xid_t *xid);

/* ---- RPC endpoints ---------------------------------------------------------------------- */

enum {
  TQS_ST_UNCONN = 0,
  TQS_ST_CONNECT = 1,
  TQS_ST_AUTH = 2,
  TQS_ST_AUTHWAIT = 3,
  TQS_ST_APPWAIT = 4,
  TQS_ST_WORK = 5,
  TQS_ST_HOLDDOWN = 6,
  TQS_ST_ABORT = 7,
  TQS_ST_DESTROY = 8
};

typedef struct tqs_rpc_params {
  uint32_t alloc_hdr_size;
  uint32_t max_msg_size; /* the largest message, header included */
  uint32_t connect_timeout;  /* ms */
  uint32_t holddown_timeout; /* ms between connect attempts */
  uint32_t response_timeout; /* ms; 0 = none */
  uint32_t max_conn_retry;
  uint32_t flags;
} tqs_rpc_params_t;

typedef struct tqs_rpc_ep tqs_rpc_ep_t;

/* Operations of an endpoint: serve_input receives each incoming request (on the loop thread)
 * and returns 0 when it took it; any other value answers the request with that code. */
typedef struct tqs_rpc_ops {
  int (*serve_input)(tqs_rpc_ep_t *ep, tqs_msg_t *msg);
} tqs_rpc_ops_t;

struct tqs_rpc_ep {
  unsigned long state;       /* TQS_ST_*; read by callers inside the bracket */
  int32_t refcnt;            /* callers take and drop references on the loop thread / bracket */
  tqs_rpc_engine_t *eng;
  tqs_rpc_params_t params;   /* constant once configured; read by callers */
  void *priv;                /* the caller's */
  tqs_netaddr_t peer_addr;
  uint8_t peer_role;
  uint64_t peer_node;
  uint64_t peer_host;
  struct tqs_ep_impl *impl;
};

/* Destroys an endpoint whose reference count the caller brought to 0. */
void tqs_rpc_destroy(tqs_rpc_ep_t *ep);
/* Local address of the endpoint's connection (it exists in CONNECT and WORK): 0 or -ENOTCONN. */
int tqs_rpc_get_local_addr(tqs_rpc_ep_t *ep, tqs_netaddr_t *addr);

/* Plain endpoints: a client endpoint calls one peer, a server endpoint listens. */
tqs_rpc_ep_t *tqs_rpc_alloc_ep(tqs_rpc_engine_t *eng);
int tqs_rpc_configure_new_ep(tqs_rpc_ep_t *ep, const tqs_rpc_params_t *params,
                             const tqs_rpc_ops_t *ops, void *priv);
int tqs_rpc_attach_new_ep(tqs_rpc_ep_t *ep);
int tqs_rpc_listen_ext(tqs_rpc_ep_t *ep, const tqs_netaddr_t *addr, uint32_t flags);
int tqs_rpc_set_address(tqs_rpc_ep_t *ep, const tqs_netaddr_t *addr);
void tqs_rpc_set_peer_id(tqs_rpc_ep_t *ep, uint64_t node, uint8_t role);
/* Aborts the endpoint's connection and completes its requests with code. */
void rpc_abort(tqs_rpc_ep_t *ep, int hard, uint32_t code);
/* Closes the endpoint and drops the caller's reference. */
void tqs_rpc_close(tqs_rpc_ep_t *ep);
/* A request message of size bytes (header included) for a client endpoint; null when short. */
tqs_msg_t *tqs_rpc_alloc_output_msg(tqs_rpc_ep_t *ep, uint32_t size);
/* Sends a request; msg->done is called once on the loop thread. 0. */
int tqs_rpc_call(tqs_rpc_ep_t *ep, tqs_msg_t *msg);
/* A response to the request whose head is given; size includes the header. */
tqs_msg_t *tqs_alloc_response(tqs_rpc_hdr_t *request_head, uint32_t size);
tqs_msg_t *tqs_rpc_alloc_error_response(tqs_rpc_ep_t *ep, tqs_rpc_hdr_t *request_head,
                                        uint32_t code, uint32_t size);
/* Sends a response on the endpoint of its request; takes both the response and the request. */
int tqs_rpc_send(tqs_msg_t *response);
/* Logs the text at TQS_LOG_ERR and aborts the program. */
void tqs_fatal(const char *what) __attribute__((noreturn));

/* ---- MDS client ------------------------------------------------------------------------- */

typedef struct mds_client {
  tqs_rpc_ep_t *rpc; /* the client's endpoint, set by tqs_init_client_env */
  struct mds_client_impl *impl;
} mds_client_t;

mds_client_t *mds_client_alloc(void);
/* Reads the cluster file "/etc/fendrake/clusters/<cluster>" and gives the client its endpoint
 * (one reference held by the client). 0 or a negative errno. reserved must be null. */
int tqs_init_client_env(const char *cluster, tqs_rpc_engine_t *eng, mds_client_t *client,
                        const void *reserved);
/* Fixes the MDS to use: no other endpoint of the cluster file is tried and redirects to the
 * master are not followed (such a request completes with TQS_ERR_MDS_NOT_MASTER). */
int mds_client_set_target(mds_client_t *client, const tqs_netaddr_t *addr);
void mds_client_set_conn_timeout(mds_client_t *client, uint32_t ms);
/* A request message of the given type and total size (header included); null when short. */
tqs_msg_t *mds_client_alloc_msg(mds_client_t *client, uint32_t type, uint32_t size);
/* Submits a request (loop thread). It ends with exactly one call of msg->done on the loop
 * thread. A request id is assigned when the header's is zero. 0. */
int mds_submit(mds_client_t *client, tqs_msg_t *msg);
/* Completes every request of the client still in flight (TQS_ERR_INTERRUPTED), closes the
 * connection and drops the client's own endpoint reference. Later submissions complete with
 * TQS_ERR_UNAVAIL. The client record is then freed with __tqs_free. */
void mds_client_fini(mds_client_t *client);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_FENDRAKE_TQS_IO_H */
