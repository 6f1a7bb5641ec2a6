// The 10,000-library answer of db_get_libraries (every field filled, about
// 5 MB of JSON) through the command table as the page receives it, beside
// the same rows read into a JSON tree and serialised (the way answers were
// written before) — the reference, in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "command_harness.hpp"
#include "db/database.hpp"
#include "db/queries.hpp"

using namespace vkcm;

namespace {

constexpr int kLibraries = 10000;

// Builds the same rows on each run. For i = 3 the product number is 100003, the date 1699999997
// and discontinued 1. Product numbers do not repeat, so no two records share one. The change log
// carries quotes, a newline and a two-byte UTF-8 letter, so that writing it as JSON needs escaping
// as well as copying.
nlohmann::json library_list() {
  nlohmann::json libs = nlohmann::json::array();
  const std::string log(40, 'x');
  for (int i = 0; i < kLibraries; ++i) {
    const std::string n = std::to_string(i);
    libs.push_back({{"prod_num", 100000 + i},
                    {"prod_name", "Velvet Strings Orchestral Collection Volume " + n},
                    {"date", 1700000000 - i},
                    {"serial_no", "VS-" + n + "-2222-3333-4444"},
                    {"download_code", "DLC-" + n + "-abcdef0123456789"},
                    {"prod_version", "1.2." + n},
                    {"discontinued", i % 2},
                    {"display_version", "1.2"},
                    {"nicnt_name", "Velvet Strings " + n + ".nicnt"},
                    {"change_log", "Fixes \"quoted\" and\nnew lines; caf\xc3\xa9 " + log}});
  }
  return libs;
}

// Stores the rows through the real command, then completes them with direct SQL. Any failure
// aborts the program, since timings over missing or half-filled rows would mean nothing. User 7
// must stay the same here and in both benchmarks, which ask for that user's rows.
struct Fixture {
  test::CommandHarness h;
  Fixture() {
    auto a = h.call("db_upsert_libraries", nlohmann::json{{"userId", 7}, {"libs", library_list()}});
    if (!a.ok) std::abort();
    // Fill the columns the pipeline writes, so every field holds a value.
    auto db = db::open_database(h.db_path());
    // The statement has no WHERE and so touches every library row. In SQL || joins text: product
    // 100003 gets the thumb "covers/100003.png".
    if (!db || sqlite3_exec(db->get(),
                          "UPDATE libraries SET thumb = 'covers/' || prod_num || '.png', download_state = 'INSTALLED',"
                          " is_installed = 'INSTALLED', install_location = '/home/user/Velmora Sample Libraries/' ||"
                          " prod_name, download_count = 3, version_installed = '1.1.0', version_latest = '1.2.0',"
                          " display_version_installed = '1.1', display_version_latest = '1.2';",
                          nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
  }
};

// Built on the first call and then shared, so both benchmarks read the same database. They call it
// ahead of their loops, which keeps the filling out of the measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetLibrariesAnswer(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string answer;
    // The callback writes to a local of this iteration, and the answer is read as soon as invoke
    // returns, so the command has to answer before that.
    f.h.table().invoke(CommandMessage{"db_get_libraries", nlohmann::json{{"userId", 7}}, "main",
                                      [&](bool, std::string text) { answer = std::move(text); }});
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  // Holds the size of the last answer, not a sum over the iterations.
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
// Real time makes the wall clock, not the thread's CPU time, decide the figures and the number of
// iterations.
BENCHMARK(BM_GetLibrariesAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same query read into a JSON tree, then serialised.
void BM_GetLibrariesTreeReference(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto db = db::open_database(f.h.db_path());
    // Reads all rows into one tree before any text is written, so the tree and the finished text
    // exist together at the end of each iteration. Opening the database is part of the measured
    // time.
    auto rows = db::query_to_json(db->get(),
                                  "SELECT prod_num, prod_name, thumb, serial_no, download_code, download_state, "
                                  "is_installed, install_location, download_count, version_installed, version_latest, "
                                  "discontinued, date_purchased, display_version_installed, display_version_latest, "
                                  "nicnt_name, change_log from libraries WHERE user_id = ? ORDER BY date_purchased "
                                  "DESC",
                                  {std::int64_t{7}});
    std::string text = to_json_text(*rows);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetLibrariesTreeReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
