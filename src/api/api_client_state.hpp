#pragma once
// The shared state of the store client: the store's address and the HTTP
// client every store request goes through.
#include <memory>
#include <string>

#include "lib/http_client.hpp"

namespace vkcm {

struct ApiClientState {
  std::string base_url;
  std::shared_ptr<HttpClient> client;
};

}  // namespace vkcm
