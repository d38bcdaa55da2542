#pragma once
// A run the live-run view takes to be in progress, as the home page's banner shows it.

#include <cstdint>
#include <optional>
#include <string>

namespace nuv_web::live {

struct LiveRun {
  std::string run_id;
  std::string note;  // why it is taken to be running
  std::optional<std::string> command;
  std::uint64_t nodes = 0;
  std::uint64_t finished = 0;
  std::uint64_t running = 0;
  std::uint64_t failed = 0;
  std::string href;      // the live lineage view of the run
  std::string run_href;  // the run page
};

}  // namespace nuv_web::live
