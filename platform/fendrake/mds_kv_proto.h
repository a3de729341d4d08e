/*
 * The MDS key-value messages (message type 576). A message is a 104-byte header followed by an
 * items area of `size` bytes; each item is a 56-byte item header followed by the key bytes and the
 * value bytes, items back to back without padding. Integers are the host's native integers, packed
 * exactly as below. A response has the same layout as its request.
 */
#ifndef PLATFORM_FENDRAKE_MDS_KV_PROTO_H
#define PLATFORM_FENDRAKE_MDS_KV_PROTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TQS_MDS_KVSTORE_MSG_TYPE 576u

/* Operations (header field op). */
enum {
  TQS_MDS_KV_OP_PUT = 1,
  TQS_MDS_KV_OP_GET = 2,
  TQS_MDS_KV_OP_KEEPALIVE = 3,
  TQS_MDS_KV_OP_GET_RANGE = 4,
  TQS_MDS_KV_OP_WATCH_RANGE = 5,
  TQS_MDS_KV_OP_DELETE = 6
};

/* Message flags (header field flags at offset 52). */
enum {
  TQS_MDS_KV_F_MORE_DATA = 1,       /* response: a ranged read was cut */
  TQS_MDS_KV_F_STRICTLY_MASTER = 2, /* request: only the master may serve it */
  TQS_MDS_KV_F_SKIP_EQUAL = 4,      /* request: leave out the item whose key equals the start */
  TQS_MDS_KV_F_NON_BLOCKING = 8,    /* request, watch: answer at once */
  TQS_MDS_KV_F_TRANSACTIONAL = 16
};

/* Item flags. */
enum {
  TQS_MDS_KV_IF_EXPIRED = 1,
  TQS_MDS_KV_IF_EXPIRE_ON_MASTER_CHANGE = 2,
  TQS_MDS_KV_IF_DELETED = 4
};

#pragma pack(push, 1)

typedef struct tqs_mds_kvstore_msg {
  uint32_t len;             /* 0: total message length */
  uint32_t type;            /* 4: 576 */
  uint64_t xid_origin;      /* 8 */
  uint64_t xid_val;         /* 16 */
  uint64_t mds_gen;         /* 24 */
  uint32_t cfg_version;     /* 32 */
  uint32_t cluster_version; /* 36 */
  uint32_t mds_flags;       /* 40 */
  uint32_t reserved0;       /* 44 */
  uint32_t op;              /* 48 */
  uint32_t flags;           /* 52 */
  uint64_t storage_generation; /* 56 */
  uint64_t reserved1[4];    /* 64 */
  uint32_t max_size;        /* 96: the largest response the client accepts */
  uint32_t size;            /* 100: length of the items area */
} tqs_mds_kvstore_msg_t;

typedef struct tqs_mds_kvstore_msg_item {
  uint64_t generation;   /* 0 */
  uint64_t ttl;          /* 8: seconds */
  uint64_t reserved[2];  /* 16 */
  uint32_t flags;        /* 32 */
  uint32_t size;         /* 36: 56 + key_size + value_size */
  uint32_t key_size;     /* 40 */
  uint32_t value_offset; /* 44: from the first key byte */
  uint32_t value_size;   /* 48 */
  uint8_t padding[4];    /* 52 */
} tqs_mds_kvstore_msg_item_t;

#pragma pack(pop)

#define TQS_MDS_KVSTORE_HDR_SIZE 104u
#define TQS_MDS_KVSTORE_ITEM_HDR_SIZE 56u

#ifdef __cplusplus
static_assert(sizeof(tqs_mds_kvstore_msg_t) == TQS_MDS_KVSTORE_HDR_SIZE, "header layout");
static_assert(sizeof(tqs_mds_kvstore_msg_item_t) == TQS_MDS_KVSTORE_ITEM_HDR_SIZE, "item layout");
}
#else
_Static_assert(sizeof(tqs_mds_kvstore_msg_t) == TQS_MDS_KVSTORE_HDR_SIZE, "header layout");
_Static_assert(sizeof(tqs_mds_kvstore_msg_item_t) == TQS_MDS_KVSTORE_ITEM_HDR_SIZE, "item layout");
#endif

#endif /* PLATFORM_FENDRAKE_MDS_KV_PROTO_H */
