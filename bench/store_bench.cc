// The embedded store's costs that grow with its size or come with every
// audit pass: opening a store of 100,000 and of 1,000,000 trail entries
// (against opening an empty one), and a 32 KiB read of the trail when
// nothing was written since the last read and when something was
// (against a 32 KiB memcpy between page-aligned buffers). Medians of the repetitions
// (GRAVELOCK_BENCH_REPS, default 9). Uses only the store's own interface,
// so the same source measures another build of lanserver.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_service.h"
#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/lanserver.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace gravelock;
using bench::NowNs;
using lanserver::EmbeddedDomain;

constexpr uint32_t kRead = 32768;

bool MakeStore(const std::string& path, int entries) {
  std::unique_ptr<EmbeddedDomain> d;
  if (EmbeddedDomain::Create(path, "DOMAIN", "DC1", true, &d, nullptr) != 0) return false;
  d.reset();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // The size column is what the store writes for these names (26 bytes).
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(entries - 1) +
      ") INSERT INTO audit(time, type, user, computer, size)"
      " SELECT 1000 + i, 3, 'bob', 'WS1', 26 FROM n";
  const bool ok = entries == 0 || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == 0;
  sqlite3_close(db);
  return ok;
}

double OpenMs(const std::string& path, int reps) {
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    std::unique_ptr<EmbeddedDomain> d;
    const uint64_t t0 = NowNs();
    if (EmbeddedDomain::Open(path, &d, nullptr) != 0) return -1;
    ms.push_back(static_cast<double>(NowNs() - t0) / 1e6);
  }
  return bench::Median(ms);
}

uint32_t Read(EmbeddedDomain& d, uint8_t* buf) {
  lanserver::AuditHandle h;
  uint32_t n = 0, total = 0;
  (void)d.NetAuditRead(nullptr, &h, lanserver::LOGFLAGS_BACKWARD, buf, kRead, &n, &total);
  return n;
}

}  // namespace

int main() {
  const int reps = bench::Repetitions(9);
  platform::TempDir dir;
  const std::string empty = dir.Join("empty.db"), small = dir.Join("100k.db"),
                    large = dir.Join("1m.db");
  if (!dir.ok() || !MakeStore(empty, 0) || !MakeStore(small, 100000) ||
      !MakeStore(large, 1000000)) {
    std::fprintf(stderr, "store_bench: cannot make the stores\n");
    return 1;
  }
  std::printf("store_bench: medians of %d repetitions\n", reps);
  const double openEmpty = OpenMs(empty, reps);
  bench::PrintFigure("open, 100,000 entries", "ms", OpenMs(small, reps), "empty store", openEmpty,
                     2.0);
  bench::PrintFigure("open, 1,000,000 entries", "ms", OpenMs(large, reps), "empty store",
                     openEmpty, 2.0);

  std::unique_ptr<EmbeddedDomain> d;
  if (EmbeddedDomain::Open(small, &d, nullptr) != 0) return 1;
  std::vector<uint8_t> buf(kRead);
  bench::PageBuffer from(kRead, 0x5A), to(kRead);
  constexpr int kCalls = 20000;
  std::vector<double> same, written, copy;
  for (int i = 0; i < 3; ++i) (void)Read(*d, buf.data());  // the first reads set up what they keep
  const std::string wal = small + "-wal";
  for (int r = 0; r < reps; ++r) {
    uint64_t t0 = NowNs();
    for (int i = 0; i < kCalls; ++i) {
      if (Read(*d, buf.data()) == 0) return 1;
    }
    same.push_back(static_cast<double>(NowNs() - t0) / kCalls);
    // Something written since: the -wal file's times change as with a
    // write of another program (the untimed part of each step).
    uint64_t spent = 0;
    for (int i = 0; i < 200; ++i) {
      (void)utime(wal.c_str(), nullptr);
      t0 = NowNs();
      if (Read(*d, buf.data()) == 0) return 1;
      spent += NowNs() - t0;
    }
    written.push_back(static_cast<double>(spent) / 200);
    // A read keeps its answer only once the store has been quiet for a
    // moment (a writer's entries show a little after its -wal write), as
    // between two passes of the service.
    usleep(1200000);
    t0 = NowNs();
    for (int i = 0; i < kCalls; ++i) {
      std::memcpy(to.data(), from.data(), kRead);
      asm volatile("" : : "r"(to.data()) : "memory");
    }
    copy.push_back(static_cast<double>(NowNs() - t0) / kCalls);
  }
  bench::PrintFigure("32 KiB trail read, nothing written since", "us", bench::Median(same) / 1000,
                     "32 KiB memcpy", bench::Median(copy) / 1000, 3.0);
  bench::PrintFigure("32 KiB trail read, written since", "us", bench::Median(written) / 1000,
                     "32 KiB memcpy", bench::Median(copy) / 1000, 0);
  return 0;
}
