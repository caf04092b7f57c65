// Applying the matches of one text.
//
// Taken literally, every match rewrites the whole running text, which makes a
// long text full of variants cost its length times its matches. Two things
// keep it linear where they can:
//  * when the variants found cannot interact (below), every occurrence in the
//    text is exactly one variant's, no replacement writes or completes an
//    occurrence of any variant, and no match is ever skipped; the running
//    text then ends as the text with each occurrence replaced, built in one
//    left-to-right pass;
//  * otherwise the matches are applied in turn, but a match whose variant was
//    already dealt with since the running text last changed is a no-op, and
//    a variant not in the running text needs no rebuild.
// UTF-8 is self-synchronising, so byte matches are character matches, and a
// byte prefix or suffix shared by two texts is a character one.
#include "synonyms/apply.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

namespace corvane::synonyms {

namespace {

// An Aho-Corasick automaton over bytes.
class Patterns {
 public:
  static constexpr int32_t kRoot = 0;

  explicit Patterns(const std::vector<std::string_view>& words) {
    nodes_.emplace_back();
    root_next_.fill(-1);
    for (size_t i = 0; i < words.size(); ++i) add(words[i], static_cast<int32_t>(i));
    link();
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
  bool ends_word(int32_t state) const { return nodes_[state].output; }
  // The word whose whole text leads to this state, or -1.
  int32_t word(int32_t state) const { return nodes_[state].word; }
  int32_t fail(int32_t state) const { return nodes_[state].fail; }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> next;  // sorted by byte
    int32_t fail = kRoot;
    int32_t word = -1;
    bool output = false;
  };

  int32_t child(int32_t node, unsigned char byte) const {
    if (node == kRoot) return root_next_[byte];
    const auto& next = nodes_[node].next;
    auto it = std::lower_bound(next.begin(), next.end(), byte,
                               [](const std::pair<unsigned char, int32_t>& e, unsigned char b) { return e.first < b; });
    return it != next.end() && it->first == byte ? it->second : -1;
  }

  void add(std::string_view text, int32_t id) {
    int32_t node = kRoot;
    for (unsigned char byte : text) {
      int32_t next = child(node, byte);
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        nodes_.emplace_back();
        if (node == kRoot) {
          root_next_[byte] = next;
        }
        auto& edges = nodes_[node].next;
        auto it = std::lower_bound(
            edges.begin(), edges.end(), byte,
            [](const std::pair<unsigned char, int32_t>& e, unsigned char b) { return e.first < b; });
        edges.insert(it, {byte, next});
      }
      node = next;
    }
    nodes_[node].word = id;
    nodes_[node].output = true;
  }

  void link() {
    std::vector<int32_t> queue;
    for (const auto& [byte, next] : nodes_[kRoot].next) queue.push_back(next);
    for (size_t at = 0; at < queue.size(); ++at) {
      int32_t node = queue[at];
      for (const auto& [byte, next] : nodes_[node].next) {
        int32_t f = step(nodes_[node].fail, byte);
        nodes_[next].fail = f;
        nodes_[next].output = nodes_[next].output || nodes_[f].output;
        queue.push_back(next);
      }
    }
  }

  std::vector<Node> nodes_;
  std::array<int32_t, 256> root_next_;
};

// Whether no occurrence of one variant can touch another's or a canonical
// word: no variant lies inside another, no two share a prefix-suffix overlap
// (itself included), and no variant lies inside, contains, or overlaps the
// edge of any canonical word. Canonical words are not empty (removing a
// variant would join the text around it into new occurrences).
bool independent(const std::vector<Variant>& variants, const Patterns& of_variants) {
  std::vector<std::string_view> canonicals;
  {
    std::unordered_set<std::string_view> seen;
    for (const Variant& v : variants) {
      if (v.canonical.empty()) return false;
      if (seen.insert(v.canonical).second) canonicals.push_back(v.canonical);
    }
  }
  for (const Variant& v : variants) {
    int32_t state = Patterns::kRoot;
    for (size_t i = 0; i < v.text.size(); ++i) {
      state = of_variants.step(state, static_cast<unsigned char>(v.text[i]));
      // Another variant ends before this one does: it lies inside.
      if (i + 1 < v.text.size() && of_variants.ends_word(state)) return false;
    }
    // A proper suffix begins some variant (or is one).
    if (of_variants.fail(state) != Patterns::kRoot) return false;
  }
  for (std::string_view c : canonicals) {
    int32_t state = Patterns::kRoot;
    for (unsigned char byte : c) {
      state = of_variants.step(state, byte);
      if (of_variants.ends_word(state)) return false;
    }
    // A suffix of the canonical word begins some variant.
    if (state != Patterns::kRoot) return false;
  }
  Patterns of_canonicals(canonicals);
  for (const Variant& v : variants) {
    int32_t state = Patterns::kRoot;
    for (unsigned char byte : v.text) {
      state = of_canonicals.step(state, byte);
      if (of_canonicals.ends_word(state)) return false;
    }
    // A suffix of the variant begins some canonical word.
    if (state != Patterns::kRoot) return false;
  }
  return true;
}

// Each occurrence replaced by its canonical word, in one pass. Only for
// independent variants: occurrences then never overlap, and only a word's
// own state can end it.
std::string build_once(std::string_view text, const std::vector<Variant>& variants, const Patterns& patterns) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  int32_t state = Patterns::kRoot;
  for (size_t i = 0; i < text.size(); ++i) {
    state = patterns.step(state, static_cast<unsigned char>(text[i]));
    int32_t id = patterns.word(state);
    if (id < 0) continue;
    const Variant& v = variants[id];
    size_t start = i + 1 - v.text.size();
    out.append(text.substr(from, start - from));
    out.append(v.canonical);
    from = i + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// The matches one after another on the running text.
Rewritten apply_in_turn(std::string_view text, const std::vector<Variant>& variants,
                        const std::vector<uint32_t>& order) {
  Rewritten out{std::string(text), false};
  std::vector<char> inside(variants.size());
  for (size_t i = 0; i < variants.size(); ++i)
    inside[i] = variants[i].canonical.find(variants[i].text) != std::string::npos;
  // The version of the running text at which each variant was last dealt
  // with: while the text is unchanged, dealing with it again does the same.
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> seen(variants.size(), kNever);
  uint64_t version = 0;
  for (uint32_t id : order) {
    if (seen[id] == version) continue;
    seen[id] = version;
    const Variant& v = variants[id];
    if (inside[id] && out.text.find(v.canonical) != std::string::npos) continue;
    out.applied = true;
    if (out.text.find(v.text) == std::string::npos) continue;
    out.text = replace_all(out.text, v.text, v.canonical);
    ++version;
  }
  return out;
}

}  // namespace

Rewritten apply_matches(std::string_view text, const std::vector<Variant>& variants,
                        const std::vector<uint32_t>& order) {
  if (order.empty()) return {std::string(text), false};
  std::vector<std::string_view> words;
  words.reserve(variants.size());
  for (const Variant& v : variants) words.push_back(v.text);
  Patterns patterns(words);
  if (independent(variants, patterns)) return {build_once(text, variants, patterns), true};
  return apply_in_turn(text, variants, order);
}

}  // namespace corvane::synonyms
