#pragma once
// What every command reaches: the shared states, the shell and the
// build configuration. Lives as long as the process.
#include <utility>

#include "lib/app_config.hpp"
#include "lib/shell.hpp"
#include "lib/state_registry.hpp"

namespace vkcm {

struct AppContext {
  AppContext(AppConfig config, Shell& shell) : config(std::move(config)), shell(shell) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  AppConfig config;
  Shell& shell;
  StateRegistry states;
};

}  // namespace vkcm
