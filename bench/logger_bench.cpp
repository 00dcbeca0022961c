// Cost of one log entry: formatting alone, a filtered-out entry, and a full
// entry into the rotating service log (size check, CR LF, write per entry).
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "logger/logger_internal.h"

namespace {

namespace fs = std::filesystem;

logger::Logger& BenchLog() {
  static logger::Logger& l = logger::New("lib_bench");
  return l;
}

void BM_FormatEntry(benchmark::State& state) {
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto line = logger::internal::FormatEntry(t, logger::Level::Info, "Sync period: 43200", "Run",
                                              "/src/service/sync.cpp", 123);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatEntry);

// A message carrying a sender's bytes: Outside, then the file line's quoting.
void BM_FormatEntryWithOutsideBytes(benchmark::State& state) {
  auto t = std::chrono::system_clock::now();
  const std::string raw = std::string("user caf\xc3\xa9 \x1b[2J\0<0>x\xff ", 22) + std::string(180, 'a');
  for (auto _ : state) {
    auto line = logger::internal::FormatEntry(t, logger::Level::Error,
                                              "Fail to parse request (" + logger::Outside(raw) + ")",
                                              "handleRequest", "/src/ipc/dispatch.cpp", 56);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatEntryWithOutsideBytes);

void BM_JournalLine(benchmark::State& state) {
  for (auto _ : state) {
    auto line = logger::internal::JournalLine(logger::Level::Error, "lib_ipc",
                                              "Fail to parse request (json: syntax error)");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_JournalLine);

void BM_DisabledDebug(benchmark::State& state) {
  for (auto _ : state) LOG_DEBUG(BenchLog(), "value {}", 42);
}
BENCHMARK(BM_DisabledDebug);

void BM_EntryToServiceLog(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "plenx-logbench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  logger::ResetForTest();
  BenchLog();
  logger::ResetLogPathAndLogLevel((dir / "service.log").string(), "");
  for (auto _ : state) LOG_INFO(BenchLog(), "Sync period: {}", 43200);
  logger::ResetForTest();
  fs::remove_all(dir);
}
BENCHMARK(BM_EntryToServiceLog);

}  // namespace

BENCHMARK_MAIN();
