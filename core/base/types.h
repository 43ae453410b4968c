// Shared record types of the engine: the plain values that operations return
// and that the binding converts. Each area keeps its records in its own block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/json.h"

namespace quorbindb {

// ---- Knowledge graph: relations, entities, memory-entity links ----

// One live relation, as read from the `edges` view over `claims`.
struct Edge {
  std::string edge_id;  // the claim's claim_id
  std::string src;
  std::string dst;
  std::string rel_type;
  double weight = 0.0;
};

// One `entities` row.
struct Entity {
  std::string name;
  std::string entity_type;
  double first_seen = 0.0;  // Unix seconds
  double last_seen = 0.0;
  int64_t mention_count = 0;
};

// A memory-entity link a backfill found, before it is written.
struct LinkCandidate {
  std::string memory_rid;
  std::string entity_name;
};

// ---- end of knowledge graph records ----

// ---- Memory store: memories, batch inputs, sessions, corrections ----

// One stored memory as handed to callers; text and metadata are plaintext
// (decrypted when the database encrypts at rest). Never carries the embedding.
struct Memory {
  std::string rid;
  std::string memory_type;
  std::string text;
  double created_at = 0.0;  // Unix seconds
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;  // seconds
  double last_access = 0.0;
  uint32_t access_count = 0;
  std::string consolidation_status;  // 'active', 'consolidated' or 'tombstoned'
  std::string storage_tier;          // 'hot' or 'cold'
  std::optional<std::string> consolidated_into;
  json::Value metadata = json::Value::object();
  std::string namespace_;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> session_id;
  std::optional<double> due_at;
  std::optional<std::string> temporal_kind;
};

// One memory to record, alone or in a batch. The defaults are the ones every
// caller (the binding included) gets for a field it leaves out.
struct RecordInput {
  std::string text;
  std::string memory_type = "episodic";
  std::vector<float> embedding;
  std::string namespace_ = "default";
  std::string domain = "general";
  std::string source = "user";
  std::optional<std::string> emotional_state;
  json::Value metadata = json::Value::object();
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;  // seconds: a week
  double certainty = 0.8;
};

// A correction: the memory `rid` is replaced by `new_text`; absent values
// are inherited from the original.
struct CorrectInput {
  std::string rid;
  std::string new_text;
  std::optional<double> new_importance;
  std::optional<double> new_valence;
  std::vector<float> embedding;  // of new_text
  std::optional<std::string> correction_note;
};

// Which active memories list_memories pages through, and in which order.
struct ListOptions {
  uint64_t limit = 50;
  uint64_t offset = 0;
  std::optional<std::string> domain;
  std::optional<std::string> memory_type;
  std::optional<std::string> namespace_;
  std::string sort_by = "created_at";  // or "importance", "last_access"
};

// One judgement of a recall hit, stored as given.
struct FeedbackInput {
  std::string rid;
  std::string feedback;
  std::optional<std::string> query_text;
  std::optional<std::vector<float>> query_embedding;
  std::optional<double> score_at_retrieval;
  std::optional<int32_t> rank_at_retrieval;
};

// One `sessions` row.
struct Session {
  std::string session_id;
  std::string namespace_;
  std::string client_id;
  std::string status;  // 'active', 'ended' or 'abandoned'
  double started_at = 0.0;
  std::optional<double> ended_at;
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  int64_t memory_count = 0;
  std::vector<std::string> topics;
  json::Value metadata = json::Value::object();
};

// What ending a session reports.
struct SessionSummary {
  std::string session_id;
  double duration_secs = 0.0;
  int64_t memory_count = 0;
  double avg_valence = 0.0;
  std::vector<std::string> topics;
};

// The outcome of a correction: the original is tombstoned whenever one succeeds.
struct CorrectionResult {
  std::string original_rid;
  std::string corrected_rid;
  bool original_tombstoned = true;
};

// ---- end of memory store records ----

// ---- Recall: hits and the arguments of one recall ----

// The five parts of a recall score: the inputs (`scores`) or their weighted
// terms (`contributions`).
struct RecallScores {
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double graph_proximity = 0.0;
};

// One recall result. The flags recall's steps set (such as "keyword_match")
// are texts in why_retrieved.
struct RecallResult {
  std::string rid;
  std::string memory_type;
  std::string text;  // decrypted; empty until hydration
  std::vector<std::string> why_retrieved;
  std::string namespace_;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  json::Value metadata;  // null until hydration
  double created_at = 0.0;  // Unix seconds
  double importance = 0.0;
  double valence = 0.0;
  double score = 0.0;  // the ranking key
  RecallScores scores;
  RecallScores contributions;
  double valence_multiplier = 1.0;
  double certainty = 0.0;
};

// The arguments of recall besides the query vector. An absent filter admits
// everything; text filters compare bytes exactly.
struct RecallOptions {
  size_t top_k = 10;
  std::optional<std::pair<double, double>> time_window;  // start <= created_at <= end
  std::optional<std::string> memory_type;
  bool include_consolidated = false;
  bool expand_entities = false;
  std::optional<std::string> query_text;
  bool skip_reinforce = false;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
};

// The arguments of recall_refine besides the two query vectors and the rids
// the caller already has.
struct RefineOptions {
  size_t top_k = 10;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
};

// ---- end of recall records ----

// ---- Recall responses and the query record ----

// How a response's results were gathered.
struct RetrievalSummary {
  double top_similarity = 0.0;  // scores.similarity of the first result; 0 with none
  double score_spread = 0.0;    // first score minus last; 0 with fewer than two
  // The sources recall could draw on for this call ("hnsw", then "fts5",
  // "graph", "valence"), not what each of them contributed.
  std::vector<std::string> sources_used;
  uint64_t candidate_count = 0;  // cached rows passing the status and equality filters
};

// One suggestion for a better query; only "entity" hints name entities.
struct RefinementHint {
  std::string hint_type;  // "specificity", "entity", "time_range", "keyword", "domain", "memory_type"
  std::string suggestion;
  std::vector<std::string> related_entities;
};

// Recall results with a heuristic confidence and what lies behind it. Hints
// appear only when confidence < 0.6.
struct RecallResponse {
  std::vector<RecallResult> results;
  double confidence = 0.0;  // in [0, 1]
  std::vector<std::string> certainty_reasons;
  RetrievalSummary retrieval_summary;
  std::vector<RefinementHint> hints;
};

// The arguments of one recall as a record. Made from a vector and top_k with
// everything else off; the window and two flags are set directly, the
// filters and the query text through the builders, each of which consumes
// the query and returns it:
//   RecallQuery q = RecallQuery(vec, 10).memory_type("episodic").namespace_("work");
// The query text arrives only with entity expansion (expand_entities).
class RecallQuery {
 public:
  RecallQuery(std::vector<float> query_embedding, size_t top_k)
      : query_embedding(std::move(query_embedding)), top_k(top_k) {}

  std::vector<float> query_embedding;
  size_t top_k = 0;
  std::optional<std::pair<double, double>> time_window;
  bool include_consolidated = false;
  bool skip_reinforce = false;

  RecallQuery memory_type(std::string type) && {
    memory_type_ = std::move(type);
    return std::move(*this);
  }
  RecallQuery expand_entities(std::string text) && {
    expand_entities_ = true;
    query_text_ = std::move(text);
    return std::move(*this);
  }
  RecallQuery domain(std::string domain) && {
    domain_ = std::move(domain);
    return std::move(*this);
  }
  RecallQuery source(std::string source) && {
    source_ = std::move(source);
    return std::move(*this);
  }
  RecallQuery namespace_(std::string ns) && {
    ns_ = std::move(ns);
    return std::move(*this);
  }

  const std::optional<std::string>& memory_type() const& { return memory_type_; }
  bool expand_entities() const& { return expand_entities_; }
  const std::optional<std::string>& query_text() const& { return query_text_; }
  const std::optional<std::string>& domain() const& { return domain_; }
  const std::optional<std::string>& source() const& { return source_; }
  const std::optional<std::string>& namespace_() const& { return ns_; }

 private:
  std::optional<std::string> memory_type_;
  std::optional<std::string> query_text_;
  std::optional<std::string> ns_;
  std::optional<std::string> domain_;
  std::optional<std::string> source_;
  bool expand_entities_ = false;
};

// ---- end of recall response records ----

// ---- Temporal views: decay listing, entity profile, relationship depth ----

// An active memory whose decayed importance fell below the asked threshold.
struct DecayedMemory {
  std::string rid;
  std::string text;  // plaintext
  std::string memory_type;
  double original_importance = 0.0;
  double current_score = 0.0;      // importance * 2^(-elapsed / half_life)
  double days_since_access = 0.0;  // negative when last_access lies ahead
};

// How many window memories of an entity fall in one domain.
struct DomainCount {
  std::string domain;
  int64_t count = 0;
};

// An entity's memories of a recent window, summarised.
struct EntityProfile {
  std::string entity;
  std::string entity_type;
  uint64_t mention_count = 0;  // memories in the window, not the entities column
  uint64_t session_count = 0;
  std::vector<DomainCount> domains;  // most frequent first
  double avg_valence = 0.0;
  double valence_trend = 0.0;  // later half's mean valence minus the earlier half's
  std::optional<std::string> dominant_emotion;
  double interaction_frequency = 0.0;  // window memories per day
  double last_mentioned_at = 0.0;
  double first_seen = 0.0;
  double window_days = 0.0;
};

// How deep the relationship with an entity runs, scored from 0 to 1.
struct RelationshipDepth {
  std::string entity;
  std::string entity_type;
  int64_t sessions_together = 0;
  int64_t memories_mentioning = 0;
  double avg_valence = 0.0;
  std::vector<std::string> domains_spanning;  // "general" left out
  std::vector<std::string> relationship_types;
  int64_t connection_count = 0;
  double depth_score = 0.0;
  double first_seen = 0.0;
  double last_seen = 0.0;
  double interaction_frequency = 0.0;  // memories per day since first seen
};

// ---- end of temporal view records ----

// ---- Procedural memory: per-domain summaries ----

// How a task was done, to record as a procedural memory.
struct ProceduralInput {
  std::string text;
  std::vector<float> embedding;
  std::string domain = "general";
  std::string task_context;
  double effectiveness = 0.5;  // stored as given in the metadata, clamped elsewhere
  std::string namespace_ = "default";
};

// The arguments of surface_procedural besides the query vector.
struct ProceduralQuery {
  std::optional<std::string> query_text;  // seeds graph expansion when given
  std::optional<std::string> domain;
  size_t top_k = 5;
  std::optional<std::string> namespace_;
};

// One domain's active procedural memories: how many, and their mean
// importance (which tracks their effectiveness).
struct ProceduralStat {
  std::string domain;
  int64_t count = 0;
  double avg_importance = 0.0;
};

// ---- end of procedural memory records ----

// ---- Conflicts: contradictions between memories and their outcome ----

// The kinds of conflict. Detectors choose the kind; it fixes the priority a
// new conflict starts with.
enum class ConflictType { IdentityFact, Preference, Temporal, Consolidation, Minor };

inline constexpr ConflictType kConflictTypes[] = {
    ConflictType::IdentityFact, ConflictType::Preference, ConflictType::Temporal,
    ConflictType::Consolidation, ConflictType::Minor};

// The `conflict_type` column text of a kind.
constexpr std::string_view as_str(ConflictType type) {
  switch (type) {
    case ConflictType::IdentityFact: return "identity_fact";
    case ConflictType::Preference: return "preference";
    case ConflictType::Temporal: return "temporal";
    case ConflictType::Consolidation: return "consolidation";
    case ConflictType::Minor: return "minor";
  }
  return "minor";
}

// The priority a new conflict of this kind gets.
constexpr std::string_view default_priority(ConflictType type) {
  switch (type) {
    case ConflictType::IdentityFact: return "critical";
    case ConflictType::Preference:
    case ConflictType::Temporal: return "high";
    case ConflictType::Consolidation: return "medium";
    case ConflictType::Minor: return "low";
  }
  return "low";
}

// The kind whose column text is exactly `text` (case-sensitive), if any.
constexpr std::optional<ConflictType> conflict_type_from_str(std::string_view text) {
  for (ConflictType type : kConflictTypes) {
    if (as_str(type) == text) return type;
  }
  return std::nullopt;
}

// One `conflicts` row (its clock stamp and origin actor are not carried).
// The five resolution fields are empty while the conflict is open.
struct Conflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string status;  // "open", "resolved" or "dismissed"
  std::string memory_a;
  std::string memory_b;
  std::optional<std::string> entity;
  std::optional<std::string> rel_type;
  double detected_at = 0.0;
  std::string detected_by;
  std::string detection_reason;
  std::optional<double> resolved_at;
  std::optional<std::string> resolved_by;
  std::optional<std::string> strategy;
  std::optional<std::string> winner_rid;
  std::optional<std::string> resolution_note;
};

// Filters of a conflict listing; each given one must match exactly. The
// namespace matches through either side's memory.
struct ConflictQuery {
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> conflict_type = std::nullopt;
  std::optional<std::string> entity = std::nullopt;
  std::optional<std::string> priority = std::nullopt;
  std::optional<std::string> namespace_ = std::nullopt;
  uint64_t limit = 50;
};

// How to settle one conflict: strategy "keep_a", "keep_b", "keep_both" or
// "merge". winner_rid is read by "keep_a"/"keep_b" only, new_text is the
// merged memory's text.
struct ConflictResolutionInput {
  std::string strategy;
  std::optional<std::string> winner_rid = std::nullopt;
  std::optional<std::string> new_text = std::nullopt;
  std::optional<std::string> resolution_note = std::nullopt;
};

// What a resolution did.
struct ConflictResolutionResult {
  std::string conflict_id;
  std::string strategy;
  std::optional<std::string> winner_rid;
  bool loser_tombstoned = false;  // a memory was actually forgotten
  std::optional<std::string> new_memory_rid;  // "merge" only
};

// ---- end of conflict records ----

// ---- Cognition: triggers and the think pass ----

// The trigger kinds the store knows, in index order. A kind only selects a
// cooldown and an expiry; stored rows keep the trigger's own type string.
enum class TriggerType : uint8_t {
  DecayReview,
  ConsolidationReady,
  ConflictEscalation,
  TemporalDrift,
  Redundancy,
  RelationshipInsight,
  ValenceTrend,
  EntityAnomaly,
  PatternDiscovered,
};

// A notification for the agent, as a detector or the think pass makes it.
struct Trigger {
  std::string trigger_type;  // one of the known kinds' strings, or another
  std::string reason;
  double urgency = 0.0;
  std::vector<std::string> source_rids;  // the detector's order; may repeat
  std::string suggested_action;
  json::Value context = json::Value::object();  // detector-specific details
};

// One `trigger_log` row as read back.
struct PersistedTrigger {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string status;  // pending, delivered, acknowledged, acted, dismissed, expired
  std::string reason;
  std::string suggested_action;
  std::vector<std::string> source_rids;
  json::Value context = json::Value::object();  // any JSON the column holds
  double created_at = 0.0;
  std::optional<double> delivered_at;
  std::optional<double> acknowledged_at;
  std::optional<double> acted_at;  // also the time of a dismissal
  std::optional<double> expires_at;
};

// The options of one think pass; the defaults are the published ones.
struct ThinkConfig {
  double importance_threshold = 0.5;
  double decay_threshold = 0.1;
  uint64_t max_triggers = 10;  // also caps the triggers returned (not those stored)
  bool run_consolidation = true;
  bool run_conflict_scan = true;
  bool run_pattern_mining = false;
  int64_t min_active_memories = 10;
  bool run_personality = true;
  uint64_t consolidation_limit = 5;  // also the limit of both conflict scans
  double consolidation_time_window_days = 7.0;
  double consolidation_sim_threshold = 0.6;
  uint64_t consolidation_min_cluster_size = 2;
  bool consolidation_use_entity_overlap = true;
};

// What one think pass did.
struct ThinkResult {
  std::vector<Trigger> triggers;  // stored by this pass, most urgent first, capped
  uint64_t consolidation_count = 0;
  uint64_t conflicts_found = 0;
  uint64_t patterns_new = 0;
  uint64_t patterns_updated = 0;
  uint64_t expired_triggers = 0;
  uint64_t duration_ms = 0;
  bool personality_updated = false;
};

// A pattern candidate as a miner proposes it. `dedup_key` is the type, a
// colon and the miner's discriminator, so the same finding in a later run
// meets the stored pattern again.
struct RawPattern {
  std::string pattern_type;
  std::string description;
  std::vector<std::string> evidence_rids;  // may be empty
  std::vector<std::string> entity_names;   // may be empty
  std::string dedup_key;
  json::Value context = json::Value::object();  // miner details, without dedup_key
  double confidence = 0.0;
};

// One `patterns` row as read back (description and context in clear).
struct Pattern {
  std::string pattern_id;
  std::string pattern_type;
  std::string status;  // "active" or "stale"
  double confidence = 0.0;
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  json::Value context = json::Value::object();  // any JSON the column holds
  double first_seen = 0.0;
  double last_confirmed = 0.0;
  int64_t occurrence_count = 1;
};

// One `personality_traits` row.
struct PersonalityTrait {
  std::string trait_name;
  double score = 0.5;
  double confidence = 0.0;
  int64_t sample_count = 0;
  double updated_at = 0.0;  // Unix seconds
};

struct PersonalityProfile {
  std::vector<PersonalityTrait> traits;
  double updated_at = 0.0;  // the latest trait time, 0.0 when none was ever set
};

// ---- end of cognition records ----

// ---- Substitution categories and reclassification ----

// One category as listed; member_count counts its active members only.
struct SubstitutionCategory {
  std::string id;
  std::string name;
  std::string conflict_mode;
  std::string status;
  int64_t member_count = 0;
};

// One member as listed, of any status.
struct SubstitutionMember {
  std::string id;
  std::string category_name;  // the owning category's name, not its id
  std::string token_normalized;
  std::string token_display;
  double confidence = 0.0;
  std::string source;
  std::string status;
};

// A category found through one of its active members.
struct CategoryRef {
  std::string id;
  std::string name;
};

// A member to insert into a category.
struct CategoryMemberInput {
  std::string category_id;
  std::string token_normalized;
  std::string token_display;
  double confidence = 0.0;
  std::string source;
};

// Time, clock bytes and actor shared by every row that one call writes.
struct RowStamp {
  double now = 0.0;
  std::array<uint8_t, 16> hlc{};
  std::string actor;
};

// A token that a reclassification confirmed (is_new false) or added (true).
struct LearnedMember {
  std::string token;
  std::string category_name;
  bool is_new = false;
};

struct ReclassifyResult {
  std::string conflict_id;
  std::string old_type;
  std::string new_type;
  std::vector<LearnedMember> learned_members;  // in the order learned
  std::optional<std::string> category_created;  // a provisional category made by this call
};

// ---- end of substitution category records ----

}  // namespace quorbindb
