// The layout of the keys that the system keeps in the key-value store.
//
//   /ha/quorix/master/state                        the cluster state record (the master)
//   /ha/quorix/config                              the stored global configuration (the tool)
//   /ha/quorix/members/outbox/<node id>/<msg id>   one request of a node to the master
//   /ha/quorix/members/inbox/<node id>/<msg id>    one order of the master to a node
//   /ha/quorix/members/boot/<node id>              the node's boot timestamp
//   /ha/quorix/members/client/<node id>            the node's client record
//   /ha/client/<node id>/<client id>/heartbeat     the storage clients' heartbeats
//
// Node ids are the storage cluster's host ids (16 lower-case hexadecimal digits), message ids
// random version 4 UUIDs, client ids the decimal ids of storage client mounts.
#pragma once

#include <string>

namespace quorix::kvclient {

// Everything below it holds one record encoded with Marshal.
inline constexpr char Prefix[] = "/ha/quorix/";
inline constexpr char StateKey[] = "/ha/quorix/master/state";
inline constexpr char ConfigKey[] = "/ha/quorix/config";
inline constexpr char OutboxPrefix[] = "/ha/quorix/members/outbox";
inline constexpr char InboxPrefix[] = "/ha/quorix/members/inbox";
inline constexpr char BootPrefix[] = "/ha/quorix/members/boot";
inline constexpr char ClientPrefix[] = "/ha/quorix/members/client";
inline constexpr char HeartbeatPrefix[] = "/ha/client";

// The keys of one node. Id is inserted as it is, whatever it holds.
struct KeyGen {
  std::string Id;

  // InboxPrefix + "/" + Id: the node's inbox; its messages are this, "/" and the message id.
  std::string InboxKey() const;
  // OutboxPrefix + "/" + Id: the node's outbox.
  std::string OutboxKey() const;
  // BootPrefix + "/" + Id: the node's boot timestamp.
  std::string BootKey() const;
  // ClientPrefix + "/" + Id: the node's client record.
  std::string ClientKey() const;
};

}  // namespace quorix::kvclient
