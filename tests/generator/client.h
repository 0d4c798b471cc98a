// The HTTP client of the generator's engine tests: created with the default loops, or the test
// fails at once with the client's own error.
#pragma once

#include <memory>
#include <stdexcept>

#include "client/http_client.h"

namespace tavrin::generator {

inline std::unique_ptr<client::HttpClient> make_client() {
  auto client = client::HttpClient::create();
  if (!client) throw std::runtime_error(client.error().display());
  return std::move(client.value());
}

}  // namespace tavrin::generator
