// Prints the statistics of an existing database. A path with no file behind
// it is refused: opening would create an empty database there.
#include <cstdio>
#include <filesystem>

#include "core/engine/quorbindb.h"

int main(int argc, char** argv) {
  // Exit code 2 marks wrong usage; 1 marks a failure to read the database.
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorbindb_stats DATABASE_FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::error_code error;
  // The error_code overload does not throw; a missing path, an unreadable path or a directory is
  // refused.
  if (!std::filesystem::is_regular_file(path, error)) {
    std::fprintf(stderr, "quorbindb_stats: no database file at %s\n", path.c_str());
    return 1;
  }
  auto db = quorbindb::QuorbinDB::open_new(path, 64);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    return 1;
  }
  // Any open or stats error is printed through its display() text.
  auto stats = (*db)->stats(std::nullopt);
  if (!stats.ok()) {
    std::fprintf(stderr, "%s\n", stats.error().display().c_str());
    return 1;
  }
  const auto& s = *stats;
  std::printf("database: %s (actor %s)\n", path.c_str(), (*db)->actor_id().c_str());
  // The counts are cast to long long and unsigned long long to match %lld and %llu, whatever the
  // fields' own integer types.
  std::printf("active_memories: %lld\ntombstoned_memories: %lld\narchived_memories: %lld\n"
              "edges: %lld\nentities: %lld\noperations: %lld\nscoring_cache_entries: %llu\n",
              (long long)s.active_memories, (long long)s.tombstoned_memories,
              (long long)s.archived_memories, (long long)s.edges, (long long)s.entities,
              (long long)s.operations, (unsigned long long)s.scoring_cache_entries);
  return 0;
}
