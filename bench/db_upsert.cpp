// Storing and reading a large file list through the command table, beside
// plain SQLite inserts into the same table in one transaction (the
// reference: the fastest this machine writes such rows).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "command_harness.hpp"
#include "database.hpp"
#include "temp_dir.hpp"

using namespace vkcm;

namespace {

constexpr int kRecords = 10000;

nlohmann::json file_list(int count) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    files.push_back({{"file_id", "file-" + std::to_string(i)},
                     {"file_title", "Library part " + std::to_string(i)},
                     {"filesize", 1048576 + i},
                     {"download_url", "https://127.0.0.1/files/" + std::to_string(i) + ".rar"},
                     {"md5_checksum", "9e107d9d372bb6826bd81d3542a419d6"},
                     {"sha256_checksum", "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
                     {"first_file", i % 10 == 0 ? 1 : 0},
                     {"product_id", 1000 + i / 10},
                     {"type", "rar"}});
  }
  return files;
}

void check(benchmark::State& state, const test::Answer& a) {
  if (!a.ok) state.SkipWithError(a.error().c_str());
}

// Calls a synchronous command through the table as the bridge does, with
// arguments already parsed, and answers the JSON text the page receives.
std::string invoke(benchmark::State& state, CommandTable& table, const std::string& name, nlohmann::json args) {
  std::string answer;
  bool ok = false;
  table.invoke(CommandMessage{name, std::move(args), "main", [&](bool okay, std::string text) {
                                ok = okay;
                                answer = std::move(text);
                              }});
  if (!ok) state.SkipWithError(answer.c_str());
  return answer;
}

// 10,000 new files in one db_upsert_files call (the arguments are copied
// while the clock is stopped: the bridge hands over parsed arguments).
void BM_UpsertFilesNew(benchmark::State& state) {
  const nlohmann::json args = {{"userId", 7}, {"files", file_list(kRecords)}, {"libStatus", "DOWNLOADING"}};
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<test::CommandHarness>();
    nlohmann::json copy = args;
    state.ResumeTiming();
    invoke(state, h->table(), "db_upsert_files", std::move(copy));
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_UpsertFilesNew)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same list again: every record updates its stored row.
void BM_UpsertFilesExisting(benchmark::State& state) {
  const nlohmann::json args = {{"userId", 7}, {"files", file_list(kRecords)}};
  test::CommandHarness h;
  check(state, h.call("db_upsert_files", args));
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json copy = args;
    state.ResumeTiming();
    invoke(state, h.table(), "db_upsert_files", std::move(copy));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_UpsertFilesExisting)->Unit(benchmark::kMillisecond)->UseRealTime();

// db_get_files answering 10,000 rows of one product, up to the answer's text.
void BM_GetFiles(benchmark::State& state) {
  nlohmann::json files = file_list(kRecords);
  for (auto& f : files) f["product_id"] = 1000;
  test::CommandHarness h;
  check(state, h.call("db_upsert_files", nlohmann::json{{"userId", 7}, {"files", files}}));
  if (h.call("db_get_files", nlohmann::json{{"prodNum", 1000}, {"userId", 7}}).value.size() !=
      static_cast<std::size_t>(kRecords))
    state.SkipWithError("wrong row count");
  const nlohmann::json args = {{"prodNum", 1000}, {"userId", 7}};
  std::size_t bytes = 0;
  for (auto _ : state) bytes += invoke(state, h.table(), "db_get_files", args).size();
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_GetFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same rows inserted with one prepared statement in one
// transaction on a fresh file.
void BM_PlainSqliteInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir t;
    auto db = db::open_database(t / "vkcm.db");
    if (!db) {
      state.SkipWithError(db.error().c_str());
      break;
    }
    std::vector<std::string> ids, titles, urls;
    for (int i = 0; i < kRecords; ++i) {
      ids.push_back("file-" + std::to_string(i));
      titles.push_back("Library part " + std::to_string(i));
      urls.push_back("https://127.0.0.1/files/" + std::to_string(i) + ".rar");
    }
    state.ResumeTiming();
    sqlite3* c = db->get();
    sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
    auto stmt = db::prepare(c,
                            "INSERT INTO files ( file_id, file_title, file_size, download_url, md5_checksum, "
                            "sha256_checksum, first_file, prod_num, user_id, type, status ) VALUES (?, ?, ?, ?, ?, "
                            "?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* s = stmt->get();
    for (int i = 0; i < kRecords; ++i) {
      sqlite3_bind_text(s, 1, ids[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, titles[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 3, 1048576 + i);
      sqlite3_bind_text(s, 4, urls[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 5, "9e107d9d372bb6826bd81d3542a419d6", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 6, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 7, i % 10 == 0 ? 1 : 0);
      sqlite3_bind_int64(s, 8, 1000 + i / 10);
      sqlite3_bind_int64(s, 9, 7);
      sqlite3_bind_text(s, 10, "rar", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 11, "DOWNLOADING", -1, SQLITE_STATIC);
      if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(c));
      sqlite3_reset(s);
    }
    stmt.value().reset();
    if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(c));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PlainSqliteInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
