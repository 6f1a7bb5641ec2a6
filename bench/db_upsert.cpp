// Storing and reading a large file list through the command table, beside
// plain SQLite in the same run (the reference: the fastest this machine
// writes or reads such rows with one prepared statement in one transaction).
// App and reference take turns within each iteration, the order swapping
// every time, so that a noisy machine slows both alike. Each benchmark
// reports the app's rate, the reference's rate and their ratio (medians).
// The app's time of a command runs until the page has its answer; the
// "with_args_freed" figures run on until the table returns, having freed
// the parsed arguments.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "temp_dir.hpp"

using namespace vkcm;
using Clock = std::chrono::steady_clock;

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

// The texts of the rows, made before the clock starts.
struct PlainRows {
  std::vector<std::string> ids, titles, urls;
  PlainRows() {
    for (int i = 0; i < kRecords; ++i) {
      ids.push_back("file-" + std::to_string(i));
      titles.push_back("Library part " + std::to_string(i));
      urls.push_back("https://127.0.0.1/files/" + std::to_string(i) + ".rar");
    }
  }
};

const PlainRows& plain_rows() {
  static const PlainRows rows;
  return rows;
}

// Calls a synchronous command through the table as the bridge does, with
// arguments already parsed, and answers the JSON text the page receives.
std::string invoke(benchmark::State& state, CommandTable& table, const std::string& name, nlohmann::json args,
                   Clock::time_point* answered = nullptr) {
  std::string answer;
  bool ok = false;
  table.invoke(CommandMessage{name, std::move(args), "main", [&](bool okay, std::string text) {
                                if (answered) *answered = Clock::now();
                                ok = okay;
                                answer = std::move(text);
                              }});
  if (!ok) state.SkipWithError(answer.c_str());
  return answer;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One command call: the time until the page has its answer, and until the
// table has returned (it frees the arguments after answering).
struct CallTimes {
  double answered = 0, returned = 0;
};

CallTimes timed_invoke(benchmark::State& state, CommandTable& table, const std::string& name, nlohmann::json args,
                       std::size_t* answer_bytes = nullptr) {
  Clock::time_point answered;
  const auto start = Clock::now();
  const std::string answer = invoke(state, table, name, std::move(args), &answered);
  const auto returned = Clock::now();
  if (answer_bytes) *answer_bytes += answer.size();
  return {std::chrono::duration<double>(answered - start).count(),
          std::chrono::duration<double>(returned - start).count()};
}

// The app's and the reference's times of each iteration, reported as rates
// (files per second) and the median of the per-iteration ratios: the app's
// up to its answer, and apart up to the table's return.
struct Pairs {
  std::vector<CallTimes> app;
  std::vector<double> reference;

  void report(benchmark::State& state) const {
    std::vector<double> answered, returned, ratios, ratios_returned;
    for (std::size_t i = 0; i < app.size(); ++i) {
      answered.push_back(app[i].answered);
      returned.push_back(app[i].returned);
      ratios.push_back(reference[i] / app[i].answered);
      ratios_returned.push_back(reference[i] / app[i].returned);
    }
    state.counters["app_files_per_s"] = kRecords / median(answered);
    state.counters["sqlite_files_per_s"] = kRecords / median(reference);
    state.counters["ratio"] = median(ratios);
    state.counters["app_with_args_freed_files_per_s"] = kRecords / median(returned);
    state.counters["ratio_with_args_freed"] = median(ratios_returned);
    state.SetItemsProcessed(state.iterations() * kRecords);
  }
};

// Runs the app's call and the reference in the order of this iteration and
// gives the clock the app's time up to its answer.
template <class App, class Reference>
void take_turns(benchmark::State& state, Pairs& pairs, App&& app, Reference&& reference) {
  CallTimes a;
  double r = 0;
  if (pairs.app.size() % 2 == 0) {
    a = app();
    r = seconds_of(reference);
  } else {
    r = seconds_of(reference);
    a = app();
  }
  pairs.app.push_back(a);
  pairs.reference.push_back(r);
  state.SetIterationTime(a.answered);
}

// One prepared statement bound with the row's values, stepped and reset for
// each row, in one transaction.
void plain_rows_statement(benchmark::State& state, sqlite3* c, const char* sql, bool update) {
  const PlainRows& rows = plain_rows();
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  auto stmt = db::prepare(c, sql);
  if (!stmt) {
    state.SkipWithError(stmt.error().c_str());
    return;
  }
  sqlite3_stmt* s = stmt->get();
  for (int i = 0; i < kRecords; ++i) {
    const int id_at = update ? 9 : 1;
    const int shift = update ? -1 : 0;  // the update has no file_id in front
    sqlite3_bind_text(s, id_at, rows.ids[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2 + shift, rows.titles[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 3 + shift, 1048576 + i);
    sqlite3_bind_text(s, 4 + shift, rows.urls[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 5 + shift, "9e107d9d372bb6826bd81d3542a419d6", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 6 + shift, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", -1,
                      SQLITE_STATIC);
    sqlite3_bind_int64(s, 7 + shift, i % 10 == 0 ? 1 : 0);
    if (update) {
      sqlite3_bind_text(s, 7, "rar", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 8, "DOWNLOADING", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_int64(s, 8, 1000 + i / 10);
      sqlite3_bind_int64(s, 9, 7);
      sqlite3_bind_text(s, 10, "rar", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 11, "DOWNLOADING", -1, SQLITE_STATIC);
    }
    if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(c));
    sqlite3_reset(s);
  }
  stmt.value().reset();
  if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(c));
}

constexpr const char* kPlainInsert =
    "INSERT INTO files ( file_id, file_title, file_size, download_url, md5_checksum, sha256_checksum, first_file, "
    "prod_num, user_id, type, status ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kPlainUpdate =
    "UPDATE files SET file_title = ?, file_size = ?, download_url = ?, md5_checksum = ?, sha256_checksum = ?, "
    "first_file = ?, type = ?, status = ? WHERE file_id = ?";

// 10,000 new files in one db_upsert_files call on a fresh database, beside
// plain inserts of the same rows into a fresh database. The arguments are
// copied while the clock is stopped: the bridge hands over parsed arguments.
void BM_UpsertFilesNewVsPlainInserts(benchmark::State& state) {
  const nlohmann::json args = {{"userId", 7}, {"files", file_list(kRecords)}, {"libStatus", "DOWNLOADING"}};
  Pairs pairs;
  for (auto _ : state) {
    auto h = std::make_unique<test::CommandHarness>();
    nlohmann::json copy = args;
    test::TempDir t;
    auto db = db::open_database(t / "vkcm.db");
    if (!db) {
      state.SkipWithError(db.error().c_str());
      break;
    }
    take_turns(
        state, pairs, [&] { return timed_invoke(state, h->table(), "db_upsert_files", std::move(copy)); },
        [&] { plain_rows_statement(state, db->get(), kPlainInsert, false); });
  }
  pairs.report(state);
}
BENCHMARK(BM_UpsertFilesNewVsPlainInserts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

// The database layer alone: db::upsert_files on records read before the
// clock starts, on a fresh database, beside the same plain inserts. The
// difference to the case above is the command's reading of its arguments.
void BM_UpsertFilesDbLayerVsPlainInserts(benchmark::State& state) {
  const nlohmann::json files = file_list(kRecords);
  auto records = db::read_file_inputs(files);
  if (!records) {
    state.SkipWithError(records.error().c_str());
    return;
  }
  Pairs pairs;
  for (auto _ : state) {
    test::TempDir app_dir, plain_dir;
    auto app_db = db::open_database(app_dir / "vkcm.db");
    auto plain_db = db::open_database(plain_dir / "vkcm.db");
    if (!app_db || !plain_db) {
      state.SkipWithError("cannot open the databases");
      break;
    }
    take_turns(
        state, pairs,
        [&] {
          const double s = seconds_of([&] {
            auto stored = db::upsert_files(*app_db, 7, *records, std::string("DOWNLOADING"), false);
            if (!stored) state.SkipWithError(stored.error().c_str());
          });
          return CallTimes{s, s};
        },
        [&] { plain_rows_statement(state, plain_db->get(), kPlainInsert, false); });
  }
  pairs.report(state);
}
BENCHMARK(BM_UpsertFilesDbLayerVsPlainInserts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

// The same list again over stored rows: every record updates its row,
// beside plain updates of the same rows by file id.
void BM_UpsertFilesExistingVsPlainUpdates(benchmark::State& state) {
  const nlohmann::json args = {{"userId", 7}, {"files", file_list(kRecords)}, {"libStatus", "DOWNLOADING"}};
  test::CommandHarness h;
  if (invoke(state, h.table(), "db_upsert_files", args).empty()) return;
  test::TempDir t;
  auto db = db::open_database(t / "vkcm.db");
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  plain_rows_statement(state, db->get(), kPlainInsert, false);
  Pairs pairs;
  for (auto _ : state) {
    nlohmann::json copy = args;
    take_turns(
        state, pairs, [&] { return timed_invoke(state, h.table(), "db_upsert_files", std::move(copy)); },
        [&] { plain_rows_statement(state, db->get(), kPlainUpdate, true); });
  }
  pairs.report(state);
}
BENCHMARK(BM_UpsertFilesExistingVsPlainUpdates)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

// db_get_files answering 10,000 rows of one product up to the answer's text,
// beside plain stepping through the same rows (every column read).
void BM_GetFilesVsPlainSelect(benchmark::State& state) {
  nlohmann::json files = file_list(kRecords);
  for (auto& f : files) f["product_id"] = 1000;
  test::CommandHarness h;
  if (invoke(state, h.table(), "db_upsert_files", nlohmann::json{{"userId", 7}, {"files", files}}).empty()) return;
  const nlohmann::json args = {{"prodNum", 1000}, {"userId", 7}};
  if (nlohmann::json::parse(invoke(state, h.table(), "db_get_files", args)).size() !=
      static_cast<std::size_t>(kRecords))
    state.SkipWithError("wrong row count");
  auto db = db::open_database(h.db_path());
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  Pairs pairs;
  std::size_t bytes = 0;
  for (auto _ : state) {
    take_turns(
        state, pairs, [&] { return timed_invoke(state, h.table(), "db_get_files", args, &bytes); },
        [&] {
          auto stmt = db::prepare(db->get(), "SELECT * FROM files WHERE prod_num = ? and user_id = ?");
          sqlite3_stmt* s = stmt->get();
          sqlite3_bind_int64(s, 1, 1000);
          sqlite3_bind_int64(s, 2, 7);
          std::size_t seen = 0;
          while (sqlite3_step(s) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(s); ++i) seen += sqlite3_column_bytes(s, i);
          benchmark::DoNotOptimize(seen);
        });
  }
  pairs.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_GetFilesVsPlainSelect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
