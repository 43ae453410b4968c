// Conversions between Python values and the engine's values: JSON values in
// both directions, and the dicts (fixed key order) of engine records.
#pragma once

#include <optional>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/platform/json.h"
#include "python/pyglue/convert.h"

namespace quorbindb::py_types {

// Any Python object to a JSON value: None, bool (numpy bools too), integers
// (signed 64-bit; larger ones through float), floats (NaN and infinities give
// null), str, lists and dicts (str keys only) recursively, and the str() text
// of anything else. nullopt with a Python exception set on failure; a
// self-containing list or dict raises RecursionError.
std::optional<json::Value> py_to_json(PyObject* value);

// A JSON value to a new Python object; objects become dicts in key order.
pyglue::Ref json_to_py(const json::Value& value);

// The stats dict: fifteen ints in the order of EngineStats.
pyglue::Ref stats_to_dict(const EngineStats& stats);

// Dicts of engine records. Keys are inserted in a fixed order that callers
// rely on (they iterate the dicts); JSON fields go through json_to_py, so
// their object keys come out sorted. Each returns an empty Ref with the
// exception set when the interpreter cannot allocate.

// rid, type, text, created_at, importance, valence, half_life, last_access,
// access_count, consolidation_status, storage_tier, consolidated_into,
// metadata, namespace, certainty, domain, source, emotional_state.
pyglue::Ref memory_to_dict(const Memory& memory);
// rid, type, text, created_at, importance, valence, score, scores,
// why_retrieved, metadata, namespace, certainty, domain, source,
// emotional_state; "scores" holds the five inputs, valence_multiplier and the
// five weighted contributions.
pyglue::Ref recall_result_to_dict(const RecallResult& result);
// results (recall-result dicts), confidence, certainty_reasons,
// retrieval_summary (top_similarity, score_spread, sources_used,
// candidate_count), hints (dicts of hint_type, suggestion, related_entities).
pyglue::Ref recall_response_to_dict(const RecallResponse& response);
// edge_id, src, dst, rel_type, weight.
pyglue::Ref edge_to_dict(const Edge& edge);
// name, entity_type, first_seen, last_seen, mention_count.
pyglue::Ref entity_to_dict(const Entity& entity);
// session_id, namespace, client_id, status, started_at, ended_at, summary,
// avg_valence, memory_count, topics, metadata.
pyglue::Ref session_to_dict(const Session& session);
// session_id, duration_secs, memory_count, avg_valence, topics.
pyglue::Ref session_summary_to_dict(const SessionSummary& summary);
// rid, text, type, original_importance, current_score, days_since_access.
pyglue::Ref decayed_to_dict(const DecayedMemory& memory);
// entity, entity_type, mention_count, session_count, domains (dicts of
// domain, count), avg_valence, valence_trend, dominant_emotion,
// interaction_frequency, last_mentioned_at, first_seen, window_days.
pyglue::Ref entity_profile_to_dict(const EntityProfile& profile);
// entity, entity_type, sessions_together, memories_mentioning, avg_valence,
// domains_spanning, relationship_types, connection_count, depth_score,
// first_seen, last_seen, interaction_frequency.
pyglue::Ref relationship_depth_to_dict(const RelationshipDepth& depth);
// original_rid, corrected_rid, original_tombstoned.
pyglue::Ref correction_to_dict(const CorrectionResult& result);
// w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, generation.
pyglue::Ref learned_weights_to_dict(const LearnedWeights& weights);
// conflict_id, conflict_type, priority, status, memory_a, memory_b, entity,
// rel_type, detected_at, detected_by, detection_reason, resolved_at,
// resolved_by, strategy, winner_rid, resolution_note.
pyglue::Ref conflict_to_dict(const Conflict& conflict);

// triggers (dicts of trigger_type, reason, urgency, source_rids,
// suggested_action, context), consolidation_count, conflicts_found,
// patterns_new, patterns_updated, expired_triggers, personality_updated,
// duration_ms.
pyglue::Ref think_result_to_dict(const ThinkResult& result);
// trigger_id, trigger_type, urgency, status, reason, suggested_action,
// source_rids, context, created_at, delivered_at, acknowledged_at, acted_at,
// expires_at.
pyglue::Ref persisted_trigger_to_dict(const PersistedTrigger& trigger);
// pattern_id, pattern_type, status, confidence, description, evidence_rids,
// entity_names, context, first_seen, last_confirmed, occurrence_count.
pyglue::Ref pattern_to_dict(const Pattern& pattern);
// trait_name, score, confidence, sample_count, updated_at.
pyglue::Ref personality_trait_to_dict(const PersonalityTrait& trait);
// traits (trait dicts in the profile's order), updated_at.
pyglue::Ref personality_profile_to_dict(const PersonalityProfile& profile);

// conflict_id, old_type, new_type, learned_members (dicts of token,
// category_name, is_new), category_created (str or None).
pyglue::Ref reclassify_result_to_dict(const ReclassifyResult& result);
// id, category_name, token_normalized, token_display, confidence, source, status.
pyglue::Ref substitution_member_to_dict(const SubstitutionMember& member);
// id, name, conflict_mode, status, member_count.
pyglue::Ref substitution_category_to_dict(const SubstitutionCategory& category);

// A new list of convert(item) for each item, in order; the first failure
// ends it (empty Ref, exception set).
template <typename T, typename Convert>
pyglue::Ref list_to_py(const std::vector<T>& items, Convert convert) {
  pyglue::Ref list = pyglue::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    pyglue::Ref item = convert(items[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

// A list of recall_result_to_dict dicts, in order.
inline pyglue::Ref recall_results_to_py(const std::vector<RecallResult>& results) {
  return list_to_py(results, recall_result_to_dict);
}

}  // namespace quorbindb::py_types
