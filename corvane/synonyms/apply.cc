// Applying the matches of one text.
//
// Taken literally, every match rewrites the whole running text, which makes a
// long text full of variants cost its length times its matches. That is the
// cheapest way only for a few matches in a short text; two others keep the
// work near the text's length with the output unchanged:
//  * tokens: when no variant found can meet another variant or a canonical
//    word (none lies inside, contains or overlaps the edge of another, none
//    overlaps itself, no canonical word is empty), the running text is always
//    the text's own pieces between its matches, and one word at each match:
//    a variant's occurrences in it are exactly the matches that currently
//    hold that variant. A match then moves every token holding its variant
//    to its canonical word at once (one union of two classes), however many
//    there are, and the text is written once at the end. Variants that are
//    one another's canonical words (a pair rewritten back and forth) take
//    this way;
//  * otherwise the running text is a linked list of bytes, and the
//    occurrences of every variant (and of every canonical word that contains
//    its variant, which decides whether a match is skipped) are kept up to
//    date as replacements go: a replacement rescans only the bytes around the
//    occurrence it rewrites. A match whose variant is absent costs nothing;
//    one that is present costs its occurrences, not the text.
// Both count their steps against the text's work budget, which stops the
// few inputs whose rewrite is quadratic by its nature (every match rewriting
// most of the text).
//
// UTF-8 is self-synchronising, so byte matches are character matches, and a
// byte prefix or suffix shared by two texts is a character one.
#include "synonyms/apply.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/replace_all.h"

namespace corvane::synonyms {

uint64_t work_budget(size_t bytes) { return kStepsPerByte * std::max<uint64_t>(bytes, kFloorBytes); }

RewriteTooCostly::RewriteTooCostly(size_t bytes, uint64_t budget)
    : std::runtime_error("synonym rewrite past its work budget"), bytes(bytes), budget(budget) {}

namespace {

class Budget {
 public:
  explicit Budget(size_t bytes) : bytes_(bytes), budget_(work_budget(bytes)), left_(budget_) {}
  void spend(uint64_t steps) {
    if (steps > left_) throw RewriteTooCostly(bytes_, budget_);
    left_ -= steps;
  }

 private:
  size_t bytes_;
  uint64_t budget_, left_;
};

// An Aho-Corasick automaton over bytes, of distinct non-empty words.
class Automaton {
 public:
  static constexpr int32_t kRoot = 0;

  explicit Automaton(const std::vector<std::string_view>& words) {
    std::vector<std::vector<std::pair<unsigned char, int32_t>>> next(1);  // sorted by byte
    nodes_.emplace_back();
    for (size_t i = 0; i < words.size(); ++i) {
      int32_t node = kRoot;
      for (unsigned char byte : words[i]) {
        auto& edges = next[node];
        auto it = std::lower_bound(edges.begin(), edges.end(), byte, before);
        if (it != edges.end() && it->first == byte) {
          node = it->second;
          continue;
        }
        int32_t made = static_cast<int32_t>(nodes_.size());
        edges.insert(it, {byte, made});
        nodes_.emplace_back();
        next.emplace_back();
        node = made;
      }
      nodes_[node].word = static_cast<int32_t>(i);
    }
    // The edges of all nodes in one array, each node's sorted by byte.
    root_next_.fill(-1);
    for (const auto& [byte, to] : next[kRoot]) root_next_[byte] = to;
    for (size_t node = 0; node < next.size(); ++node) {
      nodes_[node].edges = static_cast<uint32_t>(edges_.size());
      edges_.insert(edges_.end(), next[node].begin(), next[node].end());
    }
    nodes_.emplace_back().edges = static_cast<uint32_t>(edges_.size());  // the end of the last
    // Fail links, breadth first.
    std::vector<int32_t> queue;
    for (const auto& [byte, to] : next[kRoot]) queue.push_back(to);
    for (size_t at = 0; at < queue.size(); ++at) {
      int32_t node = queue[at];
      for (const auto& [byte, to] : next[node]) {
        int32_t f = step(nodes_[node].fail, byte);
        nodes_[to].fail = f;
        nodes_[to].suffix_word = nodes_[f].word >= 0 ? f : nodes_[f].suffix_word;
        queue.push_back(to);
      }
    }
  }

  int32_t step(int32_t state, unsigned char byte) const {
    for (;;) {
      int32_t next = child(state, byte);
      if (next >= 0) return next;
      if (state == kRoot) return kRoot;
      state = nodes_[state].fail;
    }
  }
  // Some word ends at this state (its own, or a shorter one as its suffix).
  bool ends_word(int32_t state) const { return nodes_[state].word >= 0 || nodes_[state].suffix_word >= 0; }
  int32_t fail(int32_t state) const { return nodes_[state].fail; }
  // The word whose whole text leads to this state, or -1.
  int32_t word(int32_t state) const { return nodes_[state].word; }
  // Calls f(word) for every word that ends at this state.
  template <class F>
  void each_word(int32_t state, F&& f) const {
    int32_t at = nodes_[state].word >= 0 ? state : nodes_[state].suffix_word;
    for (; at >= 0; at = nodes_[at].suffix_word) f(nodes_[at].word);
  }

 private:
  struct Node {
    uint32_t edges = 0;  // its first edge in edges_; the next node's first ends them
    int32_t fail = kRoot;
    int32_t word = -1;         // the word whose whole text leads here
    int32_t suffix_word = -1;  // the nearest state on the fail chain with a word
  };

  static bool before(const std::pair<unsigned char, int32_t>& e, unsigned char b) { return e.first < b; }

  int32_t child(int32_t node, unsigned char byte) const {
    if (node == kRoot) return root_next_[byte];
    auto first = edges_.begin() + nodes_[node].edges, last = edges_.begin() + nodes_[node + 1].edges;
    auto it = std::lower_bound(first, last, byte, before);
    return it != last && it->first == byte ? it->second : -1;
  }

  std::vector<Node> nodes_;
  std::vector<std::pair<unsigned char, int32_t>> edges_;
  std::array<int32_t, 256> root_next_;
};

// The prefix function of `word`: at i, the length of the longest proper
// prefix of word[0..i] that is also its suffix.
std::vector<uint32_t> prefix_function(std::string_view word) {
  std::vector<uint32_t> pi(word.size(), 0);
  for (size_t i = 1; i < word.size(); ++i) {
    uint32_t k = pi[i - 1];
    while (k > 0 && word[i] != word[k]) k = pi[k - 1];
    if (word[i] == word[k]) ++k;
    pi[i] = k;
  }
  return pi;
}

// The first occurrence of `word` in `text` at or after `from` (npos if none),
// in time linear in the bytes read.
size_t find_from(std::string_view text, size_t from, std::string_view word, const std::vector<uint32_t>& pi) {
  size_t q = 0;
  for (size_t i = from; i < text.size(); ++i) {
    while (q > 0 && text[i] != word[q]) q = pi[q - 1];
    if (text[i] == word[q]) ++q;
    if (q == word.size()) return i + 1 - q;
  }
  return std::string_view::npos;
}

// A proper suffix of `a` is a proper prefix of `b`.
bool overlaps(std::string_view a, std::string_view b) {
  size_t most = std::min(a.size(), b.size());
  for (size_t k = 1; k < most; ++k)
    if (a.substr(a.size() - k) == b.substr(0, k)) return true;
  return false;
}

// The variants, then the canonical words that are not variants; equal texts
// share one id.
struct Words {
  std::vector<std::string_view> text;
  std::vector<uint32_t> canonical;  // per variant, its canonical word's id
};

Words words_of(const std::vector<Variant>& variants) {
  Words w;
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(variants.size() * 2);
  for (uint32_t i = 0; i < variants.size(); ++i) {
    w.text.push_back(variants[i].text);
    ids.emplace(variants[i].text, i);
  }
  for (const Variant& v : variants) {
    auto [at, added] = ids.try_emplace(v.canonical, static_cast<uint32_t>(w.text.size()));
    if (added) w.text.push_back(v.canonical);
    w.canonical.push_back(at->second);
  }
  return w;
}

// Whether the variants can be rewritten as tokens: every canonical word is
// non-empty, and for every variant x and every word y (variant or canonical)
// neither lies inside the other and no proper suffix of one is a proper
// prefix of the other (for y = x: x does not overlap itself). A few short
// words are compared pair by pair; more go through two automata, the
// variants' one left in `of_variants` for the general way.
bool tokens_apply(size_t variants, const Words& w, std::optional<Automaton>& of_variants) {
  for (size_t i = 0; i < variants; ++i) {
    std::string_view c = w.text[w.canonical[i]];
    if (c.empty() || (w.canonical[i] != i && c.find(w.text[i]) != std::string_view::npos)) return false;
  }
  size_t longest = 0;
  for (std::string_view t : w.text) longest = std::max(longest, t.size());
  if (variants * w.text.size() <= 64 && longest <= 64) {
    for (size_t x = 0; x < variants; ++x) {
      std::string_view a = w.text[x];
      for (size_t y = 0; y < w.text.size(); ++y) {
        std::string_view b = w.text[y];
        if (x == y ? overlaps(a, a)
                   : a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos || overlaps(a, b) ||
                         overlaps(b, a))
          return false;
      }
    }
    return true;
  }
  // Each word y through the variants' automaton: no variant ends inside y
  // before its end or as its proper suffix, and no proper suffix of y begins
  // a variant (for two variants, this covers both ways round). Then each
  // variant x through the automaton of the other canonical words, the same
  // the other way round.
  auto clean = [](const Automaton& a, std::string_view text, bool own) {
    int32_t state = Automaton::kRoot;
    for (size_t i = 0; i < text.size(); ++i) {
      state = a.step(state, static_cast<unsigned char>(text[i]));
      if (i + 1 < text.size() && a.ends_word(state)) return false;
    }
    // A word of the automaton ends at its own state; its proper suffixes
    // are what follows it on the fail chain.
    return (own ? a.fail(state) : state) == Automaton::kRoot;
  };
  std::vector<std::string_view> only_variants(w.text.begin(), w.text.begin() + static_cast<ptrdiff_t>(variants));
  of_variants.emplace(only_variants);
  for (size_t y = 0; y < w.text.size(); ++y)
    if (!clean(*of_variants, w.text[y], y < variants)) return false;
  if (w.text.size() == variants) return true;
  std::vector<std::string_view> other(w.text.begin() + static_cast<ptrdiff_t>(variants), w.text.end());
  Automaton of_other(other);
  for (size_t x = 0; x < variants; ++x)
    if (!clean(of_other, w.text[x], false)) return false;
  return true;
}

// The rewrite as tokens (see tokens_apply). Each match is one occurrence of
// its variant, in text order and none overlapping another: with the
// variants' automaton, they are the words its states lead to whole; without
// it (few variants), they are found one after another from the end of the
// last. std::nullopt if the matches are not the text's (the general way then
// takes them as given).
std::optional<Rewritten> by_tokens(std::string_view text, const Words& w, const std::vector<uint32_t>& order,
                                   const std::optional<Automaton>& of_variants, Budget& budget) {
  budget.spend(text.size());
  std::vector<size_t> starts(order.size());
  if (of_variants) {
    size_t j = 0;
    int32_t state = Automaton::kRoot;
    for (size_t i = 0; i < text.size(); ++i) {
      state = of_variants->step(state, static_cast<unsigned char>(text[i]));
      int32_t v = of_variants->word(state);
      if (v < 0) continue;
      if (j == order.size() || order[j] != static_cast<uint32_t>(v)) return std::nullopt;
      starts[j++] = i + 1 - w.text[v].size();
    }
    if (j != order.size()) return std::nullopt;
  } else {
    std::vector<std::vector<uint32_t>> pi(w.canonical.size());
    size_t from = 0;
    for (size_t j = 0; j < order.size(); ++j) {
      std::string_view v = w.text[order[j]];
      if (pi[order[j]].empty()) pi[order[j]] = prefix_function(v);
      size_t at = find_from(text, from, v, pi[order[j]]);
      if (at == std::string_view::npos) return std::nullopt;
      starts[j] = at;
      from = at + v.size();
    }
  }
  // Tokens holding the same word form a class; a class moves to another
  // word, or joins the class already holding that word.
  std::vector<int32_t> class_of(w.text.size(), -1);
  std::vector<uint32_t> parent, word;
  std::vector<uint32_t> token(order.size());
  for (size_t j = 0; j < order.size(); ++j) {
    uint32_t v = order[j];
    if (class_of[v] < 0) {
      class_of[v] = static_cast<int32_t>(parent.size());
      parent.push_back(static_cast<uint32_t>(parent.size()));
      word.push_back(v);
    }
    token[j] = static_cast<uint32_t>(class_of[v]);
  }
  Rewritten out;
  for (uint32_t v : order) {
    uint32_t c = w.canonical[v];
    // Only a canonical word equal to its variant contains it here.
    if (c == v) {
      out.applied = out.applied || class_of[v] < 0;
      continue;
    }
    out.applied = true;
    int32_t g = class_of[v];
    if (g < 0) continue;
    class_of[v] = -1;
    if (class_of[c] < 0) {
      class_of[c] = g;
      word[g] = c;
    } else {
      parent[g] = static_cast<uint32_t>(class_of[c]);
    }
  }
  auto root = [&](uint32_t g) {
    uint32_t r = g;
    while (parent[r] != r) r = parent[r];
    while (parent[g] != r) g = std::exchange(parent[g], r);
    return r;
  };
  size_t size = text.size();
  for (size_t j = 0; j < order.size(); ++j) {
    token[j] = word[root(token[j])];
    size = size - w.text[order[j]].size() + w.text[token[j]].size();
  }
  budget.spend(size);
  out.text.reserve(size);
  size_t from = 0;
  for (size_t j = 0; j < order.size(); ++j) {
    out.text.append(text.substr(from, starts[j] - from));
    out.text.append(w.text[token[j]]);
    from = starts[j] + w.text[order[j]].size();
  }
  out.text.append(text.substr(from));
  return out;
}

// The occurrences of the tracked words in the running text, each known by
// its word and the node that ends it, and kept in two lists: those ending at
// its node, and those of its word.
class Occurrences {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit Occurrences(size_t words) : first_(words, kNone), count_(words, 0) {}

  void add_node() { at_node_.push_back(kNone); }
  bool any(uint32_t word) const { return count_[word] > 0; }

  void add(uint32_t word, uint32_t node) {
    uint32_t e;
    if (free_ != kNone) {
      e = free_;
      free_ = entries_[e].next_at_node;
    } else {
      e = static_cast<uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    entries_[e] = Entry{word, node, at_node_[node], kNone, first_[word]};
    if (first_[word] != kNone) entries_[first_[word]].prev_of_word = e;
    first_[word] = e;
    at_node_[node] = e;
    ++count_[word];
  }

  // Drops the occurrences ending at `node` for which keep(word) is false.
  template <class F>
  void drop_at(uint32_t node, F&& keep) {
    for (uint32_t* link = &at_node_[node]; *link != kNone;) {
      uint32_t e = *link;
      Entry& entry = entries_[e];
      if (keep(entry.word)) {
        link = &entry.next_at_node;
        continue;
      }
      *link = entry.next_at_node;
      if (entry.prev_of_word != kNone)
        entries_[entry.prev_of_word].next_of_word = entry.next_of_word;
      else
        first_[entry.word] = entry.next_of_word;
      if (entry.next_of_word != kNone) entries_[entry.next_of_word].prev_of_word = entry.prev_of_word;
      --count_[entry.word];
      entry.next_at_node = free_;
      free_ = e;
    }
  }

  bool has(uint32_t word, uint32_t node) const {
    for (uint32_t e = at_node_[node]; e != kNone; e = entries_[e].next_at_node)
      if (entries_[e].word == word) return true;
    return false;
  }

  // Calls f(node) for the node that ends each of the word's occurrences.
  template <class F>
  void each_of(uint32_t word, F&& f) const {
    for (uint32_t e = first_[word]; e != kNone; e = entries_[e].next_of_word) f(entries_[e].node);
  }

 private:
  struct Entry {
    uint32_t word, node, next_at_node, prev_of_word, next_of_word;
  };
  std::vector<Entry> entries_;
  std::vector<uint32_t> at_node_, first_, count_;
  uint32_t free_ = kNone;
};

// The running text as a doubly linked list of bytes, with the occurrences
// of the tracked words (every variant, and every canonical word that contains
// its variant). Nodes keep their ids while they are in the text, so an
// occurrence stays known however the text around it changes.
class Running {
 public:
  // `of_variants`, when given, is the variants' automaton.
  Running(std::string_view text, const std::vector<Variant>& variants, Budget& budget,
          std::optional<Automaton>& of_variants)
      : budget_(budget), automaton_(of(variants, of_variants)), occurrences_(tracked_.size()) {
    for (std::string_view p : tracked_) longest_ = std::max(longest_, p.size());
    budget_.spend(text.size());
    next_.resize(text.size() + 2);
    prev_.resize(text.size() + 2);
    byte_.resize(text.size() + 2);
    for (size_t i = 0; i < text.size() + 2; ++i) occurrences_.add_node();
    next_[kHead] = text.empty() ? kTail : 2;
    prev_[kTail] = text.empty() ? kHead : static_cast<uint32_t>(text.size() + 1);
    int32_t state = Automaton::kRoot;
    for (size_t i = 0; i < text.size(); ++i) {
      uint32_t node = static_cast<uint32_t>(i + 2);
      byte_[node] = static_cast<unsigned char>(text[i]);
      prev_[node] = node - 1 == 1 ? kHead : node - 1;
      next_[node] = i + 1 == text.size() ? kTail : node + 1;
      state = automaton_.step(state, byte_[node]);
      automaton_.each_word(state, [&](int32_t p) {
        budget_.spend(1);
        occurrences_.add(static_cast<uint32_t>(p), node);
      });
    }
  }

  // One match of variant v; whether it was applied (not skipped).
  bool apply(uint32_t v) {
    int32_t holder = canonical_[v];
    if (holder >= 0 && occurrences_.any(static_cast<uint32_t>(holder))) return false;
    if (!occurrences_.any(v)) return true;
    for (uint32_t end : choose(v)) replace(end, v);
    return true;
  }

  std::string text() {
    std::string out;
    for (uint32_t node = next_[kHead]; node != kTail; node = next_[node]) out.push_back(static_cast<char>(byte_[node]));
    budget_.spend(out.size());
    return out;
  }

 private:
  static constexpr uint32_t kHead = 0, kTail = 1;

  // The tracked words' automaton: the variants' one unless some canonical
  // word holds its variant and is no variant.
  const Automaton& of(const std::vector<Variant>& variants, std::optional<Automaton>& of_variants) {
    track(variants);
    if (!of_variants || tracked_.size() != variants.size()) of_variants.emplace(tracked_);
    return *of_variants;
  }

  // The tracked words: the variants (same ids), then the canonical words
  // that contain their variant and are no variant.
  void track(const std::vector<Variant>& variants) {
    std::unordered_map<std::string_view, int32_t> ids;
    for (const Variant& v : variants) {
      ids.emplace(v.text, static_cast<int32_t>(tracked_.size()));
      tracked_.push_back(v.text);
      canonical_text_.push_back(v.canonical);
      self_overlapping_.push_back(prefix_function(v.text).back() > 0);
    }
    for (const Variant& v : variants) {
      int32_t holder = -1;
      if (v.canonical.find(v.text) != std::string::npos) {
        auto [at, added] = ids.try_emplace(v.canonical, static_cast<int32_t>(tracked_.size()));
        if (added) tracked_.push_back(v.canonical);
        holder = at->second;
      }
      canonical_.push_back(holder);
    }
  }

  // The occurrences of v that a left-to-right replacement takes: all of
  // them unless v overlaps itself; then, in each run of overlapping ones,
  // the first and each next one that starts after the last taken ends.
  std::vector<uint32_t> choose(uint32_t v) {
    std::vector<uint32_t> ends;
    occurrences_.each_of(v, [&](uint32_t node) { ends.push_back(node); });
    budget_.spend(ends.size());
    if (!self_overlapping_[v]) return ends;
    size_t size = tracked_[v].size();
    std::vector<uint32_t> out;
    for (uint32_t end : ends) {
      // The first of its run: no occurrence ends within its bytes.
      bool first = true;
      uint32_t at = end;
      for (size_t i = 1; i < size && first; ++i) {
        at = prev_[at];
        if (at == kHead) break;
        budget_.spend(1);
        first = !occurrences_.has(v, at);
      }
      if (!first) continue;
      out.push_back(end);
      size_t since_taken = 0, since_seen = 0;
      for (uint32_t node = next_[end]; node != kTail; node = next_[node]) {
        ++since_taken;
        if (++since_seen >= size) break;  // the run is over
        budget_.spend(1);
        if (!occurrences_.has(v, node)) continue;
        since_seen = 0;
        if (since_taken >= size) {
          out.push_back(node);
          since_taken = 0;
        }
      }
    }
    return out;
  }

  // The occurrence of v ending at `end` becomes v's canonical word.
  void replace(uint32_t end, uint32_t v) {
    size_t size = tracked_[v].size();
    uint32_t start = end;
    for (size_t i = 1; i < size; ++i) start = prev_[start];
    uint32_t left = prev_[start], right = next_[end];
    // Occurrences that lose a byte are gone: those ending in the replaced
    // bytes, and those ending after them that start within them.
    size_t reach = 0;
    for (uint32_t node = start;; node = next_[node]) {
      ++reach;
      occurrences_.drop_at(node, [](uint32_t) { return false; });
      if (node == end) break;
    }
    for (uint32_t node = right; node != kTail && reach < size + longest_ - 1; node = next_[node]) {
      size_t behind = ++reach - size;  // bytes from the replaced ones' end to this node's end
      occurrences_.drop_at(node, [&](uint32_t p) { return tracked_[p].size() <= behind; });
    }
    budget_.spend(reach);
    for (uint32_t node = start;;) {
      uint32_t after = next_[node];
      free_.push_back(node);
      if (node == end) break;
      node = after;
    }
    uint32_t at = left;
    for (char byte : canonical_text_[v]) {
      uint32_t node = make(static_cast<unsigned char>(byte));
      next_[at] = node;
      prev_[node] = at;
      at = node;
    }
    next_[at] = right;
    prev_[right] = at;
    // Occurrences that take a written byte, or that span the join when
    // nothing was written, are new.
    size_t first = around(left, right, canonical_text_[v].empty() ? right : next_[left]);
    scan(first, first + canonical_text_[v].size(),
         [&](int32_t p, uint32_t node) { occurrences_.add(static_cast<uint32_t>(p), node); });
  }

  // Fills window_ with up to longest_ - 1 nodes before `left`'s successor,
  // the nodes from `from` up to `right` (exclusive), and up to longest_ - 1
  // nodes from `right` on; gives the index of `from`.
  size_t around(uint32_t left, uint32_t right, uint32_t from) {
    window_.clear();
    for (uint32_t node = left; node != kHead && window_.size() + 1 < longest_; node = prev_[node])
      window_.push_back(node);
    std::reverse(window_.begin(), window_.end());
    size_t first = window_.size();
    for (uint32_t node = from; node != right; node = next_[node]) window_.push_back(node);
    size_t mid = window_.size();
    for (uint32_t node = right; node != kTail && window_.size() - mid + 1 < longest_; node = next_[node])
      window_.push_back(node);
    budget_.spend(window_.size());
    return first;
  }

  // Calls f(word, end node) for every tracked occurrence within window_ that
  // takes a byte of [first, last), or, when that is empty, spans it.
  template <class F>
  void scan(size_t first, size_t last, F&& f) {
    int32_t state = Automaton::kRoot;
    for (size_t j = 0; j < window_.size(); ++j) {
      state = automaton_.step(state, byte_[window_[j]]);
      if (j < first) continue;
      automaton_.each_word(state, [&](int32_t p) {
        budget_.spend(1);
        if (j + 1 - tracked_[p].size() < last) f(p, window_[j]);
      });
    }
  }

  uint32_t make(unsigned char byte) {
    budget_.spend(1);
    uint32_t node;
    if (!free_.empty()) {
      node = free_.back();
      free_.pop_back();
    } else {
      node = static_cast<uint32_t>(next_.size());
      next_.push_back(0);
      prev_.push_back(0);
      byte_.push_back(0);
      occurrences_.add_node();
    }
    byte_[node] = byte;
    return node;
  }

  Budget& budget_;
  std::vector<std::string_view> tracked_;
  std::vector<std::string_view> canonical_text_;  // per variant
  std::vector<int32_t> canonical_;                // per variant: the tracked word that decides a skip, or -1
  std::vector<char> self_overlapping_;            // per variant
  const Automaton& automaton_;
  Occurrences occurrences_;
  size_t longest_ = 0;
  std::vector<uint32_t> next_, prev_, free_, window_;
  std::vector<unsigned char> byte_;
};

// The rule as it reads, one pass of the running text per match: the
// cheapest way for a few matches in a short text.
constexpr size_t kAsItReads = 16 * 1024;  // matches times bytes

Rewritten as_it_reads(std::string_view text, const std::vector<Variant>& variants, const std::vector<uint32_t>& order,
                      Budget& budget) {
  Rewritten out{std::string(text), false};
  for (uint32_t id : order) {
    const Variant& v = variants[id];
    budget.spend(out.text.size());
    if (v.canonical.find(v.text) != std::string::npos && out.text.find(v.canonical) != std::string::npos) continue;
    out.applied = true;
    if (out.text.find(v.text) == std::string::npos) continue;
    out.text = replace_all(out.text, v.text, v.canonical);
    budget.spend(out.text.size());
  }
  return out;
}

}  // namespace

Rewritten apply_matches(std::string_view text, const std::vector<Variant>& variants,
                        const std::vector<uint32_t>& order) {
  if (order.empty()) return {std::string(text), false};
  Budget budget(text.size());
  budget.spend(order.size());
  if (order.size() * text.size() <= kAsItReads) return as_it_reads(text, variants, order, budget);
  try {
    Words words = words_of(variants);
    std::optional<Automaton> of_variants;
    if (tokens_apply(variants.size(), words, of_variants))
      if (auto done = by_tokens(text, words, order, of_variants, budget)) return std::move(*done);
    Running running(text, variants, budget, of_variants);
    bool applied = false;
    for (uint32_t v : order) applied = running.apply(v) || applied;
    return {running.text(), applied};
  } catch (const RewriteTooCostly&) {
    // Keeping occurrences up to date costs per occurrence, and variants
    // that keep rewriting one another's words can make that cost more than
    // the rule taken literally costs on a short text (two passes of the
    // text per match): where that fits the budget, it is taken instead,
    // with a budget of its own.
    uint64_t literal = 2 * static_cast<uint64_t>(order.size()) * text.size();
    if (literal > work_budget(text.size())) throw;
    Budget again(text.size());
    return as_it_reads(text, variants, order, again);
  }
}

}  // namespace corvane::synonyms
