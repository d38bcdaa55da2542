/*
 * Decides for each candidate whether this target's own build can stand for it or the upstream one
 * must. `before_relation_check` settles what the project and the snapshot can answer; what it
 * leaves open rests on whether the relation still exists in the warehouse. `defer_candidates`
 * returns the ids left open, and `choose_pointers`, given the same inputs and the check results,
 * goes through the same steps and makes the final choices. Both share one `FailingReads` among all
 * their candidates, so builds made over data that failed its tests are traced once per call.
 */
#include <nuv_state/defer/pointers.hpp>

#include <nuv_core/state/digest.hpp>
#include <nuv_core/util/overloaded.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace nuv_state::defer {
namespace {

using nuv_core::state::Evidence;
using nuv_core::state::Exactness;
using nuv_core::state::Fingerprint;
using nuv_core::state::NodeState;

using NodesById = std::map<std::string_view, const Node*, std::less<>>;

PointerChoice choice(const Candidate& candidate, Pointer pointer, PointerReason reason, std::string message) {
  return PointerChoice{.node = candidate.id, .pointer = pointer, .reason = reason, .message = std::move(message)};
}

// The digest of the "relation" component; a digest of empty input counts as none.
std::optional<std::string_view> relation_of(const Fingerprint& fingerprint, std::string_view empty_digest) {
  // The result is a view that doesn't own its text, so the fingerprint passed in must outlive it.
  auto found = fingerprint.components.find("relation");
  if (found == fingerprint.components.end() || found->second == empty_digest) return std::nullopt;
  return found->second;
}

// A marked node whose data one of the recorded builds read: that build read data that failed its
// tests.
struct FailingRead {
  // Both views point into the snapshot's own strings; a caller that keeps them longer has to copy
  // them, as the evidence in `before_relation_check` does.
  std::string_view node;  // the marked node
  std::string_view run;   // the run its tests failed in
};

// Which recorded builds were built over data that failed its tests: one that read a marked node's
// failing data (its `parents` entry is the mark's run: a reader built over the marked state, or
// one whose input a failing test run marked), or read the build of a node that was, all the way
// up. Worked out once per node on demand, so a whole export looks at each state once.
class FailingReads {
 public:
  // The snapshot may be null, and then `of` finds nothing for any id. Otherwise it must outlive
  // this object and stay unchanged, since the cached keys and results point into it.
  explicit FailingReads(const nuv_core::state::StateSnapshot* snapshot) : snapshot_(snapshot) {}

  [[nodiscard]] std::optional<FailingRead> of(std::string_view id) {
    if (snapshot_ == nullptr) return std::nullopt;
    const auto start = snapshot_->nodes.find(id);
    if (start == snapshot_->nodes.end()) return std::nullopt;
    if (const auto known = found_.find(id); known != found_.end()) return known->second;
    // Depth first over the builds read, without recursion: a chain of readers may be long.
    struct Frame {
      std::string_view id;
      const NodeState* state;
      // The parent to look at next. It is kept in the frame so that the walk resumes at the same
      // parent after a detour to work that parent out.
      std::map<std::string, std::string, std::less<>>::const_iterator next;
    };
    std::vector<Frame> stack;
    // Keyed by the snapshot's own ids. Entered once: until it is worked out, a cycle of parents
    // (only a damaged snapshot has one) taints nothing.
    const auto enter = [&](const auto& state) {
      found_.emplace(state->first, std::nullopt);
      stack.push_back({state->first, &state->second, state->second.parents.begin()});
    };
    enter(start);
    // Example: C read B's recorded build, and B's entry for A is r5, the run A is marked with. C
    // is entered first and stops at B, which isn't worked out yet; B is entered, matches A's mark
    // and stores {A, r5}; back in C, B is now known and its result is taken over. The answer for C
    // therefore names A, where the failure began, and not B.
    while (!stack.empty()) {
      const std::size_t top = stack.size() - 1;
      std::optional<FailingRead> read;
      std::optional<std::remove_const_t<decltype(start)>> unknown;  // a parent build to work out first
      for (; stack[top].next != stack[top].state->parents.end(); ++stack[top].next) {
        const auto& [parent, run] = *stack[top].next;
        const auto upstream = snapshot_->nodes.find(parent);
        // A parent with no recorded state can't be followed, so it doesn't count against the
        // reader.
        if (upstream == snapshot_->nodes.end()) continue;
        const NodeState& built = upstream->second;
        // Compared before the run id, because a marked node's state can hold two runs: the
        // recorded build and the run whose tests failed. With a build of r3 and a mark of r5, a
        // reader whose entry is r5 read the failing data, while one whose entry is r3 read the
        // recorded build and is judged by what that build read.
        if (built.checks_failed_in && run == *built.checks_failed_in) {
          read = FailingRead{upstream->first, *built.checks_failed_in};
          break;
        }
        // The parent's state now describes another build than the one this node read, so what is
        // known of it says nothing about that read.
        if (run != built.run_id) continue;
        const auto known = found_.find(upstream->first);
        if (known == found_.end()) {
          // Looked at again once worked out.
          unknown = upstream;
          // Leaves the loop without advancing `next`, so this same parent comes up again when the
          // frame is back on top.
          break;
        }
        // A parent worked out as empty doesn't end the search: another parent may still have
        // passed on failing data.
        if (known->second) {
          read = known->second;
          break;
        }
      }
      if (unknown) {
        // The parent goes on top and is finished first. Having an entry in `found_` from then on,
        // it is not entered a second time.
        enter(*unknown);
        continue;
      }
      // Must overwrite: `enter` already stored an empty placeholder under this id, which a plain
      // `emplace` would keep, losing the result.
      found_.insert_or_assign(stack[top].id, read);
      stack.pop_back();
    }
    return found_.find(id)->second;
  }

 private:
  const nuv_core::state::StateSnapshot* snapshot_;
  // Results by node id, kept between calls to `of`. During a walk it also holds the empty
  // placeholders of the nodes still on the stack.
  std::map<std::string_view, std::optional<FailingRead>, std::less<>> found_;
};

// Everything before the relation check: a choice, or nullopt for a node built here with the code
// it has now (the caller then finds the recorded state in `built`).
std::optional<PointerChoice> before_relation_check(const NodesById& nodes, const Candidate& candidate,
                                                   const nuv_core::state::StateSnapshot* snapshot,
                                                   const nuv_core::state::TargetIdentity& current,
                                                   FailingReads& failing, const NodeState*& built) {
  // The order of the checks decides which reason is reported, since the first match returns. This
  // one comes first so that such a candidate stays `Unchanged` even when there is no snapshot or
  // the target differs; the later ones all answer `Upstream`.
  if (!candidate.deferrable) {
    return choice(candidate, Pointer::Unchanged, PointerReason::NotDeferrable,
                  "never deferred to (not a table or view the project builds)");
  }
  auto node = nodes.find(candidate.id);
  if (node == nodes.end()) {
    return choice(candidate, Pointer::Upstream, PointerReason::NotInProject, "not built by the project as it is now");
  }
  if (snapshot == nullptr) {
    return choice(candidate, Pointer::Upstream, PointerReason::NotBuiltHere, "no build of it is recorded here");
  }
  // A snapshot without a target can't show that its builds were made in the current one, so none
  // of its nodes is used, whatever it records about them.
  if (!snapshot->target) {
    return choice(candidate, Pointer::Upstream, PointerReason::TargetUnknown,
                  "the recorded state doesn't say which target it was built in");
  }
  if (!(*snapshot->target == current)) {
    const std::string recorded = nuv_core::state::to_string(*snapshot->target);
    PointerChoice changed =
        choice(candidate, Pointer::Upstream, PointerReason::TargetChanged,
               fmt::format("the recorded state was built in target {}, not {}", recorded,
                           nuv_core::state::to_string(current)));
    changed.evidence.push_back(Evidence{"target", candidate.id, recorded, Exactness::Exact});
    return changed;
  }
  auto state = snapshot->nodes.find(candidate.id);
  if (state == snapshot->nodes.end()) {
    return choice(candidate, Pointer::Upstream, PointerReason::NotBuiltHere,
                  "no successful build of it is recorded in this target");
  }
  // Has to come before the code comparison: the fingerprint of the recorded build may well match
  // the project, yet the relation no longer holds what that build made.
  if (state->second.checks_failed_in) {
    // Its relation holds what the failing run built, not the recorded build: nothing reads it
    // from here until a build passes its tests.
    const std::string& failed_in = *state->second.checks_failed_in;
    PointerChoice failed =
        choice(candidate, Pointer::Upstream, PointerReason::NotBuiltHere,
               fmt::format("its tests failed in run {}, so its relation holds data that failed them", failed_in));
    failed.evidence.push_back(Evidence{"checks_failed_in", candidate.id, failed_in, Exactness::Exact});
    return failed;
  }
  // Asked only of nodes without a mark of their own, so the failure named here lies further up, at
  // a direct parent or beyond.
  if (const std::optional<FailingRead> read = failing.of(candidate.id)) {
    // Built from data that failed its tests: no better than that data.
    PointerChoice over = choice(candidate, Pointer::Upstream, PointerReason::NotBuiltHere,
                                fmt::format("it was built over the data of {} that failed its tests in run {}",
                                            read->node, read->run));
    over.evidence.push_back(Evidence{"checks_failed_in", std::string(read->node), std::string(read->run), Exactness::Exact});
    return over;
  }
  // Points into the snapshot. From here on the choices name a usable recorded build, so they carry
  // its run id and time through `with_build`; the choices above leave both out.
  built = &state->second;
  const auto with_build = [&](PointerChoice made) {
    made.run_id = built->run_id;
    made.built_at = built->built_at;
    return made;
  };
  const Node& project_node = *node->second;
  if (!project_node.fingerprint) {
    PointerChoice unknown = with_build(
        choice(candidate, Pointer::Upstream, PointerReason::CodeChangedSinceBuild,
               "its code can't be compared with the recorded build: " + project_node.fingerprint.error()));
    // No comparison took place, hence `None` here, where a difference that was really found is
    // given as `Exact`.
    unknown.evidence.push_back(Evidence{"fingerprint", candidate.id, project_node.fingerprint.error(), Exactness::None});
    return unknown;
  }
  const std::string empty_digest = nuv_core::state::sha256_hex("");
  const std::optional<std::string_view> now = relation_of(*project_node.fingerprint, empty_digest);
  const std::optional<std::string_view> then = relation_of(built->fingerprint, empty_digest);
  // A relation missing on either side counts as changed, even when it is missing on both: without
  // two digests to compare, nothing shows that the recorded build wrote to the relation the
  // project uses now. This is settled before other code changes, so a node that was both moved and
  // edited is reported as moved.
  if (!now || !then || *now != *then) {
    PointerChoice moved = with_build(choice(candidate, Pointer::Upstream, PointerReason::RelationChanged,
                                            "it builds into another relation than the recorded build did"));
    moved.changed_components = {"relation"};
    moved.evidence.push_back(Evidence{"fingerprint", candidate.id, "relation", Exactness::Exact});
    return moved;
  }
  std::vector<std::string> changed = project_node.fingerprint->diff(built->fingerprint).all();
  std::erase(changed, "relation");
  if (!changed.empty()) {
    // Joined before `changed` is moved into the choice below; the message and the evidence share
    // this text.
    const std::string names = fmt::format("{}", fmt::join(changed, ", "));
    PointerChoice edited = with_build(choice(candidate, Pointer::Upstream, PointerReason::CodeChangedSinceBuild,
                                             fmt::format("its code changed since the recorded build ({})", names)));
    edited.changed_components = std::move(changed);
    edited.evidence.push_back(Evidence{"fingerprint", candidate.id, names, Exactness::Exact});
    return edited;
  }
  return std::nullopt;
}

// Starts out as `Upstream` and unverified, and only an `Exists` answer turns it to this target. A
// check that is absent, failed or silent about the node thus never leads to reading a relation
// that may be gone.
PointerChoice by_relation_check(const Candidate& candidate, const NodeState& built, const RelationChecks* checks) {
  PointerChoice made = choice(candidate, Pointer::Upstream, PointerReason::RelationUnverified, {});
  made.run_id = built.run_id;
  made.built_at = built.built_at;
  const auto evidence = [&](std::optional<std::string> value, Exactness exactness) {
    made.evidence.push_back(Evidence{"relation_exists", candidate.id, std::move(value), exactness});
  };
  // No check at all and a check that left this node out give the same pointer and reason, but
  // different messages and evidence, so the two can be told apart.
  if (checks == nullptr) {
    made.message = "its relation in this target wasn't checked";
    evidence("not checked", Exactness::None);
    return made;
  }
  auto found = checks->find(candidate.id);
  // A named value, so that a node absent from `checks` goes through the same branch as one
  // reported as `NotChecked`.
  const RelationCheck not_checked = relation::NotChecked{};
  std::visit(nuv_core::util::Overloaded{
                 [&](const relation::NotChecked&) {
                   made.message = "the relation check didn't report on it";
                   evidence("not reported", Exactness::None);
                 },
                 [&](const relation::Exists& exists) {
                   made.pointer = Pointer::ThisTarget;
                   made.reason = PointerReason::BuiltHere;
                   made.message = fmt::format("built here by run {} at {}, and its relation is still there",
                                              built.run_id, nuv_core::state::to_string(built.built_at));
                   // The check's own note serves as evidence when it gave one.
                   evidence(exists.note.value_or("present"), Exactness::Exact);
                 },
                 [&](const relation::Missing&) {
                   made.reason = PointerReason::RelationMissing;
                   made.message = "its relation isn't in this target's warehouse any more";
                   evidence("missing", Exactness::Exact);
                 },
                 [&](const relation::Unverified& unverified) {
                   made.message = "its relation in this target couldn't be checked: " + unverified.reason;
                   evidence(unverified.reason, Exactness::None);
                 },
             },
             found == checks->end() ? not_checked : found->second);
  return made;
}

}  // namespace

// The keys and pointers refer into `project`, which must outlive the map. If an id is repeated,
// the first node keeps it.
NodesById by_id(const Project& project) {
  NodesById nodes;
  for (const Node& node : project.nodes) nodes.emplace(node.id, &node);
  return nodes;
}

std::vector<std::string> defer_candidates(const Project& project, const std::vector<Candidate>& candidates,
                                          const nuv_core::state::StateSnapshot* snapshot,
                                          const nuv_core::state::TargetIdentity& current) {
  const NodesById nodes = by_id(project);
  FailingReads failing(snapshot);
  std::vector<std::string> ids;
  for (const Candidate& candidate : candidates) {
    const NodeState* built = nullptr;
    // An empty result means that only the relation check can decide, so exactly these ids are
    // worth looking up in the warehouse.
    if (!before_relation_check(nodes, candidate, snapshot, current, failing, built)) ids.push_back(candidate.id);
  }
  // `unique` drops only neighbouring repeats, so the ids must be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<PointerChoice> choose_pointers(const Project& project, const std::vector<Candidate>& candidates,
                                           const nuv_core::state::StateSnapshot* snapshot,
                                           const nuv_core::state::TargetIdentity& current,
                                           const RelationChecks* checks) {
  const NodesById nodes = by_id(project);
  FailingReads failing(snapshot);
  std::vector<PointerChoice> choices;
  choices.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    const NodeState* built = nullptr;
    std::optional<PointerChoice> early = before_relation_check(nodes, candidate, snapshot, current, failing, built);
    // `built` is set on the one path that returns no early choice, which is what allows the
    // dereference here.
    choices.push_back(early ? std::move(*early) : by_relation_check(candidate, *built, checks));
  }
  // Stable, so that among repeated candidates the first one given stays in front and survives the
  // `unique` below: b, a, b becomes a, b, b and then a, b with the first b.
  std::stable_sort(choices.begin(), choices.end(),
                   [](const PointerChoice& left, const PointerChoice& right) { return left.node < right.node; });
  choices.erase(std::unique(choices.begin(), choices.end(),
                            [](const PointerChoice& left, const PointerChoice& right) { return left.node == right.node; }),
                choices.end());
  return choices;
}

}  // namespace nuv_state::defer
