/*
 * Holds the ordered list of schema upgrade steps and the code that brings a SQLite file up to the
 * newest of them. run_migrations walks MIGRATIONS in array order and runs every step whose number
 * is at least the stored version. run_step wraps each step in a savepoint. Inside it, apply_step
 * runs the step's SQL unless already_applied finds the file already has the `claims` shape, then
 * writes schema_version as the step number plus one. run_migration_idempotent cuts the SQL into
 * statements, skips blank pieces and steps past errors that read as a repeat, so a step replayed
 * on an upgraded file completes.
 */
#include "core/engine/migrations.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/platform/log.h"
#include "core/platform/unicode.h"

namespace quorbindb::migrations {

namespace {

// Each text is the historical record of one upgrade and must never change:
// files in the field were upgraded by exactly these statements.

constexpr std::string_view kMigration1 = R"sql(
ALTER TABLE oplog ADD COLUMN hlc BLOB;
ALTER TABLE oplog ADD COLUMN embedding_hash BLOB;
ALTER TABLE oplog ADD COLUMN origin_actor TEXT NOT NULL DEFAULT 'local';
ALTER TABLE oplog ADD COLUMN applied INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc);
CREATE INDEX IF NOT EXISTS idx_oplog_actor ON oplog(origin_actor);

CREATE TABLE IF NOT EXISTS sync_peers (
    peer_actor TEXT PRIMARY KEY,
    last_synced_hlc BLOB NOT NULL,
    last_synced_op_id TEXT NOT NULL,
    last_sync_time REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS consolidation_members (
    consolidation_rid TEXT NOT NULL,
    source_rid TEXT NOT NULL,
    hlc BLOB NOT NULL,
    actor_id TEXT NOT NULL,
    PRIMARY KEY (consolidation_rid, source_rid)
);
CREATE INDEX IF NOT EXISTS idx_consolidation_source ON consolidation_members(source_rid);
)sql";

// Adds the conflicts table, one row per detected pair memory_a / memory_b, with priority
// defaulting to 'medium' and status to 'open'. The resolution columns are nullable and start
// empty. Every statement uses IF NOT EXISTS, so replaying this step raises no error.
constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE IF NOT EXISTS conflicts (
    conflict_id TEXT PRIMARY KEY,
    conflict_type TEXT NOT NULL,
    priority TEXT NOT NULL DEFAULT 'medium',
    status TEXT NOT NULL DEFAULT 'open',
    memory_a TEXT NOT NULL,
    memory_b TEXT NOT NULL,
    entity TEXT,
    rel_type TEXT,
    detected_at REAL NOT NULL,
    detected_by TEXT NOT NULL,
    detection_reason TEXT NOT NULL,
    resolved_at REAL,
    resolved_by TEXT,
    strategy TEXT,
    winner_rid TEXT,
    resolution_note TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_conflicts_status ON conflicts(status);
CREATE INDEX IF NOT EXISTS idx_conflicts_type ON conflicts(conflict_type);
CREATE INDEX IF NOT EXISTS idx_conflicts_priority ON conflicts(priority);
CREATE INDEX IF NOT EXISTS idx_conflicts_entity ON conflicts(entity);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_a ON conflicts(memory_a);
CREATE INDEX IF NOT EXISTS idx_conflicts_memory_b ON conflicts(memory_b);
)sql";

// Adds trigger_log and patterns. source_rids, evidence_rids and entity_names hold JSON arrays as
// text, defaulting to '[]', and context defaults to '{}'. Step 6 later copies these arrays into
// link tables. The urgency and confidence indexes are descending.
constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE IF NOT EXISTS trigger_log (
    trigger_id TEXT PRIMARY KEY,
    trigger_type TEXT NOT NULL,
    urgency REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    reason TEXT NOT NULL,
    suggested_action TEXT NOT NULL,
    source_rids TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    delivered_at REAL,
    acknowledged_at REAL,
    acted_at REAL,
    expires_at REAL,
    cooldown_key TEXT,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trigger_log_status ON trigger_log(status);
CREATE INDEX IF NOT EXISTS idx_trigger_log_type ON trigger_log(trigger_type);
CREATE INDEX IF NOT EXISTS idx_trigger_log_created ON trigger_log(created_at);
CREATE INDEX IF NOT EXISTS idx_trigger_log_cooldown ON trigger_log(cooldown_key);
CREATE INDEX IF NOT EXISTS idx_trigger_log_urgency ON trigger_log(urgency DESC);

CREATE TABLE IF NOT EXISTS patterns (
    pattern_id TEXT PRIMARY KEY,
    pattern_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    confidence REAL NOT NULL,
    description TEXT NOT NULL,
    evidence_rids TEXT NOT NULL DEFAULT '[]',
    entity_names TEXT NOT NULL DEFAULT '[]',
    context TEXT NOT NULL DEFAULT '{}',
    first_seen REAL NOT NULL,
    last_confirmed REAL NOT NULL,
    occurrence_count INTEGER NOT NULL DEFAULT 1,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);
CREATE INDEX IF NOT EXISTS idx_patterns_status ON patterns(status);
CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence DESC);
)sql";

// Links memories to entity names. The composite primary key stores each (memory, entity) pair at
// most once, and the entity_name index serves lookups by name.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE IF NOT EXISTS memory_entities (
    memory_rid TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (memory_rid, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_memory_entities_entity ON memory_entities(entity_name);
CREATE INDEX IF NOT EXISTS idx_memory_entities_rid ON memory_entities(memory_rid);
)sql";

// Existing memories receive storage_tier 'hot' from the default. ADD COLUMN has no IF NOT EXISTS
// form, so a replay fails with a "duplicate column name" error. run_migration_idempotent skips
// that statement and still runs the index statement after it.
constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE memories ADD COLUMN storage_tier TEXT NOT NULL DEFAULT 'hot';
CREATE INDEX IF NOT EXISTS idx_memories_storage_tier ON memories(storage_tier);
)sql";

// Builds an external-content fts5 index over memories.text, keyed by rowid. 'rebuild' fills it
// from rows already present. The triggers keep it in step: an insert adds the row, a delete
// removes the old text first, and an update of text does both. Updates that leave text alone fire
// no trigger. The ';' inside each trigger body is why split_statements defers to sqlite3_complete.
// The link tables are backfilled from the JSON arrays with json_each, skipping NULL and '[]'.
// INSERT OR IGNORE together with the primary keys means a rerun adds no duplicates.
constexpr std::string_view kMigration6 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(text, content=memories, content_rowid=rowid);
INSERT INTO memories_fts(memories_fts) VALUES('rebuild');

CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;

CREATE TRIGGER IF NOT EXISTS memories_fts_delete BEFORE DELETE ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;

CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF text ON memories BEGIN
    INSERT INTO memories_fts(memories_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO memories_fts(rowid, text) VALUES (new.rowid, new.text);
END;

CREATE TABLE IF NOT EXISTS trigger_source_rids (
    trigger_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (trigger_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_trigger_source_rids_rid ON trigger_source_rids(rid);

CREATE TABLE IF NOT EXISTS pattern_evidence (
    pattern_id TEXT NOT NULL,
    rid TEXT NOT NULL,
    PRIMARY KEY (pattern_id, rid)
);
CREATE INDEX IF NOT EXISTS idx_pattern_evidence_rid ON pattern_evidence(rid);

CREATE TABLE IF NOT EXISTS pattern_entities (
    pattern_id TEXT NOT NULL,
    entity_name TEXT NOT NULL,
    PRIMARY KEY (pattern_id, entity_name)
);
CREATE INDEX IF NOT EXISTS idx_pattern_entities_entity ON pattern_entities(entity_name);

INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid)
    SELECT t.trigger_id, j.value FROM trigger_log AS t, json_each(t.source_rids) AS j
    WHERE t.source_rids IS NOT NULL AND t.source_rids != '[]';
INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid)
    SELECT p.pattern_id, j.value FROM patterns AS p, json_each(p.evidence_rids) AS j
    WHERE p.evidence_rids IS NOT NULL AND p.evidence_rids != '[]';
INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name)
    SELECT p.pattern_id, j.value FROM patterns AS p, json_each(p.entity_names) AS j
    WHERE p.entity_names IS NOT NULL AND p.entity_names != '[]';
)sql";

// Existing memories land in namespace 'default' through the column default.
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE memories ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';
CREATE INDEX IF NOT EXISTS idx_memories_namespace ON memories(namespace);
)sql";

// Existing rows start at access_count 0. read_stored_memory later narrows this INTEGER to 32 bits.
constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE memories ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_memories_access_count ON memories(access_count);
)sql";

// Existing memories receive certainty 0.8, domain 'general' and source 'user'. emotional_state
// stays NULL, which is why it is read with an optional getter. The CHECK on id = 1 allows
// learned_weights exactly one row, and INSERT OR IGNORE seeds it from the column defaults. On
// replay the seed is ignored, so tuned weights are kept.
constexpr std::string_view kMigration9 = R"sql(
ALTER TABLE memories ADD COLUMN certainty REAL NOT NULL DEFAULT 0.8;
ALTER TABLE memories ADD COLUMN domain TEXT NOT NULL DEFAULT 'general';
ALTER TABLE memories ADD COLUMN source TEXT NOT NULL DEFAULT 'user';
ALTER TABLE memories ADD COLUMN emotional_state TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_domain ON memories(domain);
CREATE INDEX IF NOT EXISTS idx_memories_source ON memories(source);
CREATE INDEX IF NOT EXISTS idx_memories_emotional_state ON memories(emotional_state);

CREATE TABLE IF NOT EXISTS recall_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    query_text TEXT,
    query_embedding BLOB,
    rid TEXT NOT NULL,
    feedback TEXT NOT NULL,
    score_at_retrieval REAL,
    rank_at_retrieval INTEGER,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_created ON recall_feedback(created_at);

CREATE TABLE IF NOT EXISTS learned_weights (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    w_sim REAL NOT NULL DEFAULT 0.50,
    w_decay REAL NOT NULL DEFAULT 0.20,
    w_recency REAL NOT NULL DEFAULT 0.30,
    gate_tau REAL NOT NULL DEFAULT 0.25,
    alpha_imp REAL NOT NULL DEFAULT 0.80,
    keyword_boost REAL NOT NULL DEFAULT 0.31,
    updated_at REAL,
    feedback_count INTEGER DEFAULT 0,
    generation INTEGER DEFAULT 0
);
INSERT OR IGNORE INTO learned_weights (id) VALUES (1);
)sql";

// Seeds four traits at score 0.5 and confidence 0. INSERT OR IGNORE keyed on trait_name leaves
// traits that were already updated untouched on replay.
constexpr std::string_view kMigration10 = R"sql(
CREATE TABLE IF NOT EXISTS personality_traits (
    trait_name TEXT PRIMARY KEY,
    score REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.0,
    sample_count INTEGER NOT NULL DEFAULT 0,
    updated_at REAL NOT NULL DEFAULT 0.0
);
INSERT OR IGNORE INTO personality_traits (trait_name, score, confidence, sample_count, updated_at) VALUES
    ('warmth', 0.5, 0.0, 0, 0.0),
    ('depth', 0.5, 0.0, 0, 0.0),
    ('energy', 0.5, 0.0, 0, 0.0),
    ('attentiveness', 0.5, 0.0, 0, 0.0);
)sql";

// Adds a node and edge store with integer node ids. An edge is keyed by (src_id, dst_id, kind), so
// an ordered pair carries at most one edge of each kind. Both tables carry a tombstoned flag
// defaulting to 0, and hlc and origin_actor are nullable here. cognitive_node_hwm holds one row
// per kind, keyed by kind.
constexpr std::string_view kMigration11 = R"sql(
CREATE TABLE IF NOT EXISTS cognitive_nodes (
    node_id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    label TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    activation REAL NOT NULL DEFAULT 0.0,
    salience REAL NOT NULL DEFAULT 0.5,
    persistence REAL NOT NULL DEFAULT 0.5,
    valence REAL NOT NULL DEFAULT 0.0,
    urgency REAL NOT NULL DEFAULT 0.0,
    novelty REAL NOT NULL DEFAULT 1.0,
    volatility REAL NOT NULL DEFAULT 0.1,
    provenance TEXT NOT NULL DEFAULT 'observed',
    evidence_count INTEGER NOT NULL DEFAULT 1,
    last_updated_ms INTEGER NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT
);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_kind ON cognitive_nodes(kind);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_activation ON cognitive_nodes(activation);
CREATE INDEX IF NOT EXISTS idx_cognitive_nodes_urgency ON cognitive_nodes(urgency);

CREATE TABLE IF NOT EXISTS cognitive_edges (
    src_id INTEGER NOT NULL,
    dst_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 0.5,
    confidence REAL NOT NULL DEFAULT 0.5,
    observation_count INTEGER NOT NULL DEFAULT 1,
    created_at_ms INTEGER NOT NULL,
    last_confirmed_ms INTEGER NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    hlc BLOB,
    origin_actor TEXT,
    PRIMARY KEY (src_id, dst_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_dst ON cognitive_edges(dst_id);
CREATE INDEX IF NOT EXISTS idx_cognitive_edges_kind ON cognitive_edges(kind);

CREATE TABLE IF NOT EXISTS cognitive_node_hwm (
    kind TEXT PRIMARY KEY,
    high_water_mark INTEGER NOT NULL DEFAULT 0
);
)sql";

// The partial unique index lets each (namespace, client_id) have at most one session with status
// 'active', while ended sessions are unlimited. For example, inserting a second active session for
// the same client fails. The three new memories columns are nullable, and the due_at index only
// covers rows where due_at is set.
constexpr std::string_view kMigration12 = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    session_id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL DEFAULT 'default',
    client_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    started_at REAL NOT NULL,
    ended_at REAL,
    summary TEXT,
    avg_valence REAL,
    memory_count INTEGER NOT NULL DEFAULT 0,
    topics TEXT NOT NULL DEFAULT '[]',
    metadata TEXT NOT NULL DEFAULT '{}',
    hlc BLOB,
    origin_actor TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_one_active ON sessions(namespace, client_id) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_sessions_client_started ON sessions(namespace, client_id, started_at DESC);

ALTER TABLE memories ADD COLUMN session_id TEXT;
ALTER TABLE memories ADD COLUMN due_at REAL;
ALTER TABLE memories ADD COLUMN temporal_kind TEXT;
CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(namespace, session_id);
CREATE INDEX IF NOT EXISTS idx_memories_due_at ON memories(namespace, due_at) WHERE due_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memories_last_access ON memories(last_access);
)sql";

// A category name is unique, and a member's normalized token is unique within its category. The
// CHECK keeps confidence within 0 to 1, so an insert with 1.2 is refused.
constexpr std::string_view kMigration13 = R"sql(
CREATE TABLE IF NOT EXISTS substitution_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    conflict_mode TEXT NOT NULL DEFAULT 'exclusive',
    status TEXT NOT NULL DEFAULT 'active',
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS substitution_members (
    id TEXT PRIMARY KEY,
    category_id TEXT NOT NULL REFERENCES substitution_categories(id),
    token_normalized TEXT NOT NULL,
    token_display TEXT NOT NULL,
    confidence REAL NOT NULL CHECK (confidence >= 0.0 AND confidence <= 1.0),
    source TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    context_hint TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL,
    UNIQUE(category_id, token_normalized)
);
CREATE INDEX IF NOT EXISTS idx_sub_members_token ON substitution_members(token_normalized);
CREATE INDEX IF NOT EXISTS idx_sub_members_category ON substitution_members(category_id);
CREATE INDEX IF NOT EXISTS idx_sub_members_source_status ON substitution_members(source, status);
CREATE INDEX IF NOT EXISTS idx_sub_categories_name ON substitution_categories(name);
)sql";

// At this version the relation table is still `edges`, keyed by `edge_id`.
constexpr std::string_view kMigration14 = R"sql(
ALTER TABLE edges ADD COLUMN polarity INTEGER NOT NULL DEFAULT 1;
ALTER TABLE edges ADD COLUMN modality TEXT NOT NULL DEFAULT 'asserted';
ALTER TABLE edges ADD COLUMN valid_from REAL;
ALTER TABLE edges ADD COLUMN valid_to REAL;
ALTER TABLE edges ADD COLUMN extractor TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE edges ADD COLUMN extractor_version TEXT;
ALTER TABLE edges ADD COLUMN confidence_band TEXT NOT NULL DEFAULT 'medium';
ALTER TABLE edges ADD COLUMN source_memory_rid TEXT;
ALTER TABLE edges ADD COLUMN span_start INTEGER;
ALTER TABLE edges ADD COLUMN span_end INTEGER;
ALTER TABLE edges ADD COLUMN namespace TEXT NOT NULL DEFAULT 'default';

CREATE TABLE IF NOT EXISTS entity_aliases (
    alias TEXT NOT NULL,
    canonical_name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    source TEXT NOT NULL DEFAULT 'explicit',
    created_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (alias, namespace)
);
CREATE INDEX IF NOT EXISTS idx_alias_canonical ON entity_aliases(canonical_name, namespace);
)sql";

// Policies are keyed by (relation_type, namespace). The twelve seeded rows all use namespace '*',
// and uniqueness_scope defaults to the JSON text '["dst"]'. INSERT OR IGNORE keeps any edited row
// on replay.
constexpr std::string_view kMigration15 = R"sql(
CREATE TABLE IF NOT EXISTS relation_policies (
    relation_type TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT '*',
    uniqueness_scope TEXT NOT NULL DEFAULT '["dst"]',
    overlap_allowed INTEGER NOT NULL DEFAULT 0,
    temporal_required INTEGER NOT NULL DEFAULT 0,
    missing_time_severity TEXT NOT NULL DEFAULT 'medium',
    qualifier_exceptions TEXT,
    PRIMARY KEY (relation_type, namespace)
);
INSERT OR IGNORE INTO relation_policies (relation_type, namespace, overlap_allowed, temporal_required, missing_time_severity) VALUES
    ('ceo_of', '*', 0, 1, 'medium'),
    ('cto_of', '*', 0, 1, 'medium'),
    ('cfo_of', '*', 0, 1, 'medium'),
    ('founded', '*', 1, 0, 'low'),
    ('leads', '*', 0, 1, 'medium'),
    ('works_at', '*', 1, 0, 'low'),
    ('born_in', '*', 0, 0, 'high'),
    ('headquartered_in', '*', 0, 0, 'high'),
    ('married_to', '*', 0, 1, 'medium'),
    ('acquired', '*', 0, 0, 'high'),
    ('subsidiary_of', '*', 0, 0, 'high'),
    ('speaks', '*', 1, 0, 'low');
)sql";

// Renames the table `edges` to `claims` and edge_id to claim_id. It then creates a view named
// `edges` that re-exposes the old column names, so reads of edges.edge_id keep working. Replaying
// this step fails because `edges` is a view by then, which is why already_applied skips it once a
// `claims` table exists.
constexpr std::string_view kMigration16 = R"sql(
ALTER TABLE edges RENAME TO claims;
ALTER TABLE claims RENAME COLUMN edge_id TO claim_id;
CREATE VIEW IF NOT EXISTS edges AS
    SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned,
           polarity, modality, valid_from, valid_to, extractor, extractor_version,
           confidence_band, source_memory_rid, span_start, span_end, namespace
    FROM claims;
)sql";

// The old table had no uniqueness rule, so it may hold several rows of one
// (src, dst, rel_type, extractor, polarity, namespace). Copying them all would
// fail the new rule on every open; one row per key moves over instead: a live
// row before a tombstoned one, then the most recent.
constexpr std::string_view kMigration17 = R"sql(
DROP VIEW IF EXISTS edges;
CREATE TABLE claims_new (
    claim_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    dst TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at REAL NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    polarity INTEGER NOT NULL DEFAULT 1,
    modality TEXT NOT NULL DEFAULT 'asserted',
    valid_from REAL,
    valid_to REAL,
    extractor TEXT NOT NULL DEFAULT 'manual',
    extractor_version TEXT,
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source_memory_rid TEXT,
    span_start INTEGER,
    span_end INTEGER,
    namespace TEXT NOT NULL DEFAULT 'default',
    UNIQUE(src, dst, rel_type, extractor, polarity, namespace)
);
INSERT INTO claims_new (claim_id, src, dst, rel_type, weight, created_at, tombstoned,
                        polarity, modality, valid_from, valid_to, extractor, extractor_version,
                        confidence_band, source_memory_rid, span_start, span_end, namespace)
    SELECT claim_id, src, dst, rel_type, weight, created_at, tombstoned,
           polarity, modality, valid_from, valid_to, extractor, extractor_version,
           confidence_band, source_memory_rid, span_start, span_end, namespace
    FROM (SELECT *, row_number() OVER (
                        PARTITION BY src, dst, rel_type, extractor, polarity, namespace
                        ORDER BY tombstoned ASC, created_at DESC, rowid DESC) AS key_rank
          FROM claims)
    WHERE key_rank = 1;
DROP TABLE claims;
ALTER TABLE claims_new RENAME TO claims;
CREATE INDEX IF NOT EXISTS idx_claims_src ON claims(src);
CREATE INDEX IF NOT EXISTS idx_claims_dst ON claims(dst);
CREATE INDEX IF NOT EXISTS idx_claims_rel ON claims(rel_type);
CREATE VIEW IF NOT EXISTS edges AS
    SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned,
           polarity, modality, valid_from, valid_to, extractor, extractor_version,
           confidence_band, source_memory_rid, span_start, span_end, namespace
    FROM claims;
)sql";

// Adds the proposition, variable, state, rule and scenario tables and links claims to
// propositions. The backfill makes one proposition per distinct (src, rel_type, dst, namespace)
// among live claims. Its id is 16 random bytes as 32 lowercase hex characters, and created_at is
// the current Unix time in seconds. Each live claim without a link then gets the id of its
// matching proposition. Polarity and extractor are not part of the key, so a positive and a
// negative claim on one triple share a proposition. Tombstoned claims keep NULL. On replay the
// UNIQUE key ignores repeats and the UPDATE only touches NULL links.
constexpr std::string_view kMigration18 = R"sql(
CREATE TABLE IF NOT EXISTS propositions (
    proposition_id TEXT PRIMARY KEY,
    src TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    dst TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    created_at REAL NOT NULL,
    UNIQUE(src, rel_type, dst, namespace)
);
CREATE INDEX IF NOT EXISTS idx_propositions_src ON propositions(src);
CREATE INDEX IF NOT EXISTS idx_propositions_dst ON propositions(dst);
CREATE INDEX IF NOT EXISTS idx_propositions_rel ON propositions(rel_type);

CREATE TABLE IF NOT EXISTS variables (
    variable_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL DEFAULT 'default',
    value_space TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_dims TEXT NOT NULL DEFAULT '[]',
    manipulable INTEGER NOT NULL DEFAULT 0,
    actionability TEXT,
    created_at REAL NOT NULL,
    UNIQUE(name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_variables_ns ON variables(namespace);
CREATE INDEX IF NOT EXISTS idx_variables_scope ON variables(scope);

CREATE TABLE IF NOT EXISTS state_assertions (
    state_id TEXT PRIMARY KEY,
    variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    value TEXT NOT NULL,
    valid_from REAL NOT NULL,
    valid_to REAL,
    context_values TEXT NOT NULL DEFAULT '{}',
    confidence_band TEXT NOT NULL DEFAULT 'medium',
    source TEXT NOT NULL,
    source_memory_rid TEXT,
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_state_var ON state_assertions(variable_id);
CREATE INDEX IF NOT EXISTS idx_state_valid ON state_assertions(valid_from, valid_to);
CREATE INDEX IF NOT EXISTS idx_state_ns ON state_assertions(namespace);

CREATE TABLE IF NOT EXISTS rule_edges (
    rule_id TEXT PRIMARY KEY,
    parent_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    child_variable_id TEXT NOT NULL REFERENCES variables(variable_id),
    edge_type TEXT NOT NULL CHECK (edge_type IN ('causal_promotes', 'causal_inhibits', 'requires')),
    direction_confidence TEXT NOT NULL,
    lag_min_seconds REAL,
    lag_max_seconds REAL,
    persistence TEXT NOT NULL,
    scope TEXT NOT NULL,
    context_qualifier TEXT,
    source TEXT NOT NULL,
    source_evidence_rids TEXT NOT NULL DEFAULT '[]',
    namespace TEXT NOT NULL,
    tombstoned INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rule_parent ON rule_edges(parent_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_child ON rule_edges(child_variable_id);
CREATE INDEX IF NOT EXISTS idx_rule_type ON rule_edges(edge_type);

CREATE TABLE IF NOT EXISTS scenario_specs (
    spec_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    namespace TEXT NOT NULL,
    assumptions TEXT NOT NULL,
    created_by TEXT,
    engine_version TEXT,
    created_at REAL NOT NULL,
    UNIQUE(name, namespace)
);
CREATE INDEX IF NOT EXISTS idx_scenario_ns ON scenario_specs(namespace);

ALTER TABLE claims ADD COLUMN proposition_id TEXT;
CREATE INDEX IF NOT EXISTS idx_claims_proposition ON claims(proposition_id);

INSERT OR IGNORE INTO propositions (proposition_id, src, rel_type, dst, namespace, created_at)
    SELECT lower(hex(randomblob(16))), src, rel_type, dst, namespace, strftime('%s','now') * 1.0
    FROM claims
    WHERE tombstoned = 0
    GROUP BY src, rel_type, dst, namespace;
UPDATE claims SET proposition_id = (
        SELECT p.proposition_id FROM propositions AS p
        WHERE p.src = claims.src AND p.rel_type = claims.rel_type
          AND p.dst = claims.dst AND p.namespace = claims.namespace)
    WHERE proposition_id IS NULL AND tombstoned = 0;
)sql";

// mobility_state holds timestamped snapshots keyed by (proposition_id, regime, snapshot_ts).
// actor_profile limits actor_type to six values, and compression_artifact limits status to four.
// The four new claims columns carry defaults, so existing claims read as regime 'default', not
// self-generated, lineage '[]' and modality 'text'.
constexpr std::string_view kMigration19 = R"sql(
CREATE TABLE IF NOT EXISTS mobility_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    snapshot_ts REAL NOT NULL,
    support_mass REAL,
    attack_mass REAL,
    source_diversity REAL,
    effective_independence REAL,
    temporal_coherence REAL,
    transportability REAL,
    mutability REAL,
    load_bearingness REAL,
    modality_consilience REAL,
    self_gen_local REAL,
    self_gen_ancestral REAL,
    contamination_risk REAL,
    novelty_isolation REAL,
    tier_write_components TEXT NOT NULL DEFAULT '[]',
    tier_read_components TEXT NOT NULL DEFAULT '[]',
    tier_bg_components TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (proposition_id, regime, snapshot_ts)
);
CREATE INDEX IF NOT EXISTS idx_mobility_prop ON mobility_state(proposition_id);
CREATE INDEX IF NOT EXISTS idx_mobility_regime ON mobility_state(regime);

CREATE TABLE IF NOT EXISTS actor_profile (
    actor_id TEXT NOT NULL,
    actor_type TEXT NOT NULL,
    regime TEXT NOT NULL DEFAULT 'default',
    corroboration_rate REAL,
    contradiction_hazard REAL,
    independence_contribution REAL,
    latency_p50_ms REAL,
    latency_p99_ms REAL,
    repairability REAL,
    bias_signature TEXT,
    value_alignment_risk REAL,
    last_updated REAL NOT NULL,
    update_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (actor_id, regime),
    CHECK (actor_type IN ('source', 'extractor', 'summarizer', 'cognitive_move', 'self_mode', 'agent'))
);
CREATE INDEX IF NOT EXISTS idx_actor_type ON actor_profile(actor_type);
CREATE INDEX IF NOT EXISTS idx_actor_updated ON actor_profile(last_updated);

CREATE TABLE IF NOT EXISTS compression_artifact (
    artifact_id TEXT PRIMARY KEY,
    source_span_json TEXT NOT NULL,
    abstraction_operator TEXT NOT NULL,
    operator_version TEXT,
    known_omissions TEXT NOT NULL DEFAULT '[]',
    uncertainty_distortion REAL,
    dependency_impact REAL,
    reversibility_pointer TEXT NOT NULL,
    compression_drift_score REAL NOT NULL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT 'active',
    namespace TEXT NOT NULL,
    created_at REAL NOT NULL,
    last_drift_check_at REAL,
    CHECK (status IN ('active', 'demoted', 'expired', 'rebuilding'))
);
CREATE INDEX IF NOT EXISTS idx_compression_ns ON compression_artifact(namespace);
CREATE INDEX IF NOT EXISTS idx_compression_status ON compression_artifact(status);

ALTER TABLE claims ADD COLUMN regime_tag TEXT NOT NULL DEFAULT 'default';
ALTER TABLE claims ADD COLUMN self_generated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE claims ADD COLUMN source_lineage TEXT NOT NULL DEFAULT '[]';
ALTER TABLE claims ADD COLUMN modality_signal TEXT NOT NULL DEFAULT 'text';
)sql";

// Existing snapshots receive formula_version 1, an empty content_hash, live_claim_count 0,
// computed_at 0 and state_status 'stale_formula'.
constexpr std::string_view kMigration20 = R"sql(
ALTER TABLE mobility_state ADD COLUMN formula_version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE mobility_state ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE mobility_state ADD COLUMN live_claim_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mobility_state ADD COLUMN state_status TEXT NOT NULL DEFAULT 'stale_formula';
ALTER TABLE mobility_state ADD COLUMN computed_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_mobility_status ON mobility_state(state_status);
)sql";

// Unlike mobility_state, contest_state has no timestamp in its key, so it keeps one row per
// (proposition_id, regime). Its CHECK limits state_status to 'fresh', 'recomputing', 'failed' and
// 'stale_formula'.
constexpr std::string_view kMigration21 = R"sql(
CREATE TABLE IF NOT EXISTS contest_state (
    proposition_id TEXT NOT NULL REFERENCES propositions(proposition_id),
    regime TEXT NOT NULL DEFAULT 'default',
    support_mass REAL NOT NULL DEFAULT 0.0,
    attack_mass REAL NOT NULL DEFAULT 0.0,
    support_effective_independence REAL NOT NULL DEFAULT 0.0,
    attack_effective_independence REAL NOT NULL DEFAULT 0.0,
    support_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    attack_distinct_source_count INTEGER NOT NULL DEFAULT 0,
    same_source_opposite_polarity_count INTEGER NOT NULL DEFAULT 0,
    same_artifact_extractor_polarity_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_overlap_conflict_count INTEGER NOT NULL DEFAULT 0,
    temporal_separable_opposition_count INTEGER NOT NULL DEFAULT 0,
    referent_schema_heterogeneity_count INTEGER NOT NULL DEFAULT 0,
    heuristic_flags INTEGER NOT NULL DEFAULT 0,
    derivation_version INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL DEFAULT '',
    live_claim_count INTEGER NOT NULL DEFAULT 0,
    state_status TEXT NOT NULL DEFAULT 'stale_formula' CHECK (state_status IN ('fresh', 'recomputing', 'failed', 'stale_formula')),
    computed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (proposition_id, regime)
);
CREATE INDEX IF NOT EXISTS idx_contest_flags ON contest_state(heuristic_flags);
CREATE INDEX IF NOT EXISTS idx_contest_status ON contest_state(state_status);
)sql";

// Adds move events with their input, output and side-effect edge tables, plus registries and
// profiles. The edge keys include the role or effect kind, so one claim can appear in a move under
// several roles. The CHECK clauses fix the allowed words for observability, outcomes, statuses,
// discovery routes, rule kinds and provenance, and posthoc_outcome may also be NULL.
constexpr std::string_view kMigration22 = R"sql(
CREATE TABLE IF NOT EXISTS move_events (
    move_id TEXT PRIMARY KEY,
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    context_regime TEXT NOT NULL DEFAULT 'default',
    observability TEXT NOT NULL CHECK (observability IN ('observed', 'self_reported', 'inferred')),
    inference_confidence REAL,
    inference_basis_json TEXT,
    dependencies_json TEXT NOT NULL DEFAULT '[]',
    cost_tokens INTEGER,
    cost_latency_ms INTEGER,
    cost_memory_reads INTEGER,
    yield_json TEXT NOT NULL DEFAULT '{}',
    posthoc_outcome TEXT CHECK (posthoc_outcome IS NULL OR posthoc_outcome IN ('corroborated', 'retracted', 'harmful_side_effect')),
    posthoc_recorded_at REAL,
    expected_evaluation_horizon_ms INTEGER,
    mobility_state_hash_at_move TEXT,
    contest_state_hash_at_move TEXT,
    created_at REAL NOT NULL,
    hlc BLOB NOT NULL,
    origin_actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_move_type_time ON move_events(move_type, created_at);
CREATE INDEX IF NOT EXISTS idx_move_actor_time ON move_events(actor_id, created_at);
CREATE INDEX IF NOT EXISTS idx_move_regime_time ON move_events(context_regime, created_at);

CREATE TABLE IF NOT EXISTS move_input_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    input_role TEXT NOT NULL DEFAULT 'input',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, input_role)
);
CREATE INDEX IF NOT EXISTS idx_move_input_claim ON move_input_edge(claim_id);

CREATE TABLE IF NOT EXISTS move_output_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    output_role TEXT NOT NULL DEFAULT 'output',
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (move_id, claim_id, output_role)
);
CREATE INDEX IF NOT EXISTS idx_move_output_claim ON move_output_edge(claim_id);

CREATE TABLE IF NOT EXISTS move_side_effect_edge (
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    claim_id TEXT NOT NULL,
    effect_kind TEXT NOT NULL,
    PRIMARY KEY (move_id, claim_id, effect_kind)
);
CREATE INDEX IF NOT EXISTS idx_move_side_effect_claim ON move_side_effect_edge(claim_id);

CREATE TABLE IF NOT EXISTS move_correction_event (
    correction_id TEXT PRIMARY KEY,
    original_move_id TEXT NOT NULL REFERENCES move_events(move_id),
    corrected_move_type TEXT,
    corrected_operator_version TEXT,
    corrected_context_regime TEXT,
    correction_reason TEXT NOT NULL,
    corrected_by_actor_id TEXT NOT NULL,
    corrected_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_correction_original ON move_correction_event(original_move_id);

CREATE TABLE IF NOT EXISTS move_adversarial_instance (
    instance_id TEXT PRIMARY KEY,
    move_id TEXT NOT NULL REFERENCES move_events(move_id),
    status TEXT NOT NULL CHECK (status IN ('candidate', 'confirmed', 'rejected')),
    discovered_via TEXT NOT NULL CHECK (discovered_via IN ('contradiction', 'retraction', 'calibration_signal', 'human_audit')),
    traced_root_cause TEXT,
    generalized_lesson TEXT,
    lesson_scope_json TEXT,
    curation_actor_id TEXT,
    discovered_at REAL NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_adv_move ON move_adversarial_instance(move_id);
CREATE INDEX IF NOT EXISTS idx_adv_status ON move_adversarial_instance(status);
CREATE INDEX IF NOT EXISTS idx_adv_discovered_via ON move_adversarial_instance(discovered_via);

CREATE TABLE IF NOT EXISTS move_type_registry (
    move_type TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated')),
    description TEXT,
    introduced_at REAL NOT NULL,
    deprecated_at REAL,
    default_expected_evaluation_horizon_ms INTEGER
);

CREATE TABLE IF NOT EXISTS inference_basis_registry (
    basis_type TEXT PRIMARY KEY,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated'))
);

CREATE TABLE IF NOT EXISTS move_composition_rule (
    rule_id TEXT PRIMARY KEY,
    left_move_type TEXT NOT NULL,
    right_move_type TEXT NOT NULL,
    left_operator_version TEXT,
    right_operator_version TEXT,
    context_regime TEXT,
    rule_kind TEXT NOT NULL CHECK (rule_kind IN ('commutative', 'non_commutative', 'idempotent', 'precondition_violation', 'approx_identity')),
    precondition_json TEXT,
    evidence_basis_json TEXT,
    provenance TEXT NOT NULL CHECK (provenance IN ('empirical', 'user_declared', 'inferred')),
    confidence REAL NOT NULL DEFAULT 0.5,
    created_at REAL NOT NULL,
    superseded_at REAL
);
CREATE INDEX IF NOT EXISTS idx_comp_rule_types ON move_composition_rule(left_move_type, right_move_type);
CREATE INDEX IF NOT EXISTS idx_comp_rule_regime ON move_composition_rule(context_regime);

CREATE TABLE IF NOT EXISTS move_type_profile (
    move_type TEXT NOT NULL,
    operator_version TEXT NOT NULL,
    context_regime TEXT NOT NULL,
    uses_count INTEGER NOT NULL DEFAULT 0,
    resolved_count INTEGER NOT NULL DEFAULT 0,
    corroborated_count INTEGER NOT NULL DEFAULT 0,
    retracted_count INTEGER NOT NULL DEFAULT 0,
    harmful_side_effect_count INTEGER NOT NULL DEFAULT 0,
    contradiction_introduction_rate REAL,
    avg_mobility_shift REAL,
    predictive_gain_avg REAL,
    calibration_gain_avg REAL,
    last_updated REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (move_type, operator_version, context_regime)
);
)sql";

// The partial index covers only oplog rows with applied = 0. Rows that existed before step 1
// received applied 1 from its default, so they stay out of it.
constexpr std::string_view kMigration23 = R"sql(
ALTER TABLE oplog ADD COLUMN embedding BLOB;
CREATE INDEX IF NOT EXISTS idx_oplog_pending ON oplog(applied) WHERE applied = 0;
)sql";

// Converts created_at seconds into integer microseconds, truncating toward zero: 12.5 becomes
// 12500000 and 0.0000019 becomes 1. The WHERE clause limits the backfill to rows still at 0, so a
// replay rewrites none that were set. The embedding_model index only covers rows where a model is
// recorded.
constexpr std::string_view kMigration24 = R"sql(
ALTER TABLE memories ADD COLUMN tombstone_reason TEXT;
ALTER TABLE memories ADD COLUMN created_at_unix_micros INTEGER NOT NULL DEFAULT 0;
ALTER TABLE memories ADD COLUMN embedding_model TEXT;
UPDATE memories SET created_at_unix_micros = CAST(created_at * 1000000 AS INTEGER) WHERE created_at_unix_micros = 0;
CREATE INDEX IF NOT EXISTS idx_memories_created_at_micros ON memories(created_at_unix_micros);
CREATE INDEX IF NOT EXISTS idx_memories_embedding_model ON memories(embedding_model) WHERE embedding_model IS NOT NULL;
)sql";

// Target name attached to the debug events of skipped replay statements.
constexpr std::string_view kLogTarget = "quorbindb::engine";

// True when the piece holds nothing SQLite would run: white space, comments
// and stray semicolons only.
bool is_blank_sql(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    // A stray ';' counts as blank, so a piece holding only ";" or "\n;" is skipped.
    if (c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Cuts the text where SQLite ends a statement. sqlite3_complete applies
// SQLite's own rule (string literals, quoted identifiers, comments and trigger
// bodies hide a ";"). The tail pointer of sqlite3_prepare_v2 cannot serve:
// after a failed prepare it points into the middle of the failed statement,
// and failed statements are exactly the ones a replay has to step over.
std::vector<std::string_view> split_statements(std::string_view sql) {
  std::vector<std::string_view> pieces;
  // sqlite3_complete takes a NUL-terminated string, so each candidate is copied into a std::string
  // before it is tested.
  std::string candidate;
  size_t start = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != ';') continue;
    candidate.assign(sql.substr(start, i + 1 - start));
    // Every ';' is a possible cut, but a cut is made only when the text since the last cut forms
    // complete statements. In step 6's memories_fts_insert, the ';' after the inner INSERT does
    // not complete the CREATE TRIGGER, so the cut waits for the ';' after END.
    if (sqlite3_complete(candidate.c_str())) {
      pieces.push_back(sql.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // Text after the last complete statement becomes a final piece, normally just a newline, which
  // is_blank_sql drops later. The pieces are views into sql and stay valid only while it does.
  if (start < sql.size()) pieces.push_back(sql.substr(start));
  return pieces;
}

bool is_replay_error(const std::string& display) {
  // The error is recognized only by its display text. Re-adding a column, such as storage_tier
  // from step 5, yields a "duplicate column name" message and is skipped. Any error whose text
  // contains neither phrase stops the step.
  return display.find("duplicate column name") != std::string::npos ||
         display.find("already exists") != std::string::npos;
}

Result<bool> table_exists(sqlite::Connection& conn, std::string_view name) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  QDB_TRY(stmt.bind(1, name));
  return stmt.step();
}

// True when `claims` carries the uniqueness rule that step 17 gives it.
Result<bool> claims_has_unique_rule(sqlite::Connection& conn) {
  // The six columns of step 17's UNIQUE clause. A set is used so that their order in the index
  // does not matter.
  static const std::set<std::string> kRule = {"src",       "dst",      "rel_type",
                                              "extractor", "polarity", "namespace"};
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT il.name, ii.name FROM pragma_index_list('claims') AS il, "
                          "pragma_index_info(il.name) AS ii "
                          "WHERE il.\"unique\" = 1 AND il.origin = 'u'"));
  std::map<std::string, std::set<std::string>> columns_by_index;
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    // Each row gives one column of one index, so the columns are grouped by index name before any
    // comparison.
    columns_by_index[stmt.column_text(0)].insert(stmt.column_text(1));
  }
  // Only an exact match counts. An index on five of the six columns, or on all six plus another,
  // does not count.
  return std::any_of(columns_by_index.begin(), columns_by_index.end(),
                     [](const auto& entry) { return entry.second == kRule; });
}

// Steps 14 to 17 turn the table `edges` into `claims` with its unique rule.
// Replaying them on a file that already went through them fails (`edges` is a
// view by then) or, for step 17, rebuilds `claims` and drops every column
// added after it. A file whose stored version understates its schema (an
// unparsable version counts as 0) would otherwise be refused by every open.
Result<bool> already_applied(sqlite::Connection& conn, int32_t version) {
  // Steps outside 14 to 17 are never skipped here; any repeat they cause is left to
  // run_migration_idempotent.
  if (version < 14 || version > 17) return false;
  QDB_ASSIGN(bool has_claims, table_exists(conn, "claims"));
  // Without a `claims` table the file has not reached step 16, so steps 14 to 17 run normally.
  if (!has_claims) return false;
  // For steps 14 to 16, the presence of `claims` is enough to skip. Step 17 also needs the unique
  // rule, because a file that stopped after step 16 has `claims` without it. For example, a file
  // stored at version 0 that already has the rule replays steps 1 to 13 with repeats skipped,
  // skips 14 to 17, and replays 18 onward.
  if (version < 17) return true;
  return claims_has_unique_rule(conn);
}

Status write_schema_version(sqlite::Connection& conn, int32_t version) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)"));
  QDB_TRY(stmt.bind(1, std::to_string(version)));
  QDB_TRY(stmt.execute());
  return ok_status();
}

Status apply_step(sqlite::Connection& conn, const Migration& step) {
  // A skipped step still advances the stored version, so the next open starts past it.
  QDB_ASSIGN(bool skip, already_applied(conn, step.version));
  if (!skip) QDB_TRY(run_migration_idempotent(conn, step.sql));
  // Step v records v + 1, so finishing step 24 stores 25.
  return write_schema_version(conn, step.version + 1);
}

// One step inside a savepoint: all of it lands, or none of it.
Status run_step(sqlite::Connection& conn, const Migration& step) {
  QDB_ASSIGN(sqlite::WriteSavepoint savepoint,
             sqlite::WriteSavepoint::begin(conn, "quorbindb_migration"));
  Status status = apply_step(conn, step);
  if (status.ok()) status = savepoint.release();
  // Rollback also runs when release itself fails. The rollback's own result is dropped so that the
  // caller sees the first error.
  if (!status.ok()) (void)savepoint.rollback();
  return status;
}

}  // namespace

// Each step takes a file from its version v to v + 1. Entries are in ascending order with each
// version once, and run_migrations relies on that array order.
const std::array<Migration, 24> MIGRATIONS = {{
    {1, kMigration1},   {2, kMigration2},   {3, kMigration3},   {4, kMigration4},
    {5, kMigration5},   {6, kMigration6},   {7, kMigration7},   {8, kMigration8},
    {9, kMigration9},   {10, kMigration10}, {11, kMigration11}, {12, kMigration12},
    {13, kMigration13}, {14, kMigration14}, {15, kMigration15}, {16, kMigration16},
    {17, kMigration17}, {18, kMigration18}, {19, kMigration19}, {20, kMigration20},
    {21, kMigration21}, {22, kMigration22}, {23, kMigration23}, {24, kMigration24},
}};

Status run_migration_idempotent(sqlite::Connection& conn, std::string_view sql) {
  for (std::string_view piece : split_statements(sql)) {
    // Trimming removes the whitespace around each piece before the blank check and before it is
    // prepared.
    const std::string_view statement = unicode::trim(piece);
    if (is_blank_sql(statement)) continue;
    // The macros inside the lambda return into status instead of leaving run_migration_idempotent,
    // so the error can be examined before deciding to continue.
    Status status = [&]() -> Status {
      QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(statement));
      QDB_TRY(stmt.execute());
      return ok_status();
    }();
    if (status.ok()) continue;
    const std::string display = status.error().display();
    // Statements earlier in the same text have already executed when a real error returns here;
    // under run_step, its savepoint undoes them.
    if (!is_replay_error(display)) return status;
    log::debug(std::string(kLogTarget),
               "migration: skipping already-applied statement (idempotent replay)",
               {{"statement", std::string(statement)}, {"error", display}});
  }
  return ok_status();
}

Result<int32_t> run_migrations(sqlite::Connection& conn, int32_t stored_version) {
  for (const Migration& step : MIGRATIONS) {
    // Steps below the stored version are skipped. A file stored at 22 runs steps 22, 23 and 24 and
    // records 23, 24 and 25 in turn. A stored version above every step runs nothing.
    if (step.version < stored_version) continue;
    // The first failing step ends the loop with its error, and later steps are not attempted.
    // Steps before it have already been released.
    QDB_TRY(run_step(conn, step));
  }
  // The larger of the two is returned, so a file stored at a higher version than
  // kCurrentSchemaVersion is reported as it stands rather than lowered.
  return std::max(stored_version, kCurrentSchemaVersion);
}

}  // namespace quorbindb::migrations
