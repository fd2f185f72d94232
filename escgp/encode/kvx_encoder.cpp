// The KVX pixel-stream encoder. Positions are byte offsets into the rows as the decoder
// lays them out (padding included), so that distances count the padding like the decoder's.
#include "encode/kvx_encoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "internal/checked.h"
#include "internal/coder_threads.h"

namespace escgp::kvx {
namespace {

constexpr uint32_t kMaxRun = ESCGP_KVX_MAX_RUN;
constexpr uint32_t kMaxCopy = ESCGP_KVX_MAX_BACK_LENGTH;
constexpr uint32_t kWindow = ESCGP_KVX_MAX_BACK_DISTANCE;
constexpr uint32_t kWindowMask = kWindow - 1;
constexpr uint32_t kMaxShortCopy = 3;  // distances 1 to 3: longer copies go in groups of four
constexpr uint32_t kCodeCost = ESCGP_KVX_LONG_CODE_SIZE;  // every run and back-reference
constexpr uint8_t kEndCode = ESCGP_KVX_CODE_END;
constexpr uint8_t kFirstBackReference = ESCGP_KVX_CODE_FIRST_BACK_REFERENCE;
constexpr uint32_t kNone = UINT32_MAX;  // no position: above every real one
// Table sizes in bits: the fast parse keeps its tables small enough to stay in the nearest
// cache (the window holds only 4096 positions); the optimal one keeps every pair apart.
constexpr int kFastHashBits = 13;
constexpr int kFastPairBits = 12;
constexpr int kExactHashBits = 15;
constexpr int kExactPairBits = 16;  // a slot per pair of bytes: the nearest pair is exact

// The fast parse's effort: candidates tried per position. It takes the longest code where
// it stands without looking a position ahead: on photographs a literal followed by a longer
// code saved under 1% of the stream for a sixth of the time.
constexpr uint32_t kFastDepth = 4;
// Inside codes longer than this the fast parse chains only the first and last few
// positions: long codes mostly come from runs and the row above, which need no chain.
constexpr uint32_t kSkipInsertFrom = 16;
constexpr uint32_t kSkipInsertKeep = 4;

static_assert(kMaxRun < kWindow, "the optimal parse's rings hold one code's reach");

constexpr uint32_t LiteralCost(uint8_t value) { return HasOneByteCode(value) ? 1 : kCodeCost; }

bool Same4(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 4) == 0; }

uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Length of the common prefix of a and b, at most cap. Reads whole words, up to 7 bytes
// past cap; kRowsSlack covers that at the end of the rows.
uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t cap) {
    uint32_t n = 0;
    while (n < cap) {
        const uint64_t diff = Load64(a + n) ^ Load64(b + n);
        if (diff != 0) {
            const int bits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                        : std::countl_zero(diff);
            return std::min(cap, n + static_cast<uint32_t>(bits / 8));
        }
        n += 8;
    }
    return cap;
}

// How many of the 8 bytes at a equal those of word, in memory order; 8 when all do.
uint32_t WordPrefix(const uint8_t* a, uint64_t word) {
    const uint64_t diff = Load64(a) ^ word;
    const int bits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                : std::countl_zero(diff);
    return static_cast<uint32_t>(bits) / 8;
}

// A hash, 32 - shift bits wide, of the first 3 or 4 bytes at `at` (mask: which, in memory
// order).
uint32_t ChainHash(const uint8_t* at, uint32_t mask, int shift) {
    uint32_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, at, sizeof v);
    } else {
        v = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
    }
    return ((v & mask) * 2654435761u) >> shift;
}
constexpr uint32_t kFourBytes = 0xFFFFFFFFu;
constexpr uint32_t kThreeBytes = 0xFFFFFFu;

// The slot of the pair of bytes at `at`. An odd multiplier permutes the 65536 pairs, so
// 16 bits keep them all apart.
uint32_t PairSlot(const uint8_t* at, int shift) {
    uint16_t pair;  // either byte order serves, as long as it is always the same
    std::memcpy(&pair, at, sizeof pair);
    return ((pair * 40503u) & 0xFFFFu) >> shift;
}

// A table of positions, every entry kNone to begin with: one memset fills it (kNone has
// every bit set), which sanitizer builds check once rather than entry by entry.
static_assert(kNone == UINT32_MAX);
void FillNone(uint32_t* entries, size_t count) { std::memset(entries, 0xFF, count * sizeof *entries); }

class PositionTable {
public:
    PositionTable() = default;
    // Left uninitialised for Clear to fill (the browser build's C++ library lacks
    // make_unique_for_overwrite).
    explicit PositionTable(size_t size) : entries_(new uint32_t[size]), size_(size) {
        Clear();
    }
    void Clear() { FillNone(entries_.get(), size_); }
    uint32_t& operator[](size_t i) {
        assert(i < size_);
        return entries_[i];
    }
    uint32_t operator[](size_t i) const {
        assert(i < size_);
        return entries_[i];
    }
    uint32_t* data() { return entries_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint32_t[]> entries_;
    size_t size_ = 0;
};

// One code that may start at a position: `length` bytes of a run of the position's own
// value (distance 0) or copied from `distance` bytes back. Any shorter code of the same
// kind and distance is as valid.
struct Match {
    uint32_t length = 0;
    uint32_t distance = 0;
};

// Earlier positions linked by a hash of their first 3 or 4 bytes, nearest first, through
// the last 4096 positions.
class Chains {
public:
    Chains(const uint8_t* t, int bytes, int bits)
        : t_(t), mask_(bytes == 4 ? kFourBytes : kThreeBytes), shift_(32 - bits), head_(size_t{1} << bits) {
        FillNone(prev_.data(), prev_.size());
    }

    void Insert(uint32_t q) { Exchange(q); }
    // Inserts q and returns the position it displaced as the nearest.
    uint32_t Exchange(uint32_t q) {
        const uint32_t h = Hash(q);
        const uint32_t nearest = head_[h];
        prev_[q & kWindowMask] = nearest;
        head_[h] = q;
        return nearest;
    }

    // The nearest earlier position whose first bytes hash like those at p (kNone, or a
    // position beyond the window, when there is none).
    uint32_t Nearest(uint32_t p) const { return head_[Hash(p)]; }

    // The longest back-reference of distance 4 or more at p that is longer than
    // `longerThan`, up to cap bytes, trying at most `depth` chained positions. Length 0
    // when there is none. `known` is a back-reference known to hold at p (length 0: none),
    // whose bytes need no second comparison.
    template <bool kKnown = false>
    Match LongCopy(uint32_t p, uint32_t cap, uint32_t longerThan, uint32_t depth, Match known = {}) const {
        Match best{longerThan, 0};
        const uint32_t knownFrom = known.distance != 0 ? p - known.distance : kNone;
        const uint64_t word = Load64(t_ + p);
        const uint32_t oldest = p > kWindow ? p - kWindow : 0;
        // A chain entry at or after `oldest` is still the one stored for it: the slot it
        // shares in prev_ is taken again only 4096 positions later.
        uint32_t first = Nearest(p);
        if (first == p) first = prev_[p & kWindowMask];  // p itself was inserted last
        for (uint32_t c = first; depth != 0 && c < p && c >= oldest; c = prev_[c & kWindowMask], --depth) {
            // Distances below 4 are not this search's (Longest looks at them directly); past
            // the first word, a candidate that differs at the best length so far cannot beat it.
            if (p - c < 4 || (best.length >= 8 && t_[c + best.length] != t_[p + best.length])) continue;
            uint32_t n;
            if (kKnown && c == knownFrom && known.length >= 8 && known.length <= cap) {
                n = known.length + CommonLength(t_ + c + known.length, t_ + p + known.length, cap - known.length);
            } else {
                n = WordPrefix(t_ + c, word);
                if (n == 8) n = CommonLength(t_ + c, t_ + p, cap);
            }
            n = std::min(n, cap);
            if (n > best.length) {
                best = {n, p - c};
                if (n == cap) break;
            }
        }
        return best.distance != 0 ? best : Match{};
    }

    // LongCopy for the fast parse (depth kFastDepth, nothing known), from `first`, the
    // nearest earlier position chained like p (what inserting p displaced, where p went into
    // the chains before the search). The same code, found with fewer steps: the next link is
    // read before the candidate is measured, and only a candidate that matches a whole word
    // is checked against the best length so far.
    Match FastLongCopy(uint32_t first, uint32_t p, uint32_t cap, uint32_t longerThan) const {
        Match best{longerThan, 0};
        const uint64_t word = Load64(t_ + p);
        const uint32_t reachable = std::min(p, kWindow);  // the distances 1..reachable
        uint32_t c = first;
        for (uint32_t tried = 0; tried < kFastDepth; ++tried) {
            const uint32_t distance = p - c;
            if (distance - 1 >= reachable) break;  // c is not before p, or lies beyond the window
            const uint32_t after = prev_[c & kWindowMask];
            if (distance >= 4) {
                uint32_t n = WordPrefix(t_ + c, word);
                if (n == 8) [[unlikely]] {
                    n = best.length >= 8 && t_[c + best.length] != t_[p + best.length]
                            ? 0
                            : CommonLength(t_ + c, t_ + p, cap);
                }
                n = std::min(n, cap);
                if (n > best.length) {
                    best = {n, distance};
                    if (n == cap) break;
                }
            }
            c = after;
        }
        return best.distance != 0 ? best : Match{};
    }

    // The tables themselves, for a loop that inserts with its pointers held in registers.
    uint32_t* heads() { return head_.data(); }
    uint32_t* links() { return prev_.data(); }
    int shift() const { return shift_; }

private:
    uint32_t Hash(uint32_t p) const { return ChainHash(t_ + p, mask_, shift_); }

    const uint8_t* t_;
    uint32_t mask_;  // the first 3 or 4 bytes, in memory order
    int shift_;
    PositionTable head_;
    std::array<uint32_t, kWindow> prev_;
};

// The optimal parse's table of pairs has a slot for every pair of bytes (256 KiB), which a
// small picture would spend most of its time allocating and filling. Each thread keeps one
// between parses, every slot kNone; a parse takes it (or makes its own when the thread's is
// taken) and gives it back with the slots it wrote emptied.
thread_local PositionTable tSparePairs;

// Earlier positions as sources of back-references: chains by four bytes, for the optimal
// parse also by three, and the nearest position of every pair of bytes.
class MatchFinder {
public:
    // size: the bytes of the rows, which small pictures need no large tables for.
    MatchFinder(const uint8_t* t, uint64_t size, bool exact)
        : t_(t),
          four_(t, 4, HashBits(size, exact ? kExactHashBits : kFastHashBits)),
          three_(t, 3, exact ? HashBits(size, kExactHashBits) : 1),  // unused by the fast parse
          exact_(exact),
          pairShift_(16 - (exact ? kExactPairBits : kFastPairBits)) {
        const size_t slots = size_t{1} << (16 - pairShift_);
        if (exact_) pairs_ = std::move(tSparePairs);
        if (pairs_.size() != slots) pairs_ = PositionTable{slots};
    }
    MatchFinder(const MatchFinder&) = delete;
    MatchFinder& operator=(const MatchFinder&) = delete;
    ~MatchFinder() {
        if (!exact_) return;
        // Every slot written belongs to a position below next_; past a table's worth of
        // positions, filling it anew costs less.
        if (next_ <= pairs_.size() / 2) {
            for (uint32_t q = 0; q < next_; ++q) pairs_[PairSlot(t_ + q, pairShift_)] = kNone;
        } else {
            pairs_.Clear();
        }
        tSparePairs = std::move(pairs_);
    }

    // Leaves the positions below pos out of the chains (inside long codes, where the fast
    // parse has no use for them).
    void SkipTo(uint32_t pos) { next_ = std::max(next_, pos); }

    // Makes every position below pos a source of back-references.
    void InsertUpTo(uint32_t pos) {
        for (; next_ < pos; ++next_) {
            four_.Insert(next_);
            if (exact_) three_.Insert(next_);
            pairs_[PairSlot(t_ + next_, pairShift_)] = next_;
        }
    }

    // The fast parse inserts on its own, with the tables' pointers held in registers: the
    // chains by four bytes and the pairs, from the next position to insert on.
    struct FastTables {
        uint32_t* heads;
        uint32_t* links;
        uint32_t* pairs;
        int shift;
        int pairShift;
        uint32_t next;
    };
    FastTables fastTables() { return {four_.heads(), four_.links(), pairs_.data(), four_.shift(), pairShift_, next_}; }

    const Chains& four() const { return four_; }
    // Only for the optimal parse.
    const Chains& three() const { return three_; }

    // The distance of the nearest earlier position whose two bytes equal those at p, or 0
    // when none lies within 4096 bytes.
    uint32_t PairDistance(uint32_t p) const {
        const uint32_t c = pairs_[PairSlot(t_ + p, pairShift_)];
        if (c >= p || p - c > kWindow) return 0;
        return t_[c] == t_[p] && t_[c + 1] == t_[p + 1] ? p - c : 0;
    }

private:
    static int HashBits(uint64_t size, int most) {
        return std::clamp(static_cast<int>(std::bit_width(size)), 8, most);
    }
    const uint8_t* t_;
    Chains four_;
    Chains three_;
    bool exact_;
    int pairShift_;
    PositionTable pairs_;
    uint32_t next_ = 0;
};

// The longest single code at p for the bytes [p, end): at least `floor`, a code known to be
// valid there. depth bounds the chain search (UINT32_MAX: the whole window, which makes
// the result exact). stride is the distance from a byte to the one above it.
//
// Most positions of a photograph have no code longer than a byte or two, so the nearby
// candidates are first measured over one word without branching on each byte. kExact: for
// the optimal parse, whose floor is the code of the position before; the fast parse has none.
// kInserted: p is in the tables already, `first` being what its insertion displaced from the
// chains (and the pairs' table, holding p itself for p, has no copy to offer).
template <bool kExact, bool kInserted = false>
Match Longest(const MatchFinder& finder, const uint8_t* t, uint32_t p, uint32_t end, uint32_t stride,
              Match floor, uint32_t depth, uint32_t first = kNone) {
    const uint32_t left = end - p;
    const uint32_t copyCap = std::min(left, kMaxCopy);
    const uint64_t word = Load64(t + p);
    Match best = floor;

    // The optimal parse walks through long codes a position at a time; what held at the
    // position before (the floor) is not compared again, so a stretch costs its length
    // once rather than its length at every position.
    const uint32_t runCap = std::min(left, kMaxRun) - 1;
    uint32_t run;
    if (kExact && floor.distance == 0 && floor.length >= 9 && floor.length - 1 <= runCap) {
        run = floor.length + CommonLength(t + p + floor.length, t + p + floor.length - 1, runCap - (floor.length - 1));
    } else {
        run = 1 + WordPrefix(t + p + 1, word);
        if (run > 8) run = 1 + CommonLength(t + p + 1, t + p, runCap);
    }
    run = std::min(run, left);
    if (run > best.length) best = {run, 0};
    if (best.length >= copyCap) return best;

    // Distance 1 is the run; 2 and 3 are looked at directly, as the chains serve distances
    // from 4 on.
    const uint32_t shortCap = std::min(copyCap, kMaxShortCopy);
    for (uint32_t d = 2; d <= kMaxShortCopy; ++d) {
        const uint32_t n = d <= p ? std::min(WordPrefix(t + p - d, word), shortCap) : 0;
        if (n > best.length) best = {n, d};
    }
    // Pictures repeat most often straight above and beside the pixel above, which lies at
    // the far end of the chains when rows are long.
    const uint32_t aboveLast = std::min(stride + 1, kWindow);
    if (stride - 1 > kMaxShortCopy && aboveLast <= p) {
        for (uint32_t d = stride - 1; d <= aboveLast; ++d) {
            // A copy that differs at the best length so far cannot beat it (tested in the
            // optimal parse only: the fast one mostly has no best length yet).
            if (kExact && (best.length >= copyCap || t[p - d + best.length] != t[p + best.length])) continue;
            uint32_t n;
            if (kExact && d == floor.distance && floor.length >= 8) {
                n = floor.length + CommonLength(t + p - d + floor.length, t + p + floor.length, copyCap - floor.length);
            } else {
                n = WordPrefix(t + p - d, word);
                if (n == 8) n = CommonLength(t + p - d, t + p, copyCap);
            }
            n = std::min(n, copyCap);
            if (n > best.length) best = {n, d};
        }
    }
    // A code of 2 or 3 bytes costs no less than their literals unless one of them has no
    // one-byte literal; only then are copies that short worth finding.
    const bool shortPays = !HasOneByteCode(t[p]) || (left >= 2 && !HasOneByteCode(t[p + 1])) ||
                           (left >= 3 && !HasOneByteCode(t[p + 2]));
    if (copyCap >= 4 && best.length < copyCap) {
        const Match m =
            kExact ? finder.four().LongCopy<kExact>(p, copyCap, best.length, depth, floor)
                   : finder.four().FastLongCopy(kInserted ? first : finder.four().Nearest(p), p, copyCap, best.length);
        if (m.length > best.length) best = m;
    }
    if (kExact && shortPays && copyCap >= 3 && best.length < 3) {
        const Match m = finder.three().LongCopy(p, 3, best.length, depth);
        if (m.length > best.length) best = m;
    }
    if (!kInserted && shortPays && best.length < 2 && copyCap >= 2) {
        if (const uint32_t d = finder.PairDistance(p)) best = {2, d};
    }
    return best;
}

// Makes room for `need` more bytes behind the first `used` of bytes; the new start.
uint8_t* GrowStream(std::vector<uint8_t>& bytes, size_t used, size_t need) {
    bytes.resize(SizeOrThrow(std::max<uint64_t>({uint64_t{2} * bytes.size(), uint64_t{used} + need, 64})));
    return bytes.data();
}

// Writes codes into `codes`. Its cursor is plain pointers, so that in a parse's loop, where
// the emitter is a local, they stay in registers although every byte written could alias
// anything in memory.
class Emitter {
public:
    // expected: the stream's likely size, made room for up front.
    Emitter(Codes& codes, uint64_t limit, uint64_t expected) : codes_(codes), limit_(limit) {
        codes_.bytes.resize(SizeOrThrow(std::max<uint64_t>(std::min(limit, expected) + kCodeCost, 64)));
        Point(codes_.bytes.data(), 0, 0);
    }

    // Each returns false once the stream is longer than the limit.
    bool Literal(uint8_t value) {
        if (!HasOneByteCode(value)) return Run(1, value);
        return OneByteLiteral(value);
    }
    // For a value known to have a one-byte code: the fast parse's most common step.
    bool OneByteLiteral(uint8_t value) {
        assert(HasOneByteCode(value));
        return Put(value == ESCGP_KVX_CODE_LITERAL_14
                       ? value
                       : static_cast<uint8_t>(value + ESCGP_KVX_LITERAL_BIAS));
    }
    bool Run(uint32_t count, uint8_t value) {
        assert(count >= 1 && count <= kMaxRun);
        return Put(static_cast<uint8_t>((count - 1) >> 8), static_cast<uint8_t>(count - 1), value);
    }
    bool Copy(uint32_t distance, uint32_t count) {
        assert(distance >= 1 && distance <= kWindow && count >= 1 && count <= kMaxCopy);
        assert(distance > kMaxShortCopy || count <= kMaxShortCopy);
        return Put(static_cast<uint8_t>(kFirstBackReference + ((distance - 1) >> 8)),
                   static_cast<uint8_t>(distance - 1), static_cast<uint8_t>(count - 1));
    }
    bool Code(const Match& m, uint32_t count, uint8_t value) {
        return m.distance == 0 ? Run(count, value) : Copy(m.distance, count);
    }
    Codes Take() {
        codes_.lastCodeStart = static_cast<uint64_t>(last_ - begin_);
        codes_.bytes.resize(static_cast<size_t>(at_ - begin_));
        return std::move(codes_);
    }
    Codes Stopped() {
        codes_.complete = false;
        return Take();
    }

private:
    template <typename... Bytes>
    bool Put(Bytes... bytes) {
        constexpr size_t n = sizeof...(Bytes);
        if (static_cast<size_t>(room_ - at_) < n) [[unlikely]] {
            const size_t used = static_cast<size_t>(at_ - begin_);
            const size_t last = static_cast<size_t>(last_ - begin_);
            if (codes_.bytes.size() - used < n) Point(GrowStream(codes_.bytes, used, n), used, last);
            last_ = at_;
            ((*at_++ = bytes), ...);
            return static_cast<uint64_t>(at_ - begin_) <= limit_;
        }
        last_ = at_;
        ((*at_++ = bytes), ...);
        return true;
    }
    // room_: the end of the bytes that are both allocated and within the limit.
    void Point(uint8_t* begin, size_t used, size_t last) {
        begin_ = begin;
        at_ = begin + used;
        last_ = begin + last;
        room_ = begin + std::min<uint64_t>(codes_.bytes.size(), limit_);
    }

    Codes& codes_;   // bytes holds room ahead; those before at_ are the stream
    uint64_t limit_;
    uint8_t* begin_;
    uint8_t* at_;
    uint8_t* last_;  // where the last code starts
    uint8_t* room_;
};

// Calls segment(begin, end) for each stretch of bytes of the rows [firstRow, endRow) that
// codes may cover without a break: every row on its own when rows are padded, else all
// those rows as one. Stops at a false result.
template <typename Segment>
bool ForEachSegment(const Rows& rows, uint32_t firstRow, uint32_t endRow, Segment segment) {
    if (firstRow >= endRow) return true;
    if (rows.stride == rows.width) {
        return segment(firstRow * rows.width, static_cast<uint32_t>(uint64_t{endRow} * rows.width));
    }
    for (uint32_t y = firstRow; y < endRow; ++y) {
        const uint32_t begin = y * rows.stride;
        if (!segment(begin, begin + rows.width)) return false;
    }
    return true;
}

template <typename Segment>
bool ForEachSegment(const Rows& rows, Segment segment) {
    return ForEachSegment(rows, 0, rows.height, segment);
}

// The fast parse of the rows [firstRow, endRow). Back-references reach into the rows before
// firstRow too: the window before the first row is made a source first.
//
// Nearly every pixel of a photograph ends as a literal, so the loop is written for that
// path: the tables and the output cursor live in locals, and the segments are walked here
// rather than through a callback, which the compiler would not inline. kFullHash: the chains'
// hash has all its kFastHashBits (every picture of 4096 bytes or more), a width the
// compiler then knows.
template <bool kFullHash>
Codes EncodeFastRows(const Rows& rows, uint32_t firstRow, uint32_t endRow, uint64_t limit) {
    const uint8_t* const t = rows.bytes;
    const uint32_t stride = rows.stride;
    const uint32_t start = firstRow * stride;
    const uint64_t size = uint64_t{endRow - firstRow} * stride;
    MatchFinder finder{t, std::min<uint64_t>(start, kWindow) + size, false};
    finder.SkipTo(start > kWindow ? start - kWindow : 0);
    finder.InsertUpTo(start);
    const MatchFinder::FastTables tables = finder.fastTables();
    uint32_t* const heads = tables.heads;
    uint32_t* const links = tables.links;
    uint32_t* const pairs = tables.pairs;
    const int shift = kFullHash ? 32 - kFastHashBits : tables.shift;
    assert(shift == tables.shift);
    constexpr int pairShift = 16 - kFastPairBits;
    assert(pairShift == tables.pairShift);
    uint32_t next = tables.next;  // the next position to insert
    // Inserts q into the chains and the pairs; the nearest earlier position hashed alike.
    const auto insert = [&](uint32_t q) {
        const uint32_t h = ChainHash(t + q, kFourBytes, shift);
        const uint32_t nearest = heads[h];
        links[q & kWindowMask] = nearest;
        heads[h] = q;
        pairs[PairSlot(t + q, pairShift)] = q;
        return nearest;
    };
    const auto insertUpTo = [&](uint32_t pos) {
        for (; next < pos; ++next) insert(next);
    };

    Codes codes;
    Emitter out{codes, limit, uint64_t{endRow - firstRow} * rows.width};
    // The pixels above and beside: usable once a whole row lies behind.
    const bool above = stride - 1 > kMaxShortCopy && stride <= kWindow;
    const bool aboveLeft = above && stride + 1 <= kWindow;
    const uint32_t aboveFrom = above ? stride + 1 : UINT32_MAX;  // where they all lie behind
    // Padded rows are coded one by one, others as one stretch (see ForEachSegment).
    const bool padded = rows.stride != rows.width;
    const uint32_t segments = padded ? endRow - firstRow : 1;
    for (uint32_t segment = 0; segment < segments; ++segment) {
        const uint32_t begin = padded ? (firstRow + segment) * stride : start;
        const uint32_t end = padded ? begin + rows.width : static_cast<uint32_t>(uint64_t{endRow} * rows.width);
        const uint32_t quickEnd = end > 3 ? end - 3 : 0;  // 4 bytes are left before it
        uint32_t p = begin;
        while (p < end) {
            const uint8_t value = t[p];
            insertUpTo(p);
            // Most pixels of a photograph start no code worth its 3 bytes. Where the
            // pixel has a one-byte literal a code mostly pays from 4 bytes on, so unless
            // a run, the row above or the nearest chained position repeats the next 4
            // bytes, the literal is taken without a search.
            Match here;
            if (HasOneByteCode(value) && p < quickEnd) {
                // Evaluated without branches: which way each test goes is noise.
                const uint32_t c = insert(p);
                next = p + 1;
                const bool near = (c < p) & (p - c - 4 <= kWindow - 4);  // distance 4..4096
                bool promising = near & Same4(t + (near ? c : p), t + p);
                promising |= Load32(t + p) == value * 0x01010101u;  // a run of 4
                if (p >= aboveFrom) {
                    promising |= Same4(t + p - stride, t + p) | Same4(t + p - stride + 1, t + p) |
                                 (aboveLeft & Same4(t + p - stride - 1, t + p));
                }
                if (!promising) {
                    if (!out.OneByteLiteral(value)) return out.Stopped();
                    ++p;
                    continue;
                }
                here = Longest<false, true>(finder, t, p, end, stride, {}, kFastDepth, c);
            } else {
                here = Longest<false>(finder, t, p, end, stride, {}, kFastDepth);
            }
            // A code costs 3 bytes, so it pays from 3 bytes on, and for 2 bytes when one
            // of them has no one-byte literal.
            const bool worth = here.length >= 3 ||
                               (here.length == 2 && LiteralCost(value) + LiteralCost(t[p + 1]) > kCodeCost);
            if (worth) {
                if (!out.Code(here, here.length, value)) return out.Stopped();
                if (here.length > kSkipInsertFrom) {
                    insertUpTo(p + kSkipInsertKeep);
                    next = std::max(next, p + here.length - kSkipInsertKeep);
                }
                p += here.length;
            } else {
                if (!out.Literal(value)) return out.Stopped();
                ++p;
            }
        }
    }
    return out.Take();
}

// Large pictures take the fast parse in bands of whole rows, on several threads: a band
// begins with no code in hand, and its back-references reach into the band before. The
// bands depend on the picture only, so the stream does not depend on the number of threads.
Codes EncodeFast(const Rows& rows, uint64_t limit) {
    const auto encodeRows = [&](uint32_t firstRow, uint32_t endRow) {
        // The bytes the band's tables are sized for, as the finder sizes them.
        const uint64_t sources = std::min<uint64_t>(uint64_t{firstRow} * rows.stride, kWindow) +
                                 uint64_t{endRow - firstRow} * rows.stride;
        return std::bit_width(sources) >= kFastHashBits ? EncodeFastRows<true>(rows, firstRow, endRow, limit)
                                                        : EncodeFastRows<false>(rows, firstRow, endRow, limit);
    };
    const uint32_t bands = mmio::BandCount(rows.width, rows.height);
    if (bands == 1) return encodeRows(0, rows.height);
    std::vector<Codes> coded(bands);
    mmio::ForEachTask(bands, mmio::TaskWorkers(bands), [&](size_t band, size_t /*worker*/) {
        const mmio::RowRange range = mmio::BandRows(rows.height, bands, band);
        coded[band] = encodeRows(range.first, range.end);
    });
    uint64_t total = 0;
    for (const Codes& band : coded) total += band.bytes.size();
    Codes joined;
    joined.bytes.reserve(SizeOrThrow(std::min(total, limit) + kCodeCost));
    for (const Codes& band : coded) {
        if (!band.complete || joined.bytes.size() + band.bytes.size() > limit) {
            joined.complete = false;
            break;
        }
        if (!band.bytes.empty()) joined.lastCodeStart = joined.bytes.size() + band.lastCodeStart;
        joined.bytes.insert(joined.bytes.end(), band.bytes.begin(), band.bytes.end());
    }
    return joined;
}

// Shortest path over pixel positions. From every position a literal reaches the next one
// (1 byte, for values that have one), and a 3-byte code reaches any position up to the
// longest code there. The cheapest cost of reaching a position never falls as positions
// grow (every path can be cut one pixel short at no extra cost), so the best 3-byte step
// into q comes from the first position whose longest code reaches q, a pointer that only
// moves forward.
Codes EncodeOptimal(const Rows& rows, uint64_t limit) {
    constexpr uint32_t kRing = kWindow;  // more than the farthest reach of one code
    constexpr uint32_t kRingMask = kRing - 1;
    constexpr uint16_t kLiteral = 0x8000;  // above every code length

    const uint8_t* t = rows.bytes;
    const uint64_t pixels = uint64_t{rows.width} * rows.height;
    // Per pixel: the distance of its longest code (0: a run), and the step that reaches it.
    std::vector<uint16_t> witness(SizeOrThrow(pixels));
    std::vector<uint16_t> step(SizeOrThrow(pixels + 1));
    std::array<uint64_t, kRing> cost{};
    std::array<uint16_t, kRing> reach{};
    MatchFinder finder{t, uint64_t{rows.stride} * rows.height, true};

    uint64_t i = 0;     // pixel index of p
    uint64_t from = 0;  // the first pixel whose longest code reaches i + 1
    const bool done = ForEachSegment(rows, [&](uint32_t begin, uint32_t end) {
        Match previous;
        for (uint32_t p = begin; p < end; ++p, ++i) {
            finder.InsertUpTo(p);
            // What reached one byte further from p - 1 reaches here too.
            const Match floor =
                previous.length >= 2 ? Match{previous.length - 1, previous.distance} : Match{};
            const Match longest = Longest<true>(finder, t, p, end, rows.stride, floor, UINT32_MAX);
            previous = longest;
            reach[i & kRingMask] = static_cast<uint16_t>(longest.length);
            witness[i] = static_cast<uint16_t>(longest.distance);

            uint64_t best = UINT64_MAX;
            uint16_t how = kLiteral;
            if (HasOneByteCode(t[p])) best = cost[i & kRingMask] + 1;
            while (from + reach[from & kRingMask] < i + 1) ++from;
            const uint64_t viaCode = cost[from & kRingMask] + kCodeCost;
            if (viaCode <= best) {
                best = viaCode;
                how = static_cast<uint16_t>(i + 1 - from);
            }
            cost[(i + 1) & kRingMask] = best;
            step[i + 1] = how;
            if (best > limit) return false;  // the stream is at least this long
        }
        return true;
    });
    if (!done) {
        Codes stopped;
        stopped.complete = false;
        return stopped;
    }
    Codes codes;
    Emitter out{codes, limit, cost[pixels & kRingMask]};

    // Walk back from the end, turning each step into the code that starts where it starts.
    uint16_t forward = 0;
    for (uint64_t q = pixels; q > 0;) {
        const uint16_t how = step[q];
        step[q] = forward;
        forward = how;
        q -= how == kLiteral ? 1 : how;
    }
    step[0] = forward;

    i = 0;
    const bool emitted = ForEachSegment(rows, [&](uint32_t begin, uint32_t end) {
        for (uint32_t p = begin; p < end;) {
            const uint16_t how = step[i];
            const uint32_t count = how == kLiteral ? 1 : how;
            assert(count >= 1 && p + count <= end);
            const bool fits = how == kLiteral ? out.Literal(t[p])
                                              : out.Code(Match{count, witness[i]}, count, t[p]);
            if (!fits) return false;
            p += count;
            i += count;
        }
        return true;
    });
    return emitted ? out.Take() : out.Stopped();
}

}  // namespace

Codes EncodeCodes(const Rows& rows, Parse parse, uint64_t limit) {
    assert(rows.stride == rows.width + RowPadding(rows.width));
    return parse == Parse::kOptimal ? EncodeOptimal(rows, limit) : EncodeFast(rows, limit);
}

bool FitsReadBound(const Codes& codes, uint64_t bound) {
    return codes.complete && (codes.bytes.empty() || codes.lastCodeStart < bound);
}

std::array<uint8_t, 256> FrequencyRenumbering(const Rows& rows) {
    std::array<uint64_t, 256> count{};
    for (uint32_t y = 0; y < rows.height; ++y) {
        const uint8_t* row = rows.bytes + uint64_t{y} * rows.stride;
        for (uint32_t x = 0; x < rows.width; ++x) ++count[row[x]];
    }
    std::array<uint8_t, 256> byUse;
    std::iota(byUse.begin(), byUse.end(), 0);
    std::stable_sort(byUse.begin(), byUse.end(),
                     [&](uint8_t a, uint8_t b) { return count[a] > count[b]; });

    constexpr size_t kOneByteValues = 225;  // 14 and 16..239
    std::array<bool, 256> favoured{};
    for (size_t k = 0; k < kOneByteValues && count[byUse[k]] != 0; ++k) favoured[byUse[k]] = true;

    // Favoured indices without a one-byte code take the places of the least used ones
    // with such a code (byUse read from its end: unused first, then the rarest).
    std::array<uint8_t, 256> index;
    std::iota(index.begin(), index.end(), 0);
    auto spare = byUse.rbegin();
    for (const uint8_t f : byUse) {
        if (!favoured[f] || HasOneByteCode(f)) continue;
        while (favoured[*spare] || !HasOneByteCode(*spare)) ++spare;  // enough exist: see below
        const uint8_t g = *spare++;
        index[f] = g;
        index[g] = f;
    }
    // At most 225 indices are favoured, so there are as many unfavoured one-byte values as
    // favoured indices without one: the search above never runs off the end.
    return index;
}

std::optional<EncodedPicture> EncodePicture(std::span<uint8_t> pixels, uint32_t width,
                                            uint32_t height, Parse parse) {
    const Rows rows{width, height, width + RowPadding(width), pixels.data()};
    assert(pixels.size() >= uint64_t{rows.stride} * height + kRowsSlack);
    const uint64_t bound = ReadBound(rows);
    // A code that starts below the bound ends at most 2 bytes past it.
    const uint64_t limit = bound + 2;

    const Parse fastThenOptimal[] = {Parse::kFast, Parse::kOptimal};
    const Parse optimalOnly[] = {Parse::kOptimal};
    const std::span<const Parse> parses = parse == Parse::kFast ? std::span<const Parse>{fastThenOptimal}
                                                                : std::span<const Parse>{optimalOnly};
    EncodedPicture result;
    std::iota(result.index.begin(), result.index.end(), 0);
    auto attempt = [&]() {
        for (const Parse each : parses) {
            Codes codes = EncodeCodes(rows, each, limit);
            if (!FitsReadBound(codes, bound)) continue;
            // Behind a short stream lie other bytes of the file; the end code keeps the
            // decoder from reading them as codes.
            if (codes.bytes.size() < bound) codes.bytes.push_back(kEndCode);
            result.stream = std::move(codes.bytes);
            return true;
        }
        return false;
    };
    if (attempt()) return result;

    const std::array<uint8_t, 256> index = FrequencyRenumbering(rows);
    bool identity = true;
    for (uint32_t v = 0; v < 256; ++v) identity = identity && index[v] == v;
    if (identity) return std::nullopt;  // the same pixels cannot encode any shorter
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels.data() + uint64_t{y} * rows.stride;
        for (uint32_t x = 0; x < width; ++x) row[x] = index[row[x]];  // padding stays 0
    }
    result.index = index;
    result.renumbered = true;
    if (attempt()) return result;
    return std::nullopt;
}

}  // namespace escgp::kvx
