// Held snapshots: the pool of texts and parts, the records that name them, the holding of a node
// as a reader hands it over, and the way back to the store's records.

#include <nuv_web/dashboard/held.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace nuv_web::dashboard::state {

namespace cs = nuv_core::state;
using Ref = HeldPool::Ref;

// ---- the pool ----

// Words in chunks that never move: a text is its size and then its bytes, a part its size and
// then its words.
struct HeldPool::Arena {
  // A chunk is 65,536 words, or 256 KiB. Pointers into it stay good because growth adds another
  // chunk and never reallocates this one; the tables keep such pointers for as long as the pool
  // lives.
  static constexpr std::size_t k_chunk_words = std::size_t{64} << 10;

  std::vector<std::unique_ptr<std::uint32_t[]>> chunks;
  std::uint32_t* next = nullptr;
  std::size_t left = 0;
  std::size_t bytes = 0;

  // Hands out `count` uninitialised words by bumping `next`. A request that doesn't fit drops the
  // tail of the current chunk and opens a new one. One larger than a chunk gets a chunk of exactly
  // its size, which leaves `left` at 0, so the request after it opens another.
  std::uint32_t* words(std::size_t count) {
    if (count > left) {
      const std::size_t size = std::max(k_chunk_words, count);
      chunks.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(size));
      next = chunks.back().get();
      left = size;
      // Counts whole chunks as they are allocated, so the total includes tails that were never
      // handed out.
      bytes += size * sizeof(std::uint32_t);
    }
    std::uint32_t* out = next;
    next += count;
    left -= count;
    return out;
  }
};

// Numbers by the hash of what they name, open addressing; only used under the pool's lock. The
// hash isn't kept: a growing index asks for it again.
struct HeldPool::Index {
  // The low bits of a hash choose the slot and its high 32 bits are the tag, so most mismatches on
  // a probe are settled without reading the text or part itself.
  struct Slot {
    std::uint32_t tag = 0;
    Ref ref = 0;  // 0: free
  };
  std::vector<Slot> slots;
  std::size_t used = 0;

  // Doubles the table, starting from 1024 slots, and places every entry again. Sizes therefore
  // stay powers of two, which the `& mask` arithmetic depends on. The stored tag moves along
  // unchanged, but the low hash bits aren't stored, so `rehash` has to compute them from the
  // entry.
  template <class Rehash>
  void grow(Rehash rehash) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.ref == 0) continue;
      std::size_t at = rehash(slot.ref) & mask;
      while (slots[at].ref != 0) at = (at + 1) & mask;
      slots[at] = slot;
    }
  }

  // The number `equal` finds under that hash, else the one `make` gives, kept.
  template <class Equal, class Make, class Rehash>
  Ref find_or_add(std::size_t hash, Equal equal, Make make, Rehash rehash) {
    // Growing comes before the mask is taken and before any slot is referenced, since it replaces
    // `slots`. It keeps the table at most half full: with 1024 slots the 513th entry triggers it.
    // So the probe below, which has no other bound, is sure to reach a free slot. An empty table
    // also grows here, as 2 > 0.
    if ((used + 1) * 2 > slots.size()) grow(rehash);
    const std::size_t mask = slots.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots[at];
      if (slot.ref == 0) {
        // `make` runs before the slot is written, so if it throws the slot stays free. It must not
        // touch this index, because `slot` refers into it, and it must not return 0, which would
        // leave the slot looking free.
        slot = Slot{tag, make()};
        ++used;
        return slot.ref;
      }
      if (slot.tag == tag && equal(slot.ref)) return slot.ref;
    }
  }
  [[nodiscard]] std::size_t bytes() const { return slots.size() * sizeof(Slot); }
};

namespace {

std::size_t text_hash(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

// Mixes the length in first and then each word in order, so lists holding the same words in
// another order generally hash apart. Equal hashes still prove nothing: `part` compares the words
// themselves.
std::size_t words_hash(std::span<const std::uint32_t> words) {
  std::uint64_t hash = 0x9E3779B97F4A7C15ULL ^ words.size();
  for (const std::uint32_t word : words) {
    hash = (hash ^ word) * 0xBF58476D1CE4E5B9ULL;
    hash ^= hash >> 29;
  }
  hash *= 0x94D049BB133111EBULL;
  hash ^= hash >> 31;
  return static_cast<std::size_t>(hash);
}

}  // namespace

// Taking up number 0 in both tables lets the indexes use ref 0 for a free slot and lets records
// use 0 for "none".
HeldPool::HeldPool()
    : arena_(std::make_unique<Arena>()),
      text_index_(std::make_unique<Index>()),
      part_index_(std::make_unique<Index>()) {
  // Number 0 names nothing in both tables.
  (void)texts_.push(nullptr);
  (void)parts_.push(nullptr);
}

// Defined here because `Arena` and `Index` are complete only in this file, and destroying the
// `unique_ptr`s needs the complete types.
HeldPool::~HeldPool() = default;

// The caller must hold `lock_` and pass `text_hash(text)` as `hash`; another hash would miss an
// entry already kept and store the text twice. Equal texts get one number, which lets other code
// compare ids by number.
Ref HeldPool::text_locked(std::string_view text, std::size_t hash) {
  return text_index_->find_or_add(
      hash, [&](Ref ref) { return text_at(texts_.at(ref)) == text; },
      [&] {
        // One word for the size, then the bytes rounded up to whole words: 5 bytes take 1 + (5 +
        // 3) / 4 = 3 words. An empty text takes one word and still gets a number of its own,
        // distinct from 0.
        std::uint32_t* entry = arena_->words(1 + (text.size() + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t));
        entry[0] = static_cast<std::uint32_t>(text.size());
        if (!text.empty()) std::memcpy(entry + 1, text.data(), text.size());
        // The entry is filled in before `push` gives it a number, so no number names a
        // half-written text.
        return texts_.push(entry);
      },
      [&](Ref ref) { return text_hash(text_at(texts_.at(ref))); });
}

Ref HeldPool::text(std::string_view text) {
  // Hashing needs no shared state, so it is done before the lock is taken to keep the locked
  // stretch short.
  const std::size_t hash = text_hash(text);
  const std::lock_guard<std::mutex> guard(lock_);
  return text_locked(text, hash);
}

// Interns a batch under one lock instead of one per text. `refs` must have room for at least as
// many numbers as there are texts; entries past that are left as they were, which
// `HeldBuilder::add` uses for a test record without checks.
void HeldPool::texts(std::span<const std::string_view> texts, std::span<Ref> refs) {
  // Up to 64 hashes fit on the stack; only a longer batch allocates.
  std::array<std::size_t, 64> small{};
  std::vector<std::size_t> large;
  std::span<std::size_t> hashes(small.data(), std::min(texts.size(), small.size()));
  if (texts.size() > small.size()) {
    large.resize(texts.size());
    hashes = large;
  }
  for (std::size_t index = 0; index < texts.size(); ++index) hashes[index] = text_hash(texts[index]);
  const std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t index = 0; index < texts.size(); ++index) refs[index] = text_locked(texts[index], hashes[index]);
}

// Interns a list of words, so that equal lists share one number. The empty list is number 0 and
// takes no storage. What the words mean is up to the caller: two kinds of part with the same words
// share an entry, which is harmless because each record field reads its part in its own layout.
Ref HeldPool::part(std::span<const std::uint32_t> words) {
  if (words.empty()) return 0;
  const std::size_t hash = words_hash(words);
  const std::lock_guard<std::mutex> guard(lock_);
  return part_index_->find_or_add(
      hash,
      [&](Ref ref) {
        const std::span<const std::uint32_t> kept = part_at(parts_.at(ref));
        return std::equal(kept.begin(), kept.end(), words.begin(), words.end());
      },
      [&] {
        std::uint32_t* entry = arena_->words(1 + words.size());
        entry[0] = static_cast<std::uint32_t>(words.size());
        std::copy(words.begin(), words.end(), entry + 1);
        return parts_.push(entry);
      },
      [&](Ref ref) { return words_hash(part_at(parts_.at(ref))); });
}

// Each segment holds twice as many pointers as the one before, so the first two together count 3 *
// `k_first` pointers. Segments not yet allocated count nothing.
std::size_t HeldPool::Table::bytes() const {
  std::size_t total = 0;
  for (std::size_t segment = 0; segment < segments.size(); ++segment) {
    if (segments[segment]) total += (k_first << segment) * sizeof(const std::uint32_t*);
  }
  return total;
}

std::size_t HeldPool::text_count() const {
  // One less than the table's size, because number 0 is taken but names nothing.
  const std::lock_guard<std::mutex> guard(lock_);
  return texts_.size - 1;
}

std::size_t HeldPool::part_count() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return parts_.size - 1;
}

std::size_t HeldPool::bytes() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return arena_->bytes + texts_.bytes() + parts_.bytes() + text_index_->bytes() + part_index_->bytes();
}

// ---- the parts' words ----
//
// fingerprint: digest, component count, then (name, digest) per component and per cosmetic part;
// inputs: (name, has a version, value, exactness, source) per input; parents and their runs: one
// text per parent; test record: run id, the time's low and high words, has checks, checks.

namespace {

constexpr std::size_t k_input_words = 5;
constexpr std::size_t k_tested_words = 5;

// Joins the two halves that `low_word` and `high_word` split off. The bits go through unsigned
// types so that the low half isn't sign-extended over the high one: -1 second is held as two words
// of 0xFFFFFFFF and comes back as -1.
std::int64_t time_of(std::uint32_t low, std::uint32_t high) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

cs::Timestamp timestamp_of(std::int64_t seconds) {
  // Held times came from timestamps, so they are in range.
  return cs::Timestamp::from_seconds(seconds).value_or(cs::Timestamp{});
}

std::uint32_t low_word(cs::Timestamp at) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(at.seconds()));
}
std::uint32_t high_word(cs::Timestamp at) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(at.seconds()) >> 32);
}

// Compares a kept part with the node's views without interning anything, so an unchanged node
// costs no pool lock here.
bool same_fingerprint(const HeldPool& pool, Ref ref, const cs::NodeView& node) {
  const std::span<const std::uint32_t> words = pool.part_of(ref);
  // Matching the size first makes the fixed positions below valid, since it implies at least two
  // words.
  if (words.size() != 2 + 2 * (node.components.size() + node.cosmetic.size())) return false;
  // The component count has to match as well as the size: one component with two cosmetic parts
  // and two components with one cosmetic part both take 8 words.
  if (words[1] != node.components.size() || pool.text_of(words[0]) != node.digest) return false;
  std::size_t at = 2;
  for (const auto& list : {node.components, node.cosmetic}) {
    for (const auto& [name, digest] : list) {
      if (pool.text_of(words[at]) != name || pool.text_of(words[at + 1]) != digest) return false;
      at += 2;
    }
  }
  return true;
}

bool same_inputs(const HeldPool& pool, Ref ref, const cs::NodeView& node) {
  const std::span<const std::uint32_t> words = pool.part_of(ref);
  if (words.size() != k_input_words * node.inputs.size()) return false;
  std::size_t at = 0;
  for (const auto& [name, version] : node.inputs) {
    // The value, exactness and source words are compared only when both sides have a version;
    // without one they are zeros that name nothing.
    if (pool.text_of(words[at]) != name || (words[at + 1] != 0) != version.has_value()) return false;
    if (version && (pool.text_of(words[at + 2]) != version->value ||
                    words[at + 3] != static_cast<std::uint32_t>(version->exactness) ||
                    pool.text_of(words[at + 4]) != version->source)) {
      return false;
    }
    at += k_input_words;
  }
  return true;
}

// Whether the part lists the parents' ids (`second` false) or their runs (`second` true).
bool same_parent_texts(const HeldPool& pool, Ref ref, std::span<const cs::NodeView::Pair> parents, bool runs) {
  const std::span<const std::uint32_t> words = pool.part_of(ref);
  if (words.size() != parents.size()) return false;
  for (std::size_t index = 0; index < words.size(); ++index) {
    if (pool.text_of(words[index]) != (runs ? parents[index].second : parents[index].first)) return false;
  }
  return true;
}

bool same_tested(const HeldPool& pool, Ref ref, const cs::NodeView::Tested& tested) {
  const std::span<const std::uint32_t> words = pool.part_of(ref);
  // The size test comes first because the positions after it rely on five words being there. The
  // checks text is read only when both sides have one.
  return words.size() == k_tested_words && pool.text_of(words[0]) == tested.run_id &&
         time_of(words[1], words[2]) == tested.at.seconds() && (words[3] != 0) == tested.checks.has_value() &&
         (!tested.checks || pool.text_of(words[4]) == *tested.checks);
}

}  // namespace

// ---- nodes ----

HeldNode::HeldNode(const HeldSnapshot& snapshot, const HeldRecord& record)
    : snapshot_(&snapshot), pool_(snapshot.pool.get()), record_(&record) {}

cs::Timestamp HeldNode::built_at() const {
  return snapshot_->built_at(*record_);
}

cs::Timestamp HeldSnapshot::built_at(const HeldRecord& record) const {
  // Near builds are an offset from `built_base`. The marker sends the lookup to `far_builds`,
  // searched by the id's number and not its text, which is the order `HeldBuilder::take` sorts it
  // in. A far id that isn't listed gives a default timestamp.
  if (record.built_at != HeldRecord::k_far_build) return timestamp_of(built_base + record.built_at);
  const auto found = std::lower_bound(far_builds.begin(), far_builds.end(), record.id,
                                      [](const auto& far, Ref id) { return far.first < id; });
  return found != far_builds.end() && found->first == record.id ? found->second : cs::Timestamp{};
}

std::size_t HeldNode::parent_count() const {
  return pool_->part_of(record_->parents).size();
}

// `index` must be below `parent_count()`. The views point into the pool.
std::pair<std::string_view, std::string_view> HeldNode::parent(std::size_t index) const {
  const std::string_view id = pool_->text_of(pool_->part_of(record_->parents)[index]);
  // Number 0 means that every parent has the node's own run, the common case that
  // `HeldBuilder::add` stores without a list. Otherwise the runs lie in a second part, in the same
  // order as the ids.
  if (record_->parent_runs == 0) return {id, run_id()};
  return {id, pool_->text_of(pool_->part_of(record_->parent_runs)[index])};
}

std::vector<std::string> HeldNode::component_names() const {
  const std::span<const std::uint32_t> words = pool_->part_of(record_->fingerprint);
  std::vector<std::string> names;
  if (words.size() < 2) return names;
  names.reserve(words[1]);
  // Names sit at words 2, 4, 6 and so on, each followed by its digest. Stopping at the component
  // count keeps the cosmetic parts out.
  for (std::size_t index = 0; index < words[1]; ++index) names.emplace_back(pool_->text_of(words[2 + 2 * index]));
  return names;
}

// Rebuilds the store's record by undoing the layouts that `HeldBuilder::add` writes. The maps are
// filled with a hint at the end, which is fast when the words were held in key order; out of order
// the hint only costs time, and the map comes out the same.
cs::NodeState HeldNode::state() const {
  const HeldPool& pool = *pool_;
  cs::NodeState out;
  const std::span<const std::uint32_t> print = pool.part_of(record_->fingerprint);
  if (print.size() >= 2) {
    out.fingerprint.digest = std::string(pool.text_of(print[0]));
    const std::size_t components = print[1];
    for (std::size_t at = 2; at + 1 < print.size(); at += 2) {
      // Components and cosmetic parts share one run of pairs, and the count marks the border: with
      // 2 components, positions 2 and 4 are components and 6 onwards are cosmetic.
      cs::DigestMap& into = at < 2 + 2 * components ? out.fingerprint.components : out.fingerprint.cosmetic;
      into.emplace_hint(into.end(), pool.text_of(print[at]), pool.text_of(print[at + 1]));
    }
  }
  out.built_at = built_at();
  out.run_id = std::string(run_id());
  const std::span<const std::uint32_t> inputs = pool.part_of(record_->inputs);
  for (std::size_t at = 0; at + k_input_words <= inputs.size(); at += k_input_words) {
    std::optional<cs::DataVersion> version;
    if (inputs[at + 1] != 0) {
      version = cs::DataVersion{std::string(pool.text_of(inputs[at + 2])), static_cast<cs::Exactness>(inputs[at + 3]),
                                std::string(pool.text_of(inputs[at + 4]))};
    }
    out.inputs.emplace_hint(out.inputs.end(), pool.text_of(inputs[at]), std::move(version));
  }
  const std::size_t parents = parent_count();
  for (std::size_t index = 0; index < parents; ++index) {
    const auto [id, run] = parent(index);
    out.parents.emplace_hint(out.parents.end(), id, run);
  }
  const std::span<const std::uint32_t> tested = pool.part_of(record_->tested);
  if (tested.size() == k_tested_words) {
    out.tested = cs::TestRecord{std::string(pool.text_of(tested[0])), timestamp_of(time_of(tested[1], tested[2])),
                                tested[3] != 0 ? std::optional<std::string>(pool.text_of(tested[4])) : std::nullopt};
  }
  if (record_->checks_failed_in != 0) out.checks_failed_in = std::string(pool.text_of(record_->checks_failed_in));
  return out;
}

// ---- holding ----

HeldBuilder::HeldBuilder(std::shared_ptr<HeldPool> pool, const HeldSnapshot* beside)
    : pool_(std::move(pool)), beside_(beside != nullptr && beside->pool == pool_ ? beside : nullptr) {
  if (beside_ != nullptr) records_.reserve(beside_->records.size());
}

// Finds the node of the same id in the neighbouring snapshot. The cursor only moves forward, so a
// node that comes out of order may miss its counterpart. That costs time but changes nothing in
// the result, as interning the same content gives the same numbers.
const HeldRecord* HeldBuilder::beside_of(std::string_view id) {
  if (beside_ == nullptr) return nullptr;
  const std::vector<HeldRecord>& others = beside_->records;
  // Both lists are in id order, usually: one walk finds each node's counterpart.
  while (beside_at_ < others.size() && pool_->text_of(others[beside_at_].id) < id) ++beside_at_;
  if (beside_at_ < others.size() && pool_->text_of(others[beside_at_].id) == id) return &others[beside_at_];
  return nullptr;
}

// Turns one node into a fixed-size record of numbers. For each part it first tries the neighbour's
// number by comparing content, and interns only on a difference. The views in `node` need to live
// only for this call, as everything kept is copied or interned.
void HeldBuilder::add(const cs::NodeView& node) {
  HeldPool& pool = *pool_;
  const HeldRecord* like = beside_of(node.id);
  HeldRecord record;
  record.id = like != nullptr ? like->id : pool.text(node.id);
  // Most nodes of a snapshot (and their parents) name one run.
  if (last_run_.second == 0 || last_run_.first != node.run_id)
    last_run_ = {std::string(node.run_id), pool.text(node.run_id)};
  record.run_id = last_run_.second;
  // Build times as seconds from the first node's: a snapshot's builds lie within decades.
  const std::int64_t seconds = node.built_at.seconds();
  // The first node added sets the base for all, so offsets may be negative. With a base of 1000, a
  // build at 4600 is held as 3600; one 3,000,000,000 seconds away exceeds INT32_MAX and goes to
  // `far_builds_` with its full timestamp.
  if (!built_base_) built_base_ = seconds;
  const std::int64_t offset = seconds - *built_base_;
  if (offset > INT32_MIN && offset <= INT32_MAX) {
    record.built_at = static_cast<std::int32_t>(offset);
  } else {
    record.built_at = HeldRecord::k_far_build;
    far_builds_.emplace_back(record.id, node.built_at);
  }

  if (like != nullptr && same_fingerprint(pool, like->fingerprint, node)) {
    record.fingerprint = like->fingerprint;
  } else {
    // `texts_`, `refs_` and `words_` are scratch buffers used again for each part and each node,
    // so they must be cleared or overwritten before every use.
    texts_.clear();
    texts_.push_back(node.digest);
    for (const auto& list : {node.components, node.cosmetic}) {
      for (const auto& [name, digest] : list) {
        texts_.push_back(name);
        texts_.push_back(digest);
      }
    }
    refs_.resize(texts_.size());
    pool.texts(texts_, refs_);
    words_.assign(refs_.begin(), refs_.end());
    // The count goes in after the digest, giving the layout that `same_fingerprint` expects: a
    // digest and one component make the refs d, n, x and the words d, 1, n, x.
    words_.insert(words_.begin() + 1, static_cast<std::uint32_t>(node.components.size()));
    record.fingerprint = pool.part(words_);
  }

  if (!node.inputs.empty()) {
    if (like != nullptr && same_inputs(pool, like->inputs, node)) {
      record.inputs = like->inputs;
    } else {
      // An input with a version adds three texts and one without adds a single text. The loop that
      // builds the words must walk the inputs in the same order and take as many refs for each, or
      // later names and values would shift.
      texts_.clear();
      for (const auto& [name, version] : node.inputs) {
        texts_.push_back(name);
        if (version) {
          texts_.push_back(version->value);
          texts_.push_back(version->source);
        }
      }
      refs_.resize(texts_.size());
      pool.texts(texts_, refs_);
      words_.clear();
      std::size_t at = 0;
      for (const auto& [name, version] : node.inputs) {
        words_.push_back(refs_[at++]);
        if (version) {
          words_.push_back(1);
          words_.push_back(refs_[at++]);
          words_.push_back(static_cast<std::uint32_t>(version->exactness));
          words_.push_back(refs_[at++]);
        } else {
          // Padding keeps every input at `k_input_words` words, so readers can step by a fixed
          // stride. An input a without a version becomes a, 0, 0, 0, 0.
          words_.insert(words_.end(), {0, 0, 0, 0});
        }
      }
      record.inputs = pool.part(words_);
    }
  }

  if (!node.parents.empty()) {
    // Ids and runs are held as two separate parts, so a rebuild that changes only the parents'
    // runs can still share the list of ids.
    const auto intern_list = [&](bool runs) {
      texts_.clear();
      for (const auto& [id, run] : node.parents) texts_.push_back(runs ? run : id);
      refs_.resize(texts_.size());
      pool.texts(texts_, refs_);
      return pool.part(refs_);
    };
    if (like != nullptr && same_parent_texts(pool, like->parents, node.parents, false)) {
      record.parents = like->parents;
    } else {
      record.parents = intern_list(false);
    }
    // When all parents carry this node's run, no list of runs is kept and 0 stands for it;
    // `HeldNode::parent` then answers with the node's own run.
    const bool own_run = std::all_of(node.parents.begin(), node.parents.end(),
                                     [&](const cs::NodeView::Pair& parent) { return parent.second == node.run_id; });
    if (own_run) {
      record.parent_runs = 0;
    } else if (like != nullptr && like->parent_runs != 0 &&
               same_parent_texts(pool, like->parent_runs, node.parents, true)) {
      record.parent_runs = like->parent_runs;
    } else {
      record.parent_runs = intern_list(true);
    }
  }

  if (node.tested) {
    if (like != nullptr && like->tested != 0 && same_tested(pool, like->tested, *node.tested)) {
      record.tested = like->tested;
    } else {
      const std::array<std::string_view, 2> texts{node.tested->run_id, node.tested->checks.value_or("")};
      std::array<Ref, 2> refs{};
      pool.texts(std::span(texts.data(), node.tested->checks ? 2 : 1), refs);
      const std::array<std::uint32_t, k_tested_words> words{
          refs[0], low_word(node.tested->at), high_word(node.tested->at), node.tested->checks ? 1U : 0U, refs[1]};
      record.tested = pool.part(words);
    }
  }
  if (node.checks_failed_in) {
    record.checks_failed_in =
        like != nullptr && like->checks_failed_in != 0 && pool.text_of(like->checks_failed_in) == *node.checks_failed_in
            ? like->checks_failed_in
            : pool.text(*node.checks_failed_in);
  }

  // Ids must rise strictly: a repeated id also clears the flag, so that `take` removes the
  // duplicate. Once cleared it stays so, and `last_id_` is no longer kept up.
  if (in_order_ && !records_.empty() && !(last_id_ < node.id)) in_order_ = false;
  if (in_order_) last_id_.assign(node.id);
  records_.push_back(record);
}

// Turns the collected records into a snapshot whose records are sorted by id text and unique,
// which `HeldSnapshot::find` and `beside_of` rely on. It moves the builder's contents out, so the
// builder is spent afterwards.
std::shared_ptr<HeldSnapshot> HeldBuilder::take(cs::SnapshotId id) && {
  const HeldPool& pool = *pool_;
  if (!in_order_) {
    // The last node of each id stands, as in the store reader's map.
    const auto by_id = [&](const HeldRecord& a, const HeldRecord& b) {
      return pool.text_of(a.id) < pool.text_of(b.id);
    };
    // A stable sort keeps nodes of one id in the order they were added, so the last of each group
    // is the latest. Adding a, b, a gives a1, a2, b, and the loop below keeps a2 and b.
    std::stable_sort(records_.begin(), records_.end(), by_id);
    std::size_t kept = 0;
    for (std::size_t index = 0; index < records_.size(); ++index) {
      // Comparing numbers is enough here, since the pool gives equal ids one number.
      if (index + 1 < records_.size() && records_[index].id == records_[index + 1].id) continue;
      records_[kept++] = records_[index];
    }
    records_.resize(kept);
  }
  // The last of an id stands here too.
  std::stable_sort(far_builds_.begin(), far_builds_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // An id added first with a far build and then with a near one leaves its entry here. It is never
  // read, because the record that stands holds an offset and not the marker.
  std::size_t far_kept = 0;
  for (std::size_t index = 0; index < far_builds_.size(); ++index) {
    if (index + 1 < far_builds_.size() && far_builds_[index].first == far_builds_[index + 1].first) continue;
    far_builds_[far_kept++] = far_builds_[index];
  }
  far_builds_.resize(far_kept);
  auto held = std::make_shared<HeldSnapshot>();
  held->id = id;
  held->built_base = built_base_.value_or(0);
  held->far_builds = std::move(far_builds_);
  if (records_.capacity() != records_.size()) records_.shrink_to_fit();
  held->records = std::move(records_);
  held->pool = std::move(pool_);
  // `pool_` was moved from just above, so the pool is reached through the snapshot.
  held->pool->count_snapshot();
  return held;
}

// Completes the snapshot with the header's fields; any nodes in `header` are ignored, as the
// records come from `add`.
std::shared_ptr<const HeldSnapshot> HeldBuilder::finish(cs::SnapshotId id, cs::StateSnapshot header) && {
  const HeldSnapshot* beside = beside_;
  std::shared_ptr<HeldSnapshot> held = std::move(*this).take(id);
  held->schema_version = header.schema_version;
  held->parent = header.parent;
  held->created_at = header.created_at;
  held->run_id = std::move(header.run_id);
  held->target = std::move(header.target);
  // Snapshots with equal sources share one map. Empty sources that match no neighbour's leave the
  // pointer null, which `full` turns back into an empty map.
  if (beside != nullptr && beside->sources && *beside->sources == header.sources) {
    held->sources = beside->sources;
  } else if (!header.sources.empty()) {
    held->sources =
        std::make_shared<const std::map<std::string, cs::SourceState, std::less<>>>(std::move(header.sources));
  }
  return held;
}

namespace {

// A node as views, for the builder, with the lists the views point into.
struct ViewLists {
  // One `ViewLists` serves many nodes to save allocations. Filling it for the next node
  // invalidates the view made before it, so each view must be used up first.
  std::vector<cs::NodeView::Pair> components;
  std::vector<cs::NodeView::Pair> cosmetic;
  std::vector<cs::NodeView::Input> inputs;
  std::vector<cs::NodeView::Pair> parents;
};

// The view borrows from both `state` and `lists`, so neither may change or go away while it is in
// use.
cs::NodeView view_of(std::string_view id, const cs::NodeState& state, ViewLists& lists) {
  lists.components.assign(state.fingerprint.components.begin(), state.fingerprint.components.end());
  lists.cosmetic.assign(state.fingerprint.cosmetic.begin(), state.fingerprint.cosmetic.end());
  lists.inputs.clear();
  for (const auto& [name, version] : state.inputs) {
    std::optional<cs::NodeView::Version> view;
    if (version) view = cs::NodeView::Version{version->value, version->exactness, version->source};
    lists.inputs.emplace_back(name, view);
  }
  lists.parents.assign(state.parents.begin(), state.parents.end());
  cs::NodeView view;
  view.id = id;
  view.digest = state.fingerprint.digest;
  view.components = lists.components;
  view.cosmetic = lists.cosmetic;
  view.built_at = state.built_at;
  view.run_id = state.run_id;
  view.inputs = lists.inputs;
  view.parents = lists.parents;
  if (state.tested) {
    view.tested = cs::NodeView::Tested{
        state.tested->run_id, state.tested->at,
        state.tested->checks ? std::optional<std::string_view>(*state.tested->checks) : std::nullopt};
  }
  if (state.checks_failed_in) view.checks_failed_in = *state.checks_failed_in;
  return view;
}

// A held node as views into its pool.
cs::NodeView view_of(const HeldSnapshot& snapshot, const HeldRecord& record, ViewLists& lists) {
  const HeldPool& pool = *snapshot.pool;
  const HeldNode node(snapshot, record);
  const std::span<const std::uint32_t> print = pool.part_of(record.fingerprint);
  lists.components.clear();
  lists.cosmetic.clear();
  if (print.size() >= 2) {
    for (std::size_t at = 2; at + 1 < print.size(); at += 2) {
      auto& into = at < 2 + 2 * static_cast<std::size_t>(print[1]) ? lists.components : lists.cosmetic;
      into.emplace_back(pool.text_of(print[at]), pool.text_of(print[at + 1]));
    }
  }
  lists.inputs.clear();
  const std::span<const std::uint32_t> inputs = pool.part_of(record.inputs);
  for (std::size_t at = 0; at + k_input_words <= inputs.size(); at += k_input_words) {
    std::optional<cs::NodeView::Version> version;
    if (inputs[at + 1] != 0) {
      version = cs::NodeView::Version{pool.text_of(inputs[at + 2]), static_cast<cs::Exactness>(inputs[at + 3]),
                                      pool.text_of(inputs[at + 4])};
    }
    lists.inputs.emplace_back(pool.text_of(inputs[at]), version);
  }
  lists.parents.clear();
  // `parent` fills in the node's own run where no list of runs was kept, so the builder sees
  // complete pairs and can decide afresh how to hold them.
  for (std::size_t index = 0; index < node.parent_count(); ++index) lists.parents.push_back(node.parent(index));
  cs::NodeView view;
  view.id = node.id();
  view.digest = print.empty() ? std::string_view() : pool.text_of(print[0]);
  view.components = lists.components;
  view.cosmetic = lists.cosmetic;
  view.built_at = node.built_at();
  view.run_id = node.run_id();
  view.inputs = lists.inputs;
  view.parents = lists.parents;
  const std::span<const std::uint32_t> tested = pool.part_of(record.tested);
  if (tested.size() == k_tested_words) {
    view.tested = cs::NodeView::Tested{pool.text_of(tested[0]), timestamp_of(time_of(tested[1], tested[2])),
                                       tested[3] != 0 ? std::optional(pool.text_of(tested[4])) : std::nullopt};
  }
  if (record.checks_failed_in != 0) view.checks_failed_in = pool.text_of(record.checks_failed_in);
  return view;
}

}  // namespace

std::shared_ptr<const HeldSnapshot> HeldSnapshot::hold(cs::SnapshotId id, const cs::StateSnapshot& snapshot,
                                                       std::shared_ptr<HeldPool> pool, const HeldSnapshot* beside) {
  HeldBuilder builder(std::move(pool), beside);
  ViewLists lists;
  // `add` is done with the view before the next `view_of` refills `lists`.
  for (const auto& [node_id, state] : snapshot.nodes) builder.add(view_of(node_id, state, lists));
  // The header is copied field by field so that the nodes, by far the largest member, aren't
  // copied along.
  cs::StateSnapshot header;
  header.schema_version = snapshot.schema_version;
  header.parent = snapshot.parent;
  header.created_at = snapshot.created_at;
  header.run_id = snapshot.run_id;
  header.target = snapshot.target;
  header.sources = snapshot.sources;
  return std::move(builder).finish(id, std::move(header));
}

// Holds the same nodes again in another pool. Numbers mean nothing outside their own pool, so each
// record goes through views of its texts and is interned anew. This snapshot and its pool must
// stay alive until that is done. `beside` helps only if it already lies in `into`.
std::shared_ptr<const HeldSnapshot> HeldSnapshot::moved_to(std::shared_ptr<HeldPool> into,
                                                           const HeldSnapshot* beside) const {
  HeldBuilder builder(std::move(into), beside);
  ViewLists lists;
  for (const HeldRecord& record : records) builder.add(view_of(*this, record, lists));
  std::shared_ptr<HeldSnapshot> moved = std::move(builder).take(id);
  moved->schema_version = schema_version;
  moved->parent = parent;
  moved->created_at = created_at;
  moved->run_id = run_id;
  moved->target = target;
  moved->sources = sources;  // the same map, shared
  return moved;
}

// A binary search by id text, which needs the order that `take` sets up. The result points into
// `records`, so it is good only while this snapshot lives.
std::optional<HeldNode> HeldSnapshot::find(std::string_view node) const {
  const HeldPool& held = *pool;
  const auto found =
      std::lower_bound(records.begin(), records.end(), node,
                       [&](const HeldRecord& record, std::string_view id) { return held.text_of(record.id) < id; });
  if (found == records.end() || held.text_of(found->id) != node) return std::nullopt;
  return HeldNode(*this, *found);
}

cs::StateSnapshot HeldSnapshot::full() const {
  cs::StateSnapshot out;
  out.schema_version = schema_version;
  out.parent = parent;
  out.created_at = created_at;
  out.run_id = run_id;
  // Records are in id order, so the hint at the end makes each insertion cheap.
  for (const HeldNode node : nodes()) out.nodes.emplace_hint(out.nodes.end(), node.id(), node.state());
  out.target = target;
  if (sources) out.sources = *sources;
  return out;
}

// Puts all snapshots in one pool and holds each beside the one before it, so parts that didn't
// change between neighbours are found by comparison and reused. The pool lives on through the
// snapshots; an empty `read` gives an empty list.
HeldList hold_all(const std::vector<std::pair<cs::SnapshotId, cs::StateSnapshot>>& read) {
  auto pool = std::make_shared<HeldPool>();
  HeldList held;
  held.reserve(read.size());
  for (const auto& [id, snapshot] : read) {
    // The first snapshot has no neighbour. For the others the plain pointer stays good during the
    // call, since the list owns the snapshot it points to.
    held.push_back(HeldSnapshot::hold(id, snapshot, pool, held.empty() ? nullptr : held.back().get()));
  }
  return held;
}

}  // namespace nuv_web::dashboard::state
