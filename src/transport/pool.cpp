/*
 * Owns the connections in one map and indexes the idle ones by age twice, overall and per origin;
 * the two indexes must change together.
 */
#include "transport/pool.h"

#include <vector>

namespace tavrin::transport {

Pool::~Pool() {
  for (auto& [raw, c] : all_) c->close();
}

Connection& Pool::open(const std::string& origin) {
  auto c = std::make_unique<Connection>(watcher_, ++opened_);
  c->origin = origin;
  Connection& out = *c;
  all_.emplace(&out, std::move(c));
  return out;
}

Connection* Pool::take_idle(const std::string& origin) {
  const auto it = idle_by_origin_.find(origin);
  if (it == idle_by_origin_.end() || it->second.empty()) return nullptr;
  Connection* c = it->second.begin()->second;
  forget_idle(*c);
  return c;
}

void Pool::put_idle(Connection& c) {
  c.user = nullptr;
  idle_.emplace(c.order(), &c);
  idle_by_origin_[c.origin].emplace(c.order(), &c);
}

void Pool::forget_idle(Connection& c) {
  // A connection in use is in neither index, so destroy() may pass one.
  if (idle_.erase(c.order()) == 0) return;
  const auto it = idle_by_origin_.find(c.origin);
  it->second.erase(c.order());
  if (it->second.empty()) idle_by_origin_.erase(it);
}

void Pool::destroy(Connection& c) {
  forget_idle(c);
  c.close();
  all_.erase(&c);
}

void Pool::close_surplus(std::size_t keep) {
  // Collected first, as destroy() erases from the map being walked. With idle orders 1, 4, 7 and
  // `keep` 1, 4 and 7 are closed.
  std::vector<Connection*> surplus;
  std::size_t seen = 0;
  for (const auto& [order, c] : idle_) {
    if (++seen > keep) surplus.push_back(c);
  }
  for (Connection* c : surplus) destroy(*c);
}

}  // namespace tavrin::transport
