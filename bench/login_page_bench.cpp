// What the portal's login page costs in CPU, from its reads of the state
// database to the rendered page, for a first-time customer on the box's
// own LAN. Run by bench/login_page.sh inside private namespaces.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>

#include "platform/logging.h"
#include "portal/pages.h"
#include "state_db/state_db.h"
#include "web/templates.h"

namespace {

using namespace quillet;

void BM_LoginPageReads(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillet_portal::login(std::string("10.0.10.25")));
}
BENCHMARK(BM_LoginPageReads)->Unit(benchmark::kMicrosecond);

void BM_LoginPageRendered(benchmark::State& state) {
  const web::Templates templates(std::filesystem::path(QBENCH_SOURCE_DIR) / "services/portal/templates");
  for (auto _ : state) {
    const auto page = quillet_portal::login(std::string("10.0.10.25"));
    benchmark::DoNotOptimize(templates.render(page.template_name, page.context));
  }
}
BENCHMARK(BM_LoginPageRendered)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The page's own log line, as the portal writes it, kept apart from the
  // figures.
  logging::configure(logging::level_from_env(), &std::cerr);
  state_db::init_db();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
