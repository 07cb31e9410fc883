// Saves checkpoints into an embedded-database store in an endless loop, printing "<index> <run id>" after
// each save has returned. The crash test kills it mid-write and checks every printed save survived.

#include <cstdio>
#include <string>

#include "persist/embedded_db_store.h"
#include "platform/runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  using namespace ploven;
  auto store = std::make_shared<persist::EmbeddedDbCheckpointStore>(argv[1]);
  const std::string padding(8192, 'p');  // makes each commit write several pages
  for (std::uint64_t i = 0;; ++i) {
    persist::WorkflowCheckpoint checkpoint;
    checkpoint.workflow_name = "writer";
    checkpoint.run_id = codec::Uuid::new_v4();
    checkpoint.timestamp = codec::UtcTime::now();
    checkpoint.state.emplace("i", codec::Json(i));
    checkpoint.state.emplace("padding", codec::Json(padding));
    checkpoint.pending_events.push_back({"Tick", codec::Json(i)});
    std::string run_id = checkpoint.run_id.to_string();
    rt::block_on(store->save(std::move(checkpoint)));
    std::printf("%llu %s\n", static_cast<unsigned long long>(i), run_id.c_str());
    std::fflush(stdout);
  }
}
