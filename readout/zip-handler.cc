#include "readout/zip-handler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/sort-stable.h"
#include "common/utf8.h"

namespace trv {

void FileDir::Set(std::string_view key_in, const FileDirItem& item) {
  assert(!fixed_ && "the device view changed after its places were handed out");
  // `key` and the item's name may refer to this directory's own text.
  auto inside = [&](std::string_view v) {
    return !v.empty() && v.data() >= text_.data() && v.data() < text_.data() + text_.size();
  };
  std::string key_copy = inside(key_in) ? std::string(key_in) : std::string();
  std::string_view key = key_copy.empty() ? key_in : std::string_view(key_copy);
  // The name is the key for the device's and the archive's items: stored once.
  bool same = item.FileName == key;
  std::string name_copy = !same && inside(item.FileName) ? std::string(item.FileName) : std::string();
  std::string_view name = name_copy.empty() ? item.FileName : std::string_view(name_copy);
  // Keys added in byte order keep the directory sorted, or its unsorted
  // tail in order.
  bool after_last = entries_.empty() || Key(entries_.back()) < key;
  bool in_order = sorted_ == entries_.size() && after_last;
  tail_in_order_ = sorted_ == entries_.size() || (tail_in_order_ && after_last);
  Entry e{};
  e.key_off = text_.size();
  e.key_len = static_cast<uint32_t>(key.size());
  text_.append(key.data(), key.size());
  e.own_name = !same;
  e.name_len = static_cast<uint32_t>(name.size());
  if (!same) text_.append(name.data(), name.size());
  e.sec = item.Modified.Unix();
  e.nsec = item.Modified.Nanos();
  const Zone& zone = item.Modified.zone();
  e.zone_kind = zone.kind;
  e.zone_offset = zone.offset;
  e.zone_name = zone.name;
  e.size = item.Size;
  e.is_dir = item.IsDir;
  e.orig = item.ModifiedOrig;
  entries_.push_back(e);
  if (in_order) sorted_ = entries_.size();
}

void FileDir::DropSince(const Mark& m) {
  assert(!fixed_ && "the device view changed after its places were handed out");
  if (m.entries < entries_.size()) entries_.resize(m.entries);
  if (m.text < text_.size()) text_.resize(m.text);
  if (sorted_ > entries_.size()) sorted_ = entries_.size();
}

FileDirItem FileDir::ItemAt(size_t i) const {
  const Entry& e = entries_[i];
  return FileDirItem{Name(e), TimePoint::FromUnix(e.sec, e.nsec, Zone{e.zone_kind, e.zone_offset, e.zone_name}), e.size,
                     e.is_dir, e.orig};
}

void FileDir::Sort() const {
  if (sorted_ == entries_.size()) return;
  auto less = [&](const Entry& a, const Entry& b) { return Key(a) < Key(b); };
  auto mid = entries_.begin() + static_cast<ptrdiff_t>(sorted_);
  bool rising = tail_in_order_;  // the tail's keys rise: no two are equal
  if (!rising) SortStable(mid, entries_.end(), less);
  // Stable both: of equal keys the earlier added comes first.
  bool unique = rising;
  if (sorted_ > 0 && !less(*(mid - 1), *mid)) {
    if (less(entries_.back(), entries_.front())) {
      // The whole tail goes before the rest (a listing of EJ0 after FMEM):
      // the shorter part is set aside and the longer moved in one piece.
      size_t head = sorted_;
      size_t tail = entries_.size() - sorted_;
      Entry* base = entries_.data();
      if (head <= tail) {
        std::vector<Entry> aside(base, base + head);
        std::memmove(static_cast<void*>(base), base + head, tail * sizeof(Entry));
        std::copy(aside.begin(), aside.end(), base + tail);
      } else {
        std::vector<Entry> aside(base + head, base + head + tail);
        std::memmove(static_cast<void*>(base + tail), base, head * sizeof(Entry));
        std::copy(aside.begin(), aside.end(), base);
      }
    } else {
      std::inplace_merge(entries_.begin(), mid, entries_.end(), less);
      unique = false;
    }
  }
  // Of equal keys the last added stays.
  size_t out = entries_.size();
  if (!unique) {
    out = 0;
    for (size_t i = 0; i < entries_.size(); i++) {
      if (i + 1 < entries_.size() && Key(entries_[i]) == Key(entries_[i + 1])) continue;
      entries_[out++] = entries_[i];
    }
  }
  entries_.resize(out);
  sorted_ = entries_.size();
  tail_in_order_ = true;
  // A listing is read whole before it is used: give back what growing left.
  if (entries_.capacity() - entries_.size() > entries_.size() / 8) entries_.shrink_to_fit();
  if (text_.capacity() - text_.size() > text_.size() / 8) text_.shrink_to_fit();
}

size_t FileDir::size() const {
  Sort();
  return entries_.size();
}

bool FileDir::Find(std::string_view key, FileDirItem* item) const {
  Sort();
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [&](const Entry& e, std::string_view k) { return Key(e) < k; });
  if (it == entries_.end() || Key(*it) != key) return false;
  if (item != nullptr) *item = ItemAt(static_cast<size_t>(it - entries_.begin()));
  return true;
}

bool FileDir::KeysAreAscii() const {
  // The keys' one text (with the few names kept beside them, which may only
  // make the answer stricter).
  return IsAscii(std::string_view(text_.data(), text_.size()));
}

void FileDir::FixPlaces() {
  Sort();
  fixed_ = true;
}

bool FileDir::PlaceOf(std::string_view key, size_t* place, size_t* hint) const {
  assert(fixed_);
  size_t at = *hint;
  if (at >= entries_.size() || Key(entries_[at]) != key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [&](const Entry& e, std::string_view k) { return Key(e) < k; });
    if (it == entries_.end() || Key(*it) != key) return false;
    at = static_cast<size_t>(it - entries_.begin());
  }
  *place = at;
  *hint = at + 1;
  return true;
}

bool FileDir::ContainsBaseFile(const std::string& suffix, std::string* key) const {
  std::string_view s = suffix;
  std::string found_key;
  bool found = false;
  ContainsBaseFiles(&s, 1, &found_key, &found);
  if (found && key != nullptr) *key = std::move(found_key);
  return found;
}

void FileDir::ContainsBaseFiles(const std::string_view* suffixes, size_t n, std::string* keys, bool* found) const {
  Sort();
  std::vector<const Entry*> best(n, nullptr);
  for (const Entry& e : entries_) {
    std::string_view name = Name(e);
    for (size_t i = 0; i < n; i++) {
      std::string_view suffix = suffixes[i];
      // The last byte first: most names differ there already.
      if (!suffix.empty() && !name.empty() && name.back() != suffix.back()) continue;
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      // In key order already: the first of the shortest keys wins.
      if (best[i] == nullptr || e.key_len < best[i]->key_len) best[i] = &e;
    }
  }
  for (size_t i = 0; i < n; i++) {
    found[i] = best[i] != nullptr;
    keys[i] = found[i] ? std::string(Key(*best[i])) : std::string();
  }
}

}  // namespace trv
