// Held snapshots: pooled texts, node parts shared with the snapshot held beside, and the way
// back to the store's records.

#include <nuv_web/dashboard/held.hpp>

#include <algorithm>

namespace nuv_web::dashboard::state {

namespace {

namespace cs = nuv_core::state;

HeldInputs held_inputs(const std::map<std::string, std::optional<cs::DataVersion>, std::less<>>& inputs,
                       TextPool& pool) {
  HeldInputs held;
  held.reserve(inputs.size());
  for (const auto& [name, version] : inputs) held.emplace_back(pool.intern(name), version);
  return held;
}

// The pool, asked less often: the run id given last is kept, since most nodes of a snapshot (and
// their parents) name one run, and a text the node held beside has at the same place is taken
// from there.
struct Interner {
  TextPool& pool;
  const std::string* last_run = nullptr;

  const std::string* run(const std::string& text) {
    if (last_run == nullptr || *last_run != text) last_run = pool.intern(text);
    return last_run;
  }
  const std::string* text(const std::string& text, const std::string* like) {
    return like != nullptr && *like == text ? like : pool.intern(text);
  }
};

HeldParents held_parents(const std::map<std::string, std::string, std::less<>>& parents, Interner& interner,
                         const HeldParents* like) {
  HeldParents held;
  held.reserve(parents.size());
  std::size_t index = 0;
  for (const auto& [id, run] : parents) {
    const std::string* same = like != nullptr && index < like->size() ? (*like)[index].first : nullptr;
    held.emplace_back(interner.text(id, same), interner.run(run));
    ++index;
  }
  return held;
}

bool same_inputs(const HeldInputs& held, const std::map<std::string, std::optional<cs::DataVersion>, std::less<>>& map) {
  if (held.size() != map.size()) return false;
  auto entry = map.begin();
  for (const auto& [name, version] : held) {
    if (*name != entry->first || version != entry->second) return false;
    ++entry;
  }
  return true;
}

bool same_parents(const HeldParents& held, const std::map<std::string, std::string, std::less<>>& map) {
  if (held.size() != map.size()) return false;
  auto entry = map.begin();
  for (const auto& [id, run] : held) {
    if (*id != entry->first || *run != entry->second) return false;
    ++entry;
  }
  return true;
}

bool same_fingerprint(const cs::Fingerprint& held, const cs::Fingerprint& read) {
  return held.digest == read.digest && held.components == read.components && held.cosmetic == read.cosmetic;
}

HeldNode held_node(const std::string& id, const cs::NodeState& state, Interner& interner, const HeldNode* like) {
  TextPool& pool = interner.pool;
  HeldNode node;
  node.id = interner.text(id, like != nullptr ? like->id : nullptr);
  node.run_id = interner.run(state.run_id);
  node.built_at = state.built_at;
  if (like != nullptr && like->fingerprint && same_fingerprint(*like->fingerprint, state.fingerprint)) {
    node.fingerprint = like->fingerprint;
  } else {
    node.fingerprint = std::make_shared<const cs::Fingerprint>(state.fingerprint);
  }
  if (!state.inputs.empty()) {
    if (like != nullptr && like->inputs && same_inputs(*like->inputs, state.inputs)) {
      node.inputs = like->inputs;
    } else {
      node.inputs = std::make_shared<const HeldInputs>(held_inputs(state.inputs, pool));
    }
  }
  if (!state.parents.empty()) {
    if (like != nullptr && like->parents && same_parents(*like->parents, state.parents)) {
      node.parents = like->parents;
    } else {
      node.parents = std::make_shared<const HeldParents>(
          held_parents(state.parents, interner, like != nullptr ? like->parents.get() : nullptr));
    }
  }
  if (state.tested) {
    if (like != nullptr && like->tested && *like->tested == *state.tested) {
      node.tested = like->tested;
    } else {
      node.tested = std::make_shared<const cs::TestRecord>(*state.tested);
    }
  }
  if (state.checks_failed_in) node.checks_failed_in = pool.intern(*state.checks_failed_in);
  return node;
}

}  // namespace

const std::string* TextPool::intern(std::string_view text) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (const auto found = texts_.find(text); found != texts_.end()) return &*found;
  return &*texts_.emplace(text).first;
}

std::size_t TextPool::size() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return texts_.size();
}

cs::NodeState HeldNode::state() const {
  cs::NodeState out;
  if (fingerprint) out.fingerprint = *fingerprint;
  out.built_at = built_at;
  out.run_id = *run_id;
  if (inputs) {
    for (const auto& [name, version] : *inputs) out.inputs.emplace_hint(out.inputs.end(), *name, version);
  }
  if (parents) {
    for (const auto& [id, run] : *parents) out.parents.emplace_hint(out.parents.end(), *id, *run);
  }
  if (tested) out.tested = *tested;
  if (checks_failed_in != nullptr) out.checks_failed_in = *checks_failed_in;
  return out;
}

std::shared_ptr<const HeldSnapshot> HeldSnapshot::hold(cs::SnapshotId id, const cs::StateSnapshot& snapshot,
                                                       std::shared_ptr<TextPool> pool, const HeldSnapshot* beside) {
  auto held = std::make_shared<HeldSnapshot>();
  held->id = id;
  held->schema_version = snapshot.schema_version;
  held->parent = snapshot.parent;
  held->created_at = snapshot.created_at;
  held->run_id = snapshot.run_id;
  held->target = snapshot.target;
  if (beside != nullptr && beside->pool != pool) beside = nullptr;
  if (beside != nullptr && beside->sources && *beside->sources == snapshot.sources) {
    held->sources = beside->sources;
  } else if (!snapshot.sources.empty()) {
    held->sources = std::make_shared<const std::map<std::string, cs::SourceState, std::less<>>>(snapshot.sources);
  }
  held->nodes.reserve(snapshot.nodes.size());
  // Both node lists are in id order: one walk finds each node's counterpart.
  const HeldNode* other = beside != nullptr ? beside->nodes.data() : nullptr;
  const HeldNode* other_end = beside != nullptr ? other + beside->nodes.size() : nullptr;
  Interner interner{*pool};
  for (const auto& [node_id, state] : snapshot.nodes) {
    while (other != other_end && *other->id < node_id) ++other;
    const HeldNode* like = other != other_end && *other->id == node_id ? other : nullptr;
    held->nodes.push_back(held_node(node_id, state, interner, like));
  }
  held->pool = std::move(pool);
  return held;
}

const HeldNode* HeldSnapshot::find(std::string_view node) const {
  const auto found = std::lower_bound(nodes.begin(), nodes.end(), node,
                                      [](const HeldNode& held, std::string_view id) { return *held.id < id; });
  if (found == nodes.end() || *found->id != node) return nullptr;
  return &*found;
}

cs::StateSnapshot HeldSnapshot::full() const {
  cs::StateSnapshot out;
  out.schema_version = schema_version;
  out.parent = parent;
  out.created_at = created_at;
  out.run_id = run_id;
  for (const HeldNode& node : nodes) out.nodes.emplace_hint(out.nodes.end(), *node.id, node.state());
  out.target = target;
  if (sources) out.sources = *sources;
  return out;
}

HeldList hold_all(const std::vector<std::pair<cs::SnapshotId, cs::StateSnapshot>>& read) {
  auto pool = std::make_shared<TextPool>();
  HeldList held;
  held.reserve(read.size());
  for (const auto& [id, snapshot] : read) {
    held.push_back(HeldSnapshot::hold(id, snapshot, pool, held.empty() ? nullptr : held.back().get()));
  }
  return held;
}

}  // namespace nuv_web::dashboard::state
