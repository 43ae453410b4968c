// The gossip detector: substitution categories whose confirmed members make
// them worth growing, so the agent can ask its language model for more.
//
// Each category cools down on its own: its triggers are stored under the key
// "gossip_expand_category:<category name>" (build_cooldown_key), and a
// category with a trigger under that key in the last seven days is skipped.
#include <string>
#include <utility>

#include "core/cognition/detectors.h"
#include "core/cognition/triggers.h"
#include "core/engine/quorbindb.h"
#include "core/time.h"

namespace quorbindb::triggers {

namespace {

constexpr double kGossipCooldownSecs = 7 * 86400.0;

// The member list split at every ", ", nothing trimmed, empty pieces kept.
std::vector<std::string> split_members(const std::string& list) {
  std::vector<std::string> members;
  size_t start = 0;
  for (;;) {
    const size_t at = list.find(", ", start);
    if (at == std::string::npos) {
      members.push_back(list.substr(start));
      return members;
    }
    members.push_back(list.substr(start, at - start));
    start = at + 2;
  }
}

// Whether the category had a trigger within the window. A failing lookup
// holds nothing back.
bool cooling_down(sqlite::Connection& conn, const std::string& key) {
  Result<sqlite::Statement> stmt =
      conn.prepare("SELECT COUNT(*) > 0 FROM trigger_log\n"
                   "                 WHERE cooldown_key = ?1 AND created_at > ?2");
  if (!stmt.ok()) return false;
  if (!stmt->bind_all(key, time::now_secs() - kGossipCooldownSecs).ok()) return false;
  Result<bool> row = stmt->step();
  if (!row.ok() || !*row) return false;
  Result<int64_t> found = stmt->get_int64(0);
  return found.ok() && *found != 0;
}

struct ReadyCategory {
  std::string id;
  std::string name;
  std::string member_list;
};

}  // namespace

Result<std::vector<Trigger>> check_gossip_triggers(QuorbinDB& db) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT c.id, c.name,\n"
                             "                    COUNT(*) as confirmed_count,\n"
                             "                    GROUP_CONCAT(m.token_display, ', ') as "
                             "member_list\n"
                             "             FROM substitution_categories c\n"
                             "             JOIN substitution_members m ON m.category_id = c.id\n"
                             "             WHERE c.status IN ('active', 'provisional')\n"
                             "               AND m.status = 'active'\n"
                             "               AND m.source IN ('seed', 'user_confirmed')\n"
                             "             GROUP BY c.id\n"
                             "             HAVING confirmed_count >= 3\n"
                             "               AND SUM(CASE WHEN m.source != 'seed' THEN 1 ELSE 0 "
                             "END) >= 1"));
  // Every row is read before the cooldown lookups use the connection.
  std::vector<ReadyCategory> ready;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    ReadyCategory c;
    QDB_ASSIGN(c.id, stmt.get_text(0));
    QDB_ASSIGN(c.name, stmt.get_text(1));
    QDB_TRY(stmt.get_int64(2));
    QDB_ASSIGN(c.member_list, stmt.get_text(3));
    ready.push_back(std::move(c));
  }

  std::vector<Trigger> found;
  for (ReadyCategory& c : ready) {
    const std::vector<std::string> members = split_members(c.member_list);
    Trigger t;
    t.trigger_type = "gossip_expand_category";
    t.reason = "Category '" + c.name + "' has " + std::to_string(members.size()) +
               " confirmed members and is ready for vocabulary expansion";
    t.urgency = 0.3;
    t.suggested_action = "Ask LLM to suggest additional members for the '" + c.name + "' category";
    t.context = {{"category_id", std::move(c.id)},
                 {"category_name", c.name},
                 {"confirmed_members", members}};
    if (cooling_down(*writer, build_cooldown_key(t))) continue;
    found.push_back(std::move(t));
  }
  return found;
}

}  // namespace quorbindb::triggers
