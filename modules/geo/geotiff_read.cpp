#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_read_once.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vuo {

namespace {

constexpr std::uint64_t kBlockCacheBudget = 201326592;

struct BlockKey {
    std::uint64_t path_hash = 0;
    std::uint64_t level = 0;
    std::uint32_t index = 0;
    bool operator==(const BlockKey&) const = default;
};

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& k) const {
        std::uint64_t h = k.path_hash ^ (k.level * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t(k.index) * 0xC2B2AE3D27D4EB4Full);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

struct BlockCacheEntry {
    BlockPtr block;
    std::string path;  // an entry serves only its own picture's path, whatever the hash says
    std::uint64_t bytes = 0;
    std::list<BlockKey>::iterator order;
};

// The least recently used key is at the front of `order`.
struct BlockCacheState {
    std::mutex lock;
    std::unordered_map<BlockKey, BlockCacheEntry, BlockKeyHash> entries;
    std::list<BlockKey> order;
    std::uint64_t total_bytes = 0;
};

BlockCacheState& block_cache() {
    static BlockCacheState* cache = [] {
        auto* c = new BlockCacheState();
        c->entries.reserve(8192);
        return c;
    }();
    return *cache;
}

std::atomic<std::uint64_t> block_decodes{0};

BlockPtr block_cache_find(const BlockKey& key, const std::string& path) {
    auto& c = block_cache();
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = c.entries.find(key);
    if (it == c.entries.end() || it->second.path != path) return nullptr;
    c.order.splice(c.order.end(), c.order, it->second.order);
    return it->second.block;
}

// Buffers of blocks the cache let go while nothing else held them. The next decode of a block of that size
// takes one, so a miss neither asks the allocator for fresh memory nor hands the victim's memory back to it;
// a few small ones at most, outside the cache's budget.
constexpr std::size_t kSpareBuffers = 2;
constexpr std::size_t kSpareBufferMostBytes = std::size_t{1} << 20;

struct SpareBufferState {
    std::mutex lock;
    std::vector<DecodedBytes> spare;
};

SpareBufferState& spare_buffers() {
    static SpareBufferState* state = [] {
        auto* s = new SpareBufferState();
        s->spare.reserve(kSpareBuffers);
        return s;
    }();
    return *state;
}

void spare_buffers_keep(std::vector<BlockPtr>& evicted) {
    auto& s = spare_buffers();
    for (BlockPtr& b : evicted) {
        if (!b || b.use_count() != 1) continue;
        // The last owner: no reader holds the block, and without weak pointers none can take it again. The
        // fence orders the readers' last use before the buffer is written again.
        std::atomic_thread_fence(std::memory_order_acquire);
        DecodedBytes& bytes = const_cast<Block&>(*b).bytes;  // made as a non-const Block by read_block
        if (bytes.capacity() == 0 || bytes.capacity() > kSpareBufferMostBytes) continue;
        DecodedBytes kept = std::move(bytes);
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.spare.size() < kSpareBuffers) s.spare.push_back(std::move(kept));
    }
}

// A kept buffer of exactly `bytes`, so the cache's count of a block stays its decoded size.
void spare_buffers_take(std::uint64_t bytes, DecodedBytes& out) {
    auto& s = spare_buffers();
    std::lock_guard<std::mutex> hold(s.lock);
    for (std::size_t i = s.spare.size(); i-- > 0;) {
        if (s.spare[i].capacity() != bytes) continue;
        out.swap(s.spare[i]);
        s.spare.erase(s.spare.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

void block_cache_insert(const BlockKey& key, const std::string& path, BlockPtr block) {
    // Everything that allocates is made before the lock is taken.
    std::list<BlockKey> node{key};
    std::unordered_map<BlockKey, BlockCacheEntry, BlockKeyHash> staged;
    std::uint64_t bytes = block->bytes.size();
    auto pos = node.begin();
    staged.emplace(key, BlockCacheEntry{std::move(block), path, bytes, pos});
    auto handle = staged.extract(key);
    std::vector<BlockPtr> evicted;
    evicted.reserve(16);
    auto& c = block_cache();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (auto old = c.entries.find(key); old != c.entries.end()) {
            c.total_bytes -= old->second.bytes;
            c.order.erase(old->second.order);
            c.entries.erase(old);
        }
        c.order.splice(c.order.end(), node, pos);
        c.entries.insert(std::move(handle));
        c.total_bytes += bytes;
        while (c.total_bytes > kBlockCacheBudget && c.entries.size() >= 2) {
            auto victim = c.entries.find(c.order.front());
            c.total_bytes -= victim->second.bytes;
            if (evicted.size() < evicted.capacity()) evicted.push_back(std::move(victim->second.block));
            c.entries.erase(victim);
            c.order.pop_front();
        }
    }
    spare_buffers_keep(evicted);
}

// Open handles of readers that ended, newest last. A handle is reused only for the same path, version and
// level, and only after the path was looked at again: a file replaced or deleted since gives the same answer
// as a fresh open would.
constexpr std::size_t kIdleHandles = 16;

struct IdleHandle {
    std::string path;
    std::uint64_t path_hash = 0;
    std::size_t level = 0;
    std::unique_ptr<TiffFile> tiff;
};

struct HandlePoolState {
    std::mutex lock;
    std::vector<IdleHandle> idle;
};

HandlePoolState& handle_pool() {
    static HandlePoolState* pool = [] {
        auto* p = new HandlePoolState();
        p->idle.reserve(kIdleHandles + 1);
        return p;
    }();
    return *pool;
}

std::unique_ptr<TiffFile> handle_pool_take(const Picture& pic, std::size_t level) {
    auto& pool = handle_pool();
    std::unique_ptr<TiffFile> found;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        for (std::size_t i = pool.idle.size(); i-- > 0;) {
            IdleHandle& h = pool.idle[i];
            if (h.path_hash == pic.path_hash && h.level == level && h.path == pic.path) {
                found = std::move(h.tiff);
                pool.idle.erase(pool.idle.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    return found;
}

void handle_pool_give(const Picture& pic, std::size_t level, std::unique_ptr<TiffFile> tiff) {
    // The path is copied and the oldest handle closed outside the lock.
    IdleHandle h{pic.path, pic.path_hash, level, std::move(tiff)};
    IdleHandle dropped;
    auto& pool = handle_pool();
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.idle.push_back(std::move(h));
    if (pool.idle.size() > kIdleHandles) {
        dropped = std::move(pool.idle.front());
        pool.idle.erase(pool.idle.begin());
    }
}

bool picture_file_unchanged(const Picture& pic) {
    struct stat st {};
    if (::stat(pic.path.c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_size) == pic.file_length &&
           std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == pic.file_mtime_ns &&
           static_cast<std::uint64_t>(st.st_ino) == pic.file_inode;
}

bool block_index_valid(const Picture& pic, std::size_t level, std::uint32_t index) {
    const PictureLevel& L = pic.levels[level];
    return index < std::uint64_t(pic.planar ? pic.bands : 1) * L.blocks_across * L.blocks_down;
}

// The newest block is kept beside the memo, which takes the one before when another block comes: a reader
// of one block (a point value) never builds its table, and every block handed out stays until the reader
// forgets them.
void block_reader_remember(BlockReader& r, std::uint32_t index, const BlockPtr& block) {
    if (r.has_last && r.last_index != index) r.memo.emplace(r.last_index, std::move(r.last_block));
    r.has_last = true;
    r.last_index = index;
    r.last_block = block;
}

// Decodes into `block`, reusing the capacity its bytes already have.
Result<void> block_decode(BlockReader& r, std::uint32_t index, Block& block) {
    const Picture& pic = *r.picture;
    const PictureLevel& L = pic.levels[r.level];
    if (!r.tiff) {
        if (auto pooled = handle_pool_take(pic, r.level)) {
            if (!picture_file_unchanged(pic)) return not_found("the file's data is missing");
            r.tiff = std::move(pooled);
        }
    }
    if (!r.tiff) {
        auto opened = open_picture_file(pic.path);
        if (!opened) return opened.error();
        // Another file now under the path has other blocks: this picture's data is gone.
        if ((*opened)->file_size() != pic.file_length || (*opened)->file_mtime_ns() != pic.file_mtime_ns ||
            (*opened)->file_inode() != pic.file_inode)
            return not_found("the file's data is missing");
        if (L.image_index != 0 && !(*opened)->set_image(L.image_index)) return tiff_error_message((*opened)->fault());
        r.tiff = std::move(*opened);
    }
    std::uint32_t per_plane = L.blocks_across * L.blocks_down;
    std::uint32_t in_plane = index % per_plane;
    std::uint32_t bx = in_plane % L.blocks_across, by = in_plane / L.blocks_across;
    std::uint64_t spp = pic.planar ? 1 : pic.bands;
    std::uint64_t bps = sample_bytes(pic.sample_type);
    std::uint64_t x0 = std::uint64_t(bx) * L.block_width, y0 = std::uint64_t(by) * L.block_height;
    std::uint32_t w = static_cast<std::uint32_t>(std::min<std::uint64_t>(L.block_width, L.width - x0));
    std::uint32_t h = static_cast<std::uint32_t>(std::min<std::uint64_t>(L.block_height, L.height - y0));
    // A tiled image may have a single tile column as wide as a strip, so the file says which it is.
    TiffLayout lay;
    bool tiled = r.tiff->layout(lay) && lay.tiled;
    std::uint64_t decoded_w = tiled ? L.block_width : L.width;
    std::uint64_t decoded_h = tiled ? L.block_height : h;
    std::uint64_t expected = decoded_w * decoded_h * spp * bps;
    DecodedBytes& raw = block.bytes;
    if (raw.capacity() < expected) spare_buffers_take(expected, raw);
    if (!r.tiff->decode_block(index, expected, raw)) {
        r.tiff_reusable = false;
        return tiff_error_message(r.tiff->fault());
    }
    block_decodes.fetch_add(1, std::memory_order_relaxed);
    block.type = pic.sample_type;
    block.width = w;
    block.height = h;
    std::uint64_t row_bytes = std::uint64_t(w) * spp * bps;
    if (decoded_w != w) {
        // A padded edge tile is packed to its part inside the picture where it lies: each row moves only
        // towards the start.
        std::uint64_t stride = decoded_w * spp * bps;
        for (std::uint32_t y = 1; y < h; ++y)
            std::memmove(raw.data() + y * row_bytes, raw.data() + y * stride, row_bytes);
    }
    raw.resize(static_cast<std::size_t>(row_bytes * h));
    return {};
}

}  // namespace

BlockReader::~BlockReader() {
    if (!tiff || !tiff_reusable || !picture) return;
    // Keeping the handle is only a saving: when its entry cannot be made, the handle is closed instead.
    try {
        handle_pool_give(*picture, level, std::move(tiff));
    } catch (...) {
    }
}

BlockReader new_block_reader(PicturePtr picture, std::size_t level) {
    BlockReader r;
    r.picture = std::move(picture);
    r.level = level;
    return r;
}

Result<BlockPtr> read_block(BlockReader& r, std::uint32_t index) {
    if (r.has_last && r.last_index == index) return r.last_block;
    if (auto it = r.memo.find(index); it != r.memo.end()) {
        BlockPtr held = it->second;
        block_reader_remember(r, index, held);
        return held;
    }
    const Picture& pic = *r.picture;
    BlockKey key{pic.path_hash, r.level, index};
    if (BlockPtr hit = block_cache_find(key, pic.path)) {
        block_reader_remember(r, index, hit);
        return hit;
    }
    if (!block_index_valid(pic, r.level, index)) return internal_error("a block outside the picture was asked for");
    auto block = std::make_shared<Block>();
    if (auto decoded = block_decode(r, index, *block); !decoded) return decoded.error();
    // The cache counts a block's size: a packed edge tile gives back the padding it was decoded with.
    if (block->bytes.capacity() > block->bytes.size()) block->bytes.shrink_to_fit();
    BlockPtr shared = std::move(block);
    block_cache_insert(key, pic.path, shared);
    block_reader_remember(r, index, shared);
    return shared;
}

Result<const Block*> look_at_block(BlockReader& r, std::uint32_t index, Block& scratch) {
    if (r.has_last && r.last_index == index) return r.last_block.get();
    if (auto it = r.memo.find(index); it != r.memo.end()) return it->second.get();
    const Picture& pic = *r.picture;
    if (BlockPtr hit = block_cache_find(BlockKey{pic.path_hash, r.level, index}, pic.path)) {
        block_reader_remember(r, index, hit);
        return hit.get();
    }
    if (!block_index_valid(pic, r.level, index)) return internal_error("a block outside the picture was asked for");
    if (auto decoded = block_decode(r, index, scratch); !decoded) return decoded.error();
    return &scratch;
}

Result<double> read_sample(BlockReader& r, std::uint32_t band, std::uint32_t column, std::uint32_t row) {
    const Picture& pic = *r.picture;
    const PictureLevel& L = pic.levels[r.level];
    std::uint64_t p = pic.planar ? band : 0;
    std::uint64_t index = (p * L.blocks_down + row / L.block_height) * L.blocks_across + column / L.block_width;
    if (index > 0xFFFFFFFFull) return internal_error("a block outside the picture was asked for");
    auto block = read_block(r, static_cast<std::uint32_t>(index));
    if (!block) return block.error();
    const Block& b = **block;
    std::size_t x = column % L.block_width, y = row % L.block_height;
    std::size_t pos = y * b.width + x;
    if (!pic.planar) pos = pos * pic.bands + band;
    return sample_as_f64(b, pos);
}

void forget_blocks(BlockReader& r) {
    r.memo.clear();
    r.has_last = false;
    r.last_block.reset();
}

double sample_as_f64(const Block& b, std::size_t pos) {
    std::size_t n = sample_bytes(b.type);
    if (pos >= b.bytes.size() / n) return std::numeric_limits<double>::quiet_NaN();
    const unsigned char* at = b.bytes.data() + pos * n;
    switch (b.type) {
        case SampleType::u8: return *at;
        case SampleType::i8: return static_cast<std::int8_t>(*at);
        case SampleType::u16: { std::uint16_t v; std::memcpy(&v, at, 2); return v; }
        case SampleType::i16: { std::int16_t v; std::memcpy(&v, at, 2); return v; }
        case SampleType::u32: { std::uint32_t v; std::memcpy(&v, at, 4); return v; }
        case SampleType::i32: { std::int32_t v; std::memcpy(&v, at, 4); return v; }
        case SampleType::f32: { float v; std::memcpy(&v, at, 4); return v; }
        case SampleType::f64: { double v; std::memcpy(&v, at, 8); return v; }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::uint64_t block_decode_count() { return block_decodes.load(); }

std::size_t block_cache_entries() {
    auto& c = block_cache();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.entries.size();
}

std::uint64_t block_cache_bytes() {
    auto& c = block_cache();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.total_bytes;
}

bool block_cache_holds(const Picture& picture, std::size_t level, std::uint32_t index) {
    auto& c = block_cache();
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = c.entries.find(BlockKey{picture.path_hash, level, index});
    return it != c.entries.end() && it->second.path == picture.path;
}

}  // namespace vuo
