// The connections of one event loop: those in use and the idle ones kept for reuse, by origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "transport/connection.h"

namespace tavrin::transport {

class Pool {
 public:
  explicit Pool(Watcher& watcher) : watcher_(watcher) {}
  ~Pool();  // closes every connection
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A new connection to `origin`, in use, not yet connecting (see Connection::begin).
  Connection& open(const std::string& origin);
  // The oldest idle connection to `origin`, now in use; null when there is none.
  Connection* take_idle(const std::string& origin);
  // `c` is idle and may be taken again.
  void put_idle(Connection& c);
  // Closes `c` (idle or in use) and forgets it.
  void destroy(Connection& c);
  // Closes the newest idle connections beyond the `keep` oldest.
  void close_surplus(std::size_t keep);

  std::size_t idle_count() const { return idle_.size(); }
  std::size_t size() const { return all_.size(); }

 private:
  void forget_idle(Connection& c);

  Watcher& watcher_;
  std::uint64_t opened_ = 0;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> all_;
  std::map<std::uint64_t, Connection*> idle_;  // by age
  std::unordered_map<std::string, std::map<std::uint64_t, Connection*>> idle_by_origin_;
};

}  // namespace tavrin::transport
