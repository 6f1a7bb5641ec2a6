#pragma once
// Build-time configuration of the product, plus the test hooks that only a
// test build reads from its environment (see main.cpp).
#include <string>

namespace vkcm {

struct AppConfig {
  std::string product_name = "Velmora Manager";
  std::string version;           // the running version: the program's build_version()
  std::string bundle_id;
  std::string store_base_url;   // https://{store host}/shipvault/api/1.0/
  std::string store_site_root;  // https://{store host}/
  std::string update_endpoint;  // https://…/downloads/latest.json
  std::string update_pubkey;    // base64 of a minisign public-key file
  std::string ca_file;          // extra trusted CA (test builds only)

  // The configuration compiled into this build.
  static AppConfig built_in();
};

}  // namespace vkcm
